#pragma once
// Value types shared by the interpreter, its host interface and its results.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "tessaril/bytes.hpp"
#include "tessaril/uint256.hpp"

namespace tessaril::evm {

using Address = std::array<std::uint8_t, 20>;
using Bytes32 = std::array<std::uint8_t, 32>;

/// Keccak-256 of the empty byte string: the code hash of an account without code.
inline constexpr Bytes32 EMPTY_CODE_HASH = {
    0xc5, 0xd2, 0x46, 0x01, 0x86, 0xf7, 0x23, 0x3c, 0x92, 0x7e, 0x7d, 0xb2, 0xdc, 0xc7, 0x03, 0xc0,
    0xe5, 0x00, 0xb6, 0x53, 0xca, 0x82, 0x27, 0x3b, 0x7b, 0xfa, 0xd8, 0x04, 0x5d, 0x85, 0xa4, 0x70};

/// What the interpreter knows of an account: balance, nonce, code hash and,
/// when the reader has it at hand, the code itself (as deployed, without any
/// padding). With `code` absent the interpreter asks for the code by hash
/// when it needs it.
struct AccountInfo {
    Uint256 balance;
    std::uint64_t nonce = 0;
    Bytes32 code_hash = EMPTY_CODE_HASH;
    std::optional<Bytes> code;

    /// Nonce 0, balance 0 and no code: such an account counts as absent.
    [[nodiscard]] bool is_empty() const noexcept {
        return nonce == 0 && balance.is_zero() && code_hash == EMPTY_CODE_HASH;
    }
    friend bool operator==(const AccountInfo&, const AccountInfo&) = default;
};

/// One LOG record, in emission order.
struct Log {
    Address address{};
    std::vector<Bytes32> topics;
    Bytes data;
    friend bool operator==(const Log&, const Log&) = default;
};

}  // namespace tessaril::evm
