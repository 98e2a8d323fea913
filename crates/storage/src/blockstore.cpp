/*
 * Stores blocks, receipts and chain metadata as records in the column families of one database
 * handle. Blocks and receipts are kept as text under the block hash, so a lookup by number first
 * turns the number into a canonical hash. Writes that belong together go through one batch. No
 * state is cached here, so what a read sees depends on the handle in m_db, including anything
 * staged on it.
 */
#include "tessaril/storage/blockstore.hpp"

#include <string>

#include "records.hpp"

namespace tessaril_storage::blockstore {

using db::StorageError;
using tessaril::ByteView;
using tessaril::Result;

// Big-endian bytes make RocksDB's bytewise key order match numeric order: 255 ends in 00 ff and
// sorts before 256, which ends in 01 00.
std::array<std::uint8_t, 8> number_key(std::uint64_t number) noexcept { return records::be64(number); }

Result<std::optional<Bytes32>, StorageError> BlockStore::read_hash(std::string_view cf, ByteView key) const {
    const auto value = TESSARIL_TRY(m_db.get(cf, key));
    return records::hash_of(value);
}

Result<std::uint64_t, StorageError> BlockStore::read_number(std::string_view key) const {
    const auto value = TESSARIL_TRY(m_db.get(META_CF, tessaril::as_bytes(key)));
    return records::number_of(value);
}

Result<std::uint64_t, StorageError> BlockStore::head_number() const { return read_number(HEAD_NUMBER_KEY); }

Result<std::optional<Bytes32>, StorageError> BlockStore::head_hash() const {
    return read_hash(META_CF, tessaril::as_bytes(HEAD_HASH_KEY));
}

Result<std::optional<Bytes32>, StorageError> BlockStore::genesis_hash() const {
    return read_hash(META_CF, tessaril::as_bytes(GENESIS_HASH_KEY));
}

Result<std::optional<std::uint64_t>, StorageError> BlockStore::chain_id() const {
    const auto value = TESSARIL_TRY(m_db.get(META_CF, tessaril::as_bytes(CHAIN_ID_KEY)));
    // A missing record and one that is not exactly eight bytes long both read as no chain id, so a
    // caller can't mistake either for a real number.
    if (!value || value->size() != 8) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(records::number_of(value));
}

Result<std::uint64_t, StorageError> BlockStore::earliest_block() const { return read_number(EARLIEST_BLOCK_KEY); }

Result<std::optional<Bytes32>, StorageError> BlockStore::canonical_hash(std::uint64_t number) const {
    return read_hash(CANONICAL_CF, number_key(number));
}

Result<std::optional<Block>, StorageError> BlockStore::get_block_by_hash(const Bytes32& hash) const {
    const auto value = TESSARIL_TRY(m_db.get(BLOCKS_CF, hash.bytes));
    if (!value) return std::optional<Block>();
    auto block = tessaril_types::from_json<Block>(records::text_of(*value));
    if (!block) return records::codec(block.error());
    return std::optional<Block>(std::move(*block));
}

Result<std::optional<Block>, StorageError> BlockStore::get_block_by_number(std::uint64_t number) const {
    const auto hash = TESSARIL_TRY(canonical_hash(number));
    // None means either that the number has no canonical hash or, from the next call, that no
    // block is stored under that hash.
    if (!hash) return std::optional<Block>();
    return get_block_by_hash(*hash);
}

Result<std::vector<Receipt>, StorageError> BlockStore::get_receipts(const Bytes32& hash) const {
    const auto value = TESSARIL_TRY(m_db.get(RECEIPTS_CF, hash.bytes));
    // A hash without a receipts record gives an empty list, the same answer as a block stored with
    // no receipts.
    if (!value) return std::vector<Receipt>();
    auto receipts = tessaril_types::receipt::deserialize_receipts(records::text_of(*value));
    if (!receipts) return records::codec(receipts.error());
    return std::move(*receipts);
}

// Saves the block and its transaction index entries, but neither a canonical entry nor the head. A
// transaction already indexed under another block is repointed to this one.
Result<void, StorageError> BlockStore::put_block(const Block& block) const {
    const Bytes32 hash = block.header.hash();
    const std::string text = tessaril_types::to_json(block);
    db::WriteBatch batch(m_db);
    TESSARIL_TRY(batch.put(BLOCKS_CF, hash.bytes, tessaril::as_bytes(text)));
    // The batch copies key and value, so the temporary from tx.hash() may die after each call.
    for (const auto& tx : block.transactions) TESSARIL_TRY(batch.put(TX_INDEX_CF, tx.hash().bytes, hash.bytes));
    return m_db.write_batch(std::move(batch));
}

Result<void, StorageError> BlockStore::put_receipts(const Bytes32& hash, const std::vector<Receipt>& receipts) const {
    const std::string text = tessaril_types::receipt::serialize_receipts(receipts);
    return m_db.put(RECEIPTS_CF, hash.bytes, tessaril::as_bytes(text));
}

// Hash and number share one batch so that a crash can't leave the head number pointing at one
// block and the head hash at another.
Result<void, StorageError> BlockStore::set_head(std::uint64_t number, const Bytes32& hash) const {
    db::WriteBatch batch(m_db);
    TESSARIL_TRY(batch.put(META_CF, tessaril::as_bytes(HEAD_HASH_KEY), hash.bytes));
    TESSARIL_TRY(batch.put(META_CF, tessaril::as_bytes(HEAD_NUMBER_KEY), number_key(number)));
    return m_db.write_batch(std::move(batch));
}

}  // namespace tessaril_storage::blockstore
