// SPDX-License-Identifier: MIT
pragma solidity 0.8.39;

/// Recursion through external calls (one call frame per level) and, for
/// contrast, through internal calls (jumps within one frame).
contract Recursion {
    function depth(uint256 n) external returns (uint256) {
        if (n == 0) return 0;
        return this.depth(n - 1) + 1;
    }

    function fib(uint256 n) external pure returns (uint256) {
        return _fib(n);
    }

    function _fib(uint256 n) private pure returns (uint256) {
        return n < 2 ? n : _fib(n - 1) + _fib(n - 2);
    }
}
