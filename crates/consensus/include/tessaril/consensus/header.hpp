#pragma once
// The header rules every node applies alike, whether it fills a header
// (block building) or checks one it received (validation): the base fee, the
// flat transactions and receipts commitments, the logs bloom, and the checks
// that need only the parent. These are consensus rules: each constant,
// rounding and byte order here is shared with every peer.
//
// All functions are pure and may run on any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tessaril/consensus/error.hpp"
#include "tessaril/result.hpp"
#include "tessaril/types/block.hpp"
#include "tessaril/types/receipt.hpp"

namespace tessaril_consensus::chain {

using u128 = unsigned __int128;
using tessaril_types::AccountAddress;
using tessaril_types::Bytes32;
using tessaril_types::LogsBloom;
using tessaril_types::Receipt;
using tessaril_types::Transaction;
using tessaril_types::block::Block;
using tessaril_types::block::Header;

inline constexpr std::uint64_t GAS_LIMIT = 30'000'000;            ///< every header's gas limit
inline constexpr std::uint64_t BASE_FEE_TARGET_GAS = 15'000'000;  ///< gas at which the base fee holds
inline constexpr u128 BASE_FEE_CHANGE_DIVISOR = 8;
inline constexpr u128 INITIAL_BASE_FEE = 1'000'000'000;           ///< 1 gwei; also stands in for a parent fee of 0
inline constexpr std::size_t MAX_EXTRA_DATA = 32;                 ///< bytes
inline constexpr std::uint64_t SLOT_SECS = 6;                     ///< legacy slot length
inline constexpr std::uint64_t MAX_FUTURE_DRIFT_SECS = 15;        ///< how far ahead of now a block may be
/// Keccak-256 of the RLP empty string 0x80: the empty-trie root.
inline constexpr Bytes32 EMPTY_ROOT = tessaril_types::receipt::EMPTY_TRIE_ROOT;

/// The child's base fee from its parent's base fee and gas used, in 128 bits:
/// above the 15M target up by max(base × excess / 120M, 1), below it down by
/// base × shortfall / 120M (no minimum step), products and sums saturating.
[[nodiscard]] u128 next_base_fee(u128 parent_base_fee, std::uint64_t parent_gas_used) noexcept;

/// EMPTY_ROOT for no transactions, else Keccak-256 over the concatenated
/// transaction hashes (a flat hash, not a trie).
[[nodiscard]] Bytes32 compute_transactions_root(std::span<const Transaction> transactions);
/// EMPTY_ROOT for no receipts, else Keccak-256 over tx_hash ‖ success byte
/// per receipt; gas, logs, type and contract address take no part.
[[nodiscard]] Bytes32 compute_receipts_root(std::span<const Receipt> receipts);
/// The Ethereum logs bloom over every log's address and topics (not data).
[[nodiscard]] LogsBloom compute_bloom(std::span<const Receipt> receipts);

/// The checks that need only the parent, in this order: gas limit, gas used
/// against it, base fee, ommers hash (the BFT data commitment), difficulty,
/// extra data length, transactions root. The first failure is returned.
[[nodiscard]] tessaril::Result<void, ConsensusError> validate_static_header(const Block& parent, const Block& block);

/// `InvalidHeader` with the field name and both values in "0x" hex when they differ.
[[nodiscard]] tessaril::Result<void, ConsensusError> check_header_field(std::string_view field, const Bytes32& header,
                                                                        const Bytes32& computed);
[[nodiscard]] tessaril::Result<void, ConsensusError> check_header_field(std::string_view field,
                                                                        const LogsBloom& header,
                                                                        const LogsBloom& computed);

/// "0x" and the 64 lower-case hex digits of a 32-byte value.
[[nodiscard]] std::string hex(const Bytes32& value);
/// "0x" and the 40 hex digits of an address in the EIP-55 mixed-case checksum form.
[[nodiscard]] std::string checksum_address(const AccountAddress& address);
/// A 128-bit integer in decimal.
[[nodiscard]] std::string u128_text(u128 value);

}  // namespace tessaril_consensus::chain
