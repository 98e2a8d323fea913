#pragma once
// The consensus constants of execution: system accounts, fork heights and the
// founder wallets of the one-time pool payout. Every node must hold the same
// values; changing any of them forks the chain.

#include <array>
#include <cstdint>

#include "tessaril/types/value.hpp"

namespace tessaril_evm {

using tessaril_types::AccountAddress;

namespace detail {
[[nodiscard]] constexpr AccountAddress system_address(std::uint8_t last) noexcept {
    AccountAddress a{};
    a.bytes[19] = last;
    return a;
}
}  // namespace detail

/// Receives native staking transactions (19 zero bytes, then 0xff). Such a
/// transaction never reaches the interpreter; value sent here from inside a
/// contract is an ordinary transfer and stays on this account.
inline constexpr AccountAddress STAKING_ADDRESS = detail::system_address(0xff);
/// Receives the remainder share of each emission and all slashed stake.
inline constexpr AccountAddress ECOSYSTEM_FUND = detail::system_address(0xfc);
/// Receives 20 % of each emission.
inline constexpr AccountAddress SERVICE_POOL = detail::system_address(0xfd);

/// Gas charged and counted for every staking transaction, whatever its gas limit.
inline constexpr std::uint64_t STAKING_TX_GAS = 21'000;

/// PQ-1: first block number whose executions see the ML-DSA precompiles.
inline constexpr std::uint64_t PQ1_HEIGHT = 1'070'000;
/// FUND-1: the block that pays both protocol pools out to the founder wallets.
inline constexpr std::uint64_t FUND1_HEIGHT = 1'117'000;

/// The founder wallets of FUND-1, in payout order (the first also receives the
/// remainder of the division by three): the last 20 bytes of Keccak-256 of the
/// ASCII texts "tessaril founder wallet 1", "tessaril founder wallet 2" and
/// "tessaril founder wallet 3". These are placeholders that nobody holds a key
/// for; a network replaces them with its own wallets before launch. A test
/// recomputes them from the texts.
inline constexpr std::array<AccountAddress, 3> FOUNDER_WALLETS = {{
    {{0xa9, 0xf7, 0xa6, 0xc2, 0xd6, 0x2f, 0xba, 0xae, 0xc2, 0xd5,
      0x9b, 0x2a, 0x11, 0x4f, 0x91, 0xba, 0xfe, 0xb5, 0x30, 0xde}},
    {{0x66, 0x87, 0x9b, 0xcd, 0xf9, 0xe6, 0xf2, 0xeb, 0x76, 0xf4,
      0x45, 0x8e, 0xfe, 0x5f, 0xd7, 0x54, 0x11, 0xb3, 0xcc, 0xb7}},
    {{0xa9, 0x6f, 0x04, 0xe2, 0xa4, 0xb6, 0xb4, 0xdd, 0xe8, 0x42,
      0x76, 0x97, 0x9d, 0xce, 0x45, 0xf2, 0x38, 0x2e, 0x96, 0xa8}},
}};

/// Log target of the executor.
inline constexpr const char* LOG_TARGET = "tessaril_evm::executor";

}  // namespace tessaril_evm
