#pragma once
// Root of an Ethereum Merkle-Patricia trie, built in one pass over entries
// already sorted by key. Nothing is stored: the trie exists only while its
// root is computed, which is all the state, storage and staking roots need.
//
// Node forms (all RLP):
//   leaf       [hex-prefix(path, leaf), value]
//   extension  [hex-prefix(path, extension), child]
//   branch     [child0 ... child15, value]      (absent child / value: 0x80)
// A child whose encoding is shorter than 32 bytes is embedded in its parent;
// any other is referenced by its Keccak-256. The root is always hashed.

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "tessaril/bytes.hpp"

namespace tessaril::trie {

using Hash = std::array<std::uint8_t, 32>;

/// Keccak-256 of the RLP empty string: the root of a trie with no entries.
inline constexpr Hash EMPTY_ROOT = {
    0x56, 0xe8, 0x1f, 0x17, 0x1b, 0xcc, 0x55, 0xa6, 0xff, 0x83, 0x45, 0xe6, 0x92, 0xc0, 0xf8, 0x6e,
    0x5b, 0x48, 0xe0, 0x1b, 0x99, 0x6c, 0xad, 0xc0, 0x01, 0x62, 0x2f, 0xb5, 0xe3, 0x63, 0xb4, 0x21};

struct Entry {
    ByteView key;
    ByteView value;  ///< raw bytes; the trie holds them as one RLP string
};

/// The trie root over `entries`, which must be sorted by key in ascending
/// bytewise order with no key given twice (checked: a violation is our own
/// bug, not outside input). Keys may have any length, and one key may be a
/// prefix of another (its value then sits in a branch node). An entry with
/// an empty value is stored like any other; callers drop deletions first.
[[nodiscard]] Hash root(std::span<const Entry> entries);

}  // namespace tessaril::trie
