// SPDX-License-Identifier: MIT
pragma solidity 0.8.39;

/// Chains Keccak-256 over a 64-byte block n times.
contract KeccakLoop {
    function run(uint256 n) external pure returns (bytes32 h) {
        h = bytes32(n);
        for (uint256 i = 0; i < n; ++i) {
            h = keccak256(abi.encodePacked(h, i));
        }
    }
}
