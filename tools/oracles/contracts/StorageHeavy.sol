// SPDX-License-Identifier: MIT
pragma solidity 0.8.39;

/// Writes n fresh slots, rewrites each, then reads them all back.
contract StorageHeavy {
    mapping(uint256 => uint256) private slots;

    function run(uint256 n) external returns (uint256 sum) {
        for (uint256 i = 0; i < n; ++i) slots[i] = i + 1;
        for (uint256 i = 0; i < n; ++i) slots[i] = slots[i] * 3;
        for (uint256 i = 0; i < n; ++i) sum += slots[i];
    }
}
