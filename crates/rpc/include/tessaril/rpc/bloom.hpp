#pragma once
// The Ethereum logs bloom: 2048 bits over every log's address and topics.
// An item sets three bits: for i = 0, 1, 2, bytes 2i and 2i + 1 of its
// Keccak-256 hash, big-endian, low 11 bits = b; bit b % 8 of byte 255 - b / 8.
// Log data takes no part. The same rule builds a header's bloom over all of
// a block's receipts, so a receipt's own bloom is the header rule over that
// receipt's logs alone.
//
// Pure functions, allocation-free, thread-safe.

#include <span>

#include "tessaril/bytes.hpp"
#include "tessaril/types/receipt.hpp"
#include "tessaril/types/value.hpp"

namespace tessaril_rpc::logs {

using tessaril_types::LogsBloom;

/// Whether all three bits of `item` (an address or a topic) are set: false
/// means the item is surely absent from whatever the bloom was built over.
[[nodiscard]] bool bloom_contains(const LogsBloom& bloom, tessaril::ByteView item) noexcept;
/// The bloom of one receipt's logs (the chain's compute_bloom over it alone).
[[nodiscard]] LogsBloom receipt_bloom(const tessaril_types::Receipt& receipt) noexcept;
/// The bloom of a block's receipts: what its header carries (compute_bloom).
[[nodiscard]] LogsBloom block_bloom(std::span<const tessaril_types::Receipt> receipts) noexcept;

}  // namespace tessaril_rpc::logs
