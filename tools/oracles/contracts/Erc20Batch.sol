// SPDX-License-Identifier: MIT
pragma solidity 0.8.39;

/// A minimal ERC-20 token; `batch` mints to itself and then sends one unit
/// to each of n recipients through external `transfer` calls, as a wallet's
/// batch payout would.
contract Erc20Batch {
    mapping(address => uint256) public balanceOf;
    mapping(address => mapping(address => uint256)) public allowance;
    uint256 public totalSupply;

    event Transfer(address indexed from, address indexed to, uint256 value);
    event Approval(address indexed owner, address indexed spender, uint256 value);

    function transfer(address to, uint256 value) external returns (bool) {
        _move(msg.sender, to, value);
        return true;
    }

    function approve(address spender, uint256 value) external returns (bool) {
        allowance[msg.sender][spender] = value;
        emit Approval(msg.sender, spender, value);
        return true;
    }

    function transferFrom(address from, address to, uint256 value) external returns (bool) {
        uint256 allowed = allowance[from][msg.sender];
        if (allowed != type(uint256).max) allowance[from][msg.sender] = allowed - value;
        _move(from, to, value);
        return true;
    }

    function batch(uint256 n) external returns (uint256) {
        balanceOf[address(this)] += n;
        totalSupply += n;
        for (uint256 i = 0; i < n; ++i) {
            require(this.transfer(address(uint160(0x100000 + i)), 1));
        }
        return balanceOf[address(this)];
    }

    function _move(address from, address to, uint256 value) private {
        balanceOf[from] -= value;
        balanceOf[to] += value;
        emit Transfer(from, to, value);
    }
}
