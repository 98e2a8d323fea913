#pragma once
// A chain handle over a throw-away database whose blocks are written straight
// into the block store: canonical entries, receipts with chosen logs, and a
// head that may jump past blocks that do not exist. Log queries read only
// these records, so thousands of blocks cost a few writes each instead of a
// production round.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "chain_fixture.hpp"
#include "tessaril/check.hpp"
#include "tessaril/consensus/chain.hpp"
#include "tessaril/jsonrpc/methods.hpp"
#include "tessaril/rpc/bloom.hpp"
#include "tessaril/storage/blockstore.hpp"
#include "tessaril/storage/database.hpp"
#include "tessaril/storage/state.hpp"
#include "tessaril/testing/scratch_dir.hpp"

namespace tessaril_rpc::testing {

namespace json = tessaril::json;
namespace jsonrpc = tessaril::jsonrpc;
using tessaril_consensus::chain::Chain;
using tessaril_storage::blockstore::BlockStore;
using tessaril_storage::db::Database;
using tessaril_storage::state::StateDb;
using tessaril_types::AccountAddress;
using tessaril_types::Bytes32;
using tessaril_types::Log;
using tessaril_types::Receipt;
using tessaril_types::block::Block;

inline AccountAddress address_n(std::uint8_t n) {
    AccountAddress a;
    a.bytes[19] = n;
    return a;
}

inline Bytes32 word(std::uint8_t n, std::uint8_t first = 0) {
    Bytes32 b;
    b.bytes[0] = first;
    b.bytes[31] = n;
    return b;
}

inline Log log_of(std::uint8_t address, std::vector<Bytes32> topics = {}) {
    return Log{address_n(address), std::move(topics), {}};
}

/// One receipt holding `logs`; its transaction hash tells blocks apart.
inline Receipt receipt_of(std::vector<Log> logs, std::uint64_t tag = 0) {
    Receipt r;
    r.tx_hash = word(static_cast<std::uint8_t>(tag), static_cast<std::uint8_t>(tag >> 8));
    r.success = true;
    r.logs = std::move(logs);
    return r;
}

class LogChain {
public:
    LogChain() {
        auto db = Database::open(m_dir / "db", Database::Options{.sync_commits = false});
        TESSARIL_CHECK(db.has_value());
        m_db.emplace(std::move(*db));
        StateDb state(*m_db);
        BlockStore blocks(*m_db);
        pool = std::make_shared<tessaril_mempool::Mempool>(tessaril_consensus::chain::account_source(state));
        chain.emplace(state, blocks, pool, tessaril_consensus::validator::ValidatorSet{},
                      tessaril_types::StakingParams{});
        (void)append({});  // block 0
    }
    ~LogChain() {
        chain.reset();
        pool.reset();
        m_db.reset();
    }
    LogChain(const LogChain&) = delete;
    LogChain& operator=(const LogChain&) = delete;

    [[nodiscard]] const BlockStore& blocks() const { return chain->blocks(); }
    [[nodiscard]] std::uint64_t head() const { return *chain->head_number(); }

    /// Stores the canonical block after the head, with its receipts and the
    /// bloom over them, and makes it the head. Returns its hash.
    Bytes32 append(std::vector<Receipt> receipts) {
        Block b;
        b.header.number = m_next;
        b.header.parent_hash = m_parent;
        b.header.timestamp = 1'000 + m_next;
        b.header.logs_bloom = tessaril_rpc::logs::block_bloom(receipts);
        const Bytes32 hash = b.header.hash();
        TESSARIL_CHECK(blocks().put_block(b).has_value());
        TESSARIL_CHECK(blocks().put_receipts(hash, receipts).has_value());
        const auto key = tessaril_storage::blockstore::number_key(m_next);
        TESSARIL_CHECK(m_db->put(tessaril_storage::blockstore::CANONICAL_CF, key, hash.bytes).has_value());
        TESSARIL_CHECK(blocks().set_head(m_next, hash).has_value());
        m_parent = hash;
        ++m_next;
        return hash;
    }

    /// Moves the head number to `n` without storing blocks: the numbers in
    /// between have no canonical entry, so scans pass over them unread.
    void jump_head_to(std::uint64_t n) {
        TESSARIL_CHECK(blocks().set_head(n, m_parent).has_value());
        m_next = n + 1;
    }

    /// Overwrites the block's stored receipts with bytes that do not decode,
    /// so reading them fails with a storage error.
    void damage_receipts(const Bytes32& hash) {
        const std::string junk = "not json";
        TESSARIL_CHECK(m_db->put(tessaril_storage::blockstore::RECEIPTS_CF, hash.bytes,
                                 {reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()})
                           .has_value());
    }
    void put_receipts(const Bytes32& hash, const std::vector<Receipt>& receipts) {
        TESSARIL_CHECK(blocks().put_receipts(hash, receipts).has_value());
    }

    std::shared_ptr<tessaril_mempool::Mempool> pool;
    std::optional<Chain> chain;

private:
    tessaril::testing::ScratchDir m_scratch{"tessaril-rpc"};
    std::filesystem::path m_dir = m_scratch.path();
    std::optional<Database> m_db;
    Bytes32 m_parent{};
    std::uint64_t m_next = 0;
};

/// call_method's answer as {"result": …} or {"error": …} in compact JSON, so
/// tests compare one text. A response limit of 0 is none.
inline std::string call(const jsonrpc::MethodTable& table, std::string_view name, std::string_view params_json,
                        std::size_t max_response_bytes = 0) {
    auto r = call_method(table, name, params_json, max_response_bytes);
    std::string out = r ? "{\"result\":" : "{\"error\":";
    out += r ? *r : error_text(r.error());
    out += '}';
    return out;
}

}  // namespace tessaril_rpc::testing
