// SPDX-License-Identifier: MIT
pragma solidity 0.8.39;

/// Copies a 4 KiB buffer back and forth n times: once with the compiler's own
/// copy (bytes.concat into a fresh array, which grows memory), then word by
/// word between two fixed buffers.
contract MemoryCopy {
    function run(uint256 n) external pure returns (bytes32 digest) {
        bytes memory a = new bytes(4096);
        bytes memory b = new bytes(4096);
        for (uint256 i = 0; i < 4096; i += 32) {
            assembly {
                mstore(add(add(a, 32), i), not(i))
            }
        }
        for (uint256 r = 0; r < n; ++r) {
            assembly {
                mcopy(add(b, 32), add(a, 32), 4096)
            }
            for (uint256 i = 0; i < 4096; i += 32) {
                assembly {
                    mstore(add(add(a, 32), i), xor(mload(add(add(b, 32), i)), r))
                }
            }
        }
        bytes memory c = bytes.concat(a, b);
        digest = keccak256(c);
    }
}
