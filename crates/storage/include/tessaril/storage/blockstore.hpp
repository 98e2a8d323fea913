#pragma once
// The typed view of the chain's block data: blocks by hash, the canonical
// number-to-hash index, receipts per block, the transaction-to-block index and
// the head, genesis and earliest-block markers of the `meta` family.
//
//   BlockStore blocks(stage);                 // staged or direct: the handle decides
//   TESSARIL_TRY(blocks.put_block(block));    // block and tx index in one batch
//   TESSARIL_TRY(blocks.set_head(block.header.number, block.header.hash()));
//
// Fixed-width values follow one rule: a stored hash counts only at exactly 32
// bytes and a stored number only at exactly 8; any other length reads as absent
// (a hash) or 0 (a number), never as an error. Absence is a result (none, 0, an
// empty list), never `StorageError::NotFound`.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tessaril/result.hpp"
#include "tessaril/storage/database.hpp"
#include "tessaril/storage/error.hpp"
#include "tessaril/types/block.hpp"
#include "tessaril/types/receipt.hpp"

namespace tessaril_storage::blockstore {

using tessaril_types::Bytes32;
using tessaril_types::Receipt;
using tessaril_types::block::Block;

inline constexpr std::string_view BLOCKS_CF = "blocks";
inline constexpr std::string_view CANONICAL_CF = "canonical";
inline constexpr std::string_view RECEIPTS_CF = "receipts";
inline constexpr std::string_view TX_INDEX_CF = "tx_index";
inline constexpr std::string_view META_CF = "meta";

/// `meta` keys: the bare ASCII names, no terminator, no prefix.
inline constexpr std::string_view HEAD_HASH_KEY = "head_hash";
inline constexpr std::string_view HEAD_NUMBER_KEY = "head_number";
inline constexpr std::string_view GENESIS_HASH_KEY = "genesis_hash";
/// The chain id the genesis was written with: the genesis hash does not
/// cover it, so it is kept beside the hash to catch a changed id.
inline constexpr std::string_view CHAIN_ID_KEY = "chain_id";
inline constexpr std::string_view EARLIEST_BLOCK_KEY = "earliest_block";

/// A number as a database key or value: 8 bytes big-endian.
[[nodiscard]] std::array<std::uint8_t, 8> number_key(std::uint64_t number) noexcept;

/// Holds one `Database` handle and nothing else; copies share its database,
/// cache and (on a staged handle) overlay. The canonical index, "genesis_hash",
/// "chain_id" and "earliest_block" have no writer here: their writers put them through
/// `database()` with the keys above and `number_key`.
///
/// Thread safety: as `Database`; the store takes no lock of its own. Only the
/// batches are atomic: `put_block` and `set_head` are one batch each,
/// `put_receipts` a separate put.
class BlockStore {
public:
    explicit BlockStore(db::Database database) : m_db(std::move(database)) {}

    [[nodiscard]] const db::Database& database() const noexcept { return m_db; }

    /// "head_number"; 0 when absent or not 8 bytes.
    [[nodiscard]] tessaril::Result<std::uint64_t, db::StorageError> head_number() const;
    /// "head_hash"; none when absent or not 32 bytes.
    [[nodiscard]] tessaril::Result<std::optional<Bytes32>, db::StorageError> head_hash() const;
    /// "genesis_hash"; none when absent or not 32 bytes. Present once the chain is initialised.
    [[nodiscard]] tessaril::Result<std::optional<Bytes32>, db::StorageError> genesis_hash() const;
    /// "chain_id"; none when absent (a database initialised before the id was
    /// stored) or not 8 bytes.
    [[nodiscard]] tessaril::Result<std::optional<std::uint64_t>, db::StorageError> chain_id() const;
    /// "earliest_block" (the height a state sync loaded); 0 when absent or not 8 bytes.
    [[nodiscard]] tessaril::Result<std::uint64_t, db::StorageError> earliest_block() const;
    /// `canonical`[number]; none when absent or not 32 bytes.
    [[nodiscard]] tessaril::Result<std::optional<Bytes32>, db::StorageError> canonical_hash(std::uint64_t number) const;

    /// The block stored under `hash` (canonical or not); none when absent. A
    /// stored value that is not exactly one JSON block (whitespace around it
    /// allowed) is `Codec` with the reader's message and position.
    [[nodiscard]] tessaril::Result<std::optional<Block>, db::StorageError> get_block_by_hash(const Bytes32& hash) const;
    /// The canonical block of `number`: none when the index entry is absent, is
    /// not 32 bytes, or names a block that is not held.
    [[nodiscard]] tessaril::Result<std::optional<Block>, db::StorageError> get_block_by_number(
        std::uint64_t number) const;
    /// The receipts stored for the block, in stored order; empty when absent
    /// (block 0 and a state-synced snapshot block have none). A damaged value is `Codec`.
    [[nodiscard]] tessaril::Result<std::vector<Receipt>, db::StorageError> get_receipts(const Bytes32& hash) const;

    /// One batch: `blocks`[header hash] = the block's compact JSON, then
    /// `tx_index`[transaction hash] = block hash for every transaction in block
    /// order. Overwrites, reads nothing first, deletes nothing.
    [[nodiscard]] tessaril::Result<void, db::StorageError> put_block(const Block& block) const;
    /// One put: `receipts`[hash] = the compact JSON array ("[]" for an empty list, which is stored).
    [[nodiscard]] tessaril::Result<void, db::StorageError> put_receipts(const Bytes32& hash,
                                                                        const std::vector<Receipt>& receipts) const;
    /// One batch: "head_hash" = hash, then "head_number" = number; the two always move together.
    [[nodiscard]] tessaril::Result<void, db::StorageError> set_head(std::uint64_t number, const Bytes32& hash) const;

private:
    [[nodiscard]] tessaril::Result<std::optional<Bytes32>, db::StorageError> read_hash(std::string_view cf,
                                                                                       tessaril::ByteView key) const;
    [[nodiscard]] tessaril::Result<std::uint64_t, db::StorageError> read_number(std::string_view key) const;

    db::Database m_db;
};

}  // namespace tessaril_storage::blockstore
