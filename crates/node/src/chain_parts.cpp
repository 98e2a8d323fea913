/*
 * Connects the node's start-up, tasks and shutdown to the real database, chain, gossip network,
 * BFT engine and JSON-RPC server. One parts object holds them in optional members that earlier
 * steps fill and later steps dereference: the database and the genesis come first, the chain is
 * built over both, and the validator set, network loop, snapshots and RPC server then work on that
 * chain. Tasks receive their own copies of the chain or shared pointers rather than the parts
 * object. Block production and import run as blocking jobs, and their results travel back through
 * the awaiting coroutine. Release drops the members again, with the storage last.
 */
#include "tessaril/node/chain_parts.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include <stdlib.h>

#include <cerrno>

#include "fs.hpp"
#include "tessaril/app/builder.hpp"
#include "tessaril/consensus_bft/startup.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/consensus/stake.hpp"
#include "tessaril/consensus/validator.hpp"
#include "tessaril/jsonrpc/server.hpp"
#include "tessaril/libp2p/multiaddr.hpp"
#include "tessaril/mempool/mempool.hpp"
#include "tessaril/rpc/server.hpp"
#include "tessaril/rpc/subs.hpp"
#include "tessaril/storage/database.hpp"
#include "tessaril/types/block.hpp"

#include "tessaril/node/gossip_loop.hpp"
#include "tessaril/node/snapshot.hpp"
#include "tessaril/p2p/network.hpp"

namespace tessaril_node::chain_parts {

namespace runtime = tessaril::runtime;
using tessaril::Err;
using tessaril::Error;
using tessaril::Result;
using tessaril_storage::blockstore::BlockStore;
using tessaril_storage::state::StateDb;

// Only the chain id, the timestamp and the extra data are set here; every other field keeps the
// default that GenesisConfig gives it.
GenesisConfig default_genesis() {
    GenesisConfig g;
    g.chain_id = DEFAULT_CHAIN_ID;
    g.timestamp = DEFAULT_TIMESTAMP;
    g.extra_data = tessaril_types::ByteString(tessaril::ByteView(
        reinterpret_cast<const std::uint8_t*>(DEFAULT_EXTRA_DATA.data()), DEFAULT_EXTRA_DATA.size()));
    return g;
}

namespace {

// The sum of every amount the genesis creates; none past 2^256 - 1.
std::optional<tessaril::Uint256> total_supply(const GenesisConfig& g) {
    std::optional<tessaril::Uint256> sum = tessaril::Uint256{};
    const auto add = [&](const tessaril::Uint256& v) {
        // Once an addition has overflowed, the sum stays empty and later amounts are skipped, so a
        // single overflow makes the whole result none whatever follows it.
        if (sum) sum = tessaril::checked_add(*sum, v);
    };
    for (const auto& [address, entry] : g.alloc) {
        if (const auto* balance = std::get_if<tessaril::Uint256>(&entry.value)) add(*balance);
        else add(std::get<tessaril_consensus::genesis::GenesisAccountState>(entry.value).balance);
    }
    // Stake records, when there are any, take the place of the validator list, so that the same
    // stake is not counted twice. With one record of 100 staked and 20 unbonding, and a validator
    // listed at 100, this adds 120 and not 220.
    if (!g.stakes.empty()) {
        for (const auto& [address, info] : g.stakes) {
            add(info.staked);
            add(info.unbonding_amount);
        }
    } else {
        for (const auto& v : g.validators) add(v.stake);
    }
    return sum;
}

}  // namespace

Result<GenesisConfig, Error> parse_genesis(std::string_view text) {
    auto g = GenesisConfig::from_json(text);
    if (!g) return Error(g.error().to_string());
    // Each amount may fit in 256 bits while their total does not: two balances of 2^255 sum to
    // 2^256, and such a genesis is refused here, before anything is written from it.
    if (!total_supply(*g)) return Error(std::string(GENESIS_SUPPLY_OVERFLOW));
    return std::move(*g);
}

// Building the genesis block needs a state database to work on, so the hash is computed over a
// throwaway one in a new temporary directory. The node's own database is neither read nor changed,
// which lets a start-up check call this before it decides whether the genesis fits.
Result<tessaril_types::Bytes32, Error> genesis_block_hash(const GenesisConfig& genesis) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tessaril-genesis-XXXXXX").string();
    // mkdtemp creates the directory and overwrites the six X characters of the template in place,
    // so the path may be taken from the string only after this call. The unique name keeps two
    // nodes starting at once out of each other's scratch database.
    if (::mkdtemp(tmpl.data()) == nullptr) return Error::from(detail::os_error(errno));
    const std::filesystem::path scratch = tmpl;
    // A guard rather than a call at the end, because the error returns below leave the function
    // early and the directory has to go on those paths too.
    struct Remove {
        std::filesystem::path dir;
        ~Remove() {
            std::error_code ignored;  // a leftover scratch directory costs only space
            std::filesystem::remove_all(dir, ignored);
        }
    } remove{scratch};
    Result<tessaril_types::Bytes32, Error> out = Error("genesis hash not computed");
    {
        // Nothing in this database is needed after the function returns, so its commits do not
        // have to wait for the disk.
        auto db = tessaril_storage::db::Database::open(scratch / "db", {.sync_commits = false});
        if (!db) return Error::from(db.error()).context("computing the genesis hash");
        auto block = genesis.build_genesis_block(StateDb(*db));
        if (!block) return Error::from(block.error()).context("computing the genesis hash");
        out = block->header.hash();
    }  // the scratch database closes before its directory goes
    return out;
}

Result<GenesisConfig, Error> load_genesis(const std::filesystem::path& path) {
    // Only a path without metadata falls back to the built-in genesis. A file that exists but
    // cannot be read or parsed is an error, so a damaged genesis file does not quietly start the
    // node on the default chain.
    if (!detail::has_metadata(path)) return default_genesis();
    auto text = detail::read_text_file(path);
    if (!text) return Error::from(text.error());
    return parse_genesis(*text);
}

Result<Storage, Error> open_db(const std::filesystem::path& data_dir,
                               std::function<void(const tessaril_storage::db::StorageError&)> on_write_failure) {
    tessaril_storage::db::Database::Options options;
    options.on_write_failure = std::move(on_write_failure);
    auto db = tessaril_storage::db::Database::open(data_dir / "db", std::move(options));
    if (!db) return Err{Error::from(db.error()).context("opening database")};
    // Two copies of one handle: one RocksDB database and one root cache.
    return Storage{StateDb(*db), BlockStore(*db)};
}

namespace {

// The producer's view over the real chain. Production goes to the blocking
// pool: it executes a whole block and writes it synchronously, which must
// neither hold a worker thread nor be torn by the producer's cancellation.
class ProducerView final : public producer::ProducerChain {
public:
    ProducerView(Chain chain, runtime::Handle handle) : m_chain(std::move(chain)), m_handle(handle) {}

    std::uint64_t pending_gas() override { return m_chain.mempool()->pending_gas(); }

    // The chain reports its own error type; this getter and the two after it rewrap that as the
    // general Error the producer's interface asks for.
    Result<std::uint64_t, Error> head_number() override {
        auto n = m_chain.head_number();
        if (!n) return Error::from(n.error());
        return *n;
    }

    Result<std::uint64_t, Error> head_timestamp() override {
        auto t = m_chain.head_timestamp();
        if (!t) return Error::from(t.error());
        return *t;
    }

    Result<std::optional<tessaril_types::AccountAddress>, Error> proposer_at_round(std::uint64_t round) override {
        auto p = m_chain.proposer_at_round(round);
        if (!p) return Error::from(p.error());
        return *p;
    }

    runtime::Task<Result<tessaril_types::block::Block, Error>> produce_block(const keystore::ValidatorKey& key,
                                                                           std::uint64_t timestamp,
                                                                           std::uint64_t round) override {
        // Before the first suspension: `key` is the caller's.
        auto signing = tessaril_types::block::SigningKey::from_secret(key.secret());
        if (!signing) co_return Error::from(signing.error());
        // The job owns a copy of the chain, the signing key and both numbers. It refers to nothing
        // in this coroutine or its caller, so it can run to its end even if the coroutine is
        // destroyed while waiting in join.
        auto job = m_handle.spawn_blocking(
            [chain = m_chain, signing = std::move(*signing), timestamp, round]() -> Result<tessaril_types::block::Block, Error> {
                auto block = chain.produce_block(signing, timestamp, round);
                if (!block) return Error::from(block.error());
                return std::move(*block);
            });
        auto outcome = co_await job.join();
        // Two layers of failure meet here: the outer one means the job delivered no result at all,
        // the inner one is the chain's own answer and is passed on unchanged below.
        if (!outcome) co_return Error(outcome.error().message());
        co_return std::move(*outcome);
    }

    runtime::Notifier& work() override { return m_chain.work(); }

private:
    Chain m_chain;
    runtime::Handle m_handle;
};

// The peer event loop's view of the chain. Imports go to the blocking pool,
// as production does: an aborted loop never tears a commit.
class PeerView final : public gossip_loop::PeerChain {
public:
    PeerView(Chain chain, runtime::Handle handle) : m_chain(std::move(chain)), m_handle(handle) {}

    Result<std::uint64_t, tessaril_consensus::ConsensusError> head_number() override { return m_chain.head_number(); }

    runtime::Task<Result<void, tessaril_consensus::ConsensusError>> import_block(tessaril_types::block::Block block,
                                                                                std::uint64_t now) override {
        // The block is moved into the job and from there into the chain, which is why the lambda
        // is mutable. `now` is the caller's time, so the moment the job gets a thread has no
        // influence on the time the block is checked against.
        auto job = m_handle.spawn_blocking(
            [chain = m_chain, block = std::move(block),
             now]() mutable -> Result<void, tessaril_consensus::ConsensusError> {
                auto r = chain.import_block_at(std::move(block), now);
                if (!r) return std::move(r).error();
                return {};
            });
        auto outcome = co_await job.join();
        // The interface can carry only a ConsensusError, so a job that gave no result is reported
        // as a storage error, with the job's message kept.
        if (!outcome) co_return tessaril_consensus::ConsensusError::storage(outcome.error().message());
        co_return std::move(*outcome);
    }

    std::vector<tessaril_types::block::Block> blocks_in_range(std::uint64_t from, std::uint64_t to) override {
        return m_chain.blocks_in_range(from, to);
    }

    // The peer loop gets the pool's refusal as plain text, so it does not depend on the pool's
    // error type.
    Result<void, std::string> add_transaction(tessaril_types::Transaction tx) override {
        auto r = m_chain.mempool()->add_transaction(std::move(tx));
        if (!r) return r.error().message();
        return {};
    }

    void notify_work() override { m_chain.work().notify_one(); }

    // With an empty validator set there is nothing to compare a seal with, and the block passes.
    // Otherwise three things must hold: a signer can be recovered from the seal, it is the
    // header's beneficiary, and it has an entry in the set's stakes. A block sealed by validator A
    // that names validator B as beneficiary is therefore refused even when both are in the set.
    bool sealed_by_validator(const tessaril_types::block::Block& block) override {
        const auto set = m_chain.validators();
        if (set.empty()) return true;
        auto signer = block.seal_signer();
        return signer && *signer == block.header.beneficiary && set.stakes().contains(*signer);
    }

private:
    Chain m_chain;
    runtime::Handle m_handle;
};

// The tasks' view of the network's command channel.
class ChannelCommands final : public tasks::GossipCommands {
public:
    explicit ChannelCommands(runtime::mpsc::Sender<tessaril_p2p::network::Command> tx) : m_tx(std::move(tx)) {}

    runtime::Task<void> dial(std::string address) override {
        auto parsed = tessaril::libp2p::Multiaddr::parse(address);
        if (!parsed) co_return;  // not a multiaddress: skipped
        tessaril_p2p::network::Command c = tessaril_p2p::network::command::Dial{std::move(*parsed)};
        co_await send(std::move(c));
    }
    runtime::Task<void> request_all_heads() override {
        tessaril_p2p::network::Command c = tessaril_p2p::network::command::RequestAll{
            tessaril_p2p::network::SyncRequest{tessaril_p2p::message::GetHead{}}};
        co_await send(std::move(c));
    }
    runtime::Task<void> publish_block(tessaril_types::block::Block block) override {
        tessaril_p2p::network::Command c = tessaril_p2p::network::command::Publish{
            tessaril_p2p::message::GossipMessage{tessaril_p2p::message::GossipMessage::NewBlock{std::move(block)}}};
        co_await send(std::move(c));
    }
    runtime::Task<void> publish_transaction(tessaril_types::Transaction tx) override {
        tessaril_p2p::network::Command c = tessaril_p2p::network::command::Publish{
            tessaril_p2p::message::GossipMessage{tessaril_p2p::message::GossipMessage::NewTransaction{std::move(tx)}}};
        co_await send(std::move(c));
    }

private:
    // A closed channel drops the command: the network is gone. Callers
    // build the command in a variable first: gcc 12 mishandles a braced
    // temporary passed straight into an awaited coroutine.
    runtime::Task<void> send(tessaril_p2p::network::Command c) { (void)co_await m_tx.send(std::move(c)); }
    runtime::mpsc::Sender<tessaril_p2p::network::Command> m_tx;
};

boost::asio::ip::tcp::endpoint endpoint_of(const config::SocketAddr& addr) {
    namespace ip = boost::asio::ip;
    if (addr.v6) {
        ip::address_v6::bytes_type bytes{};
        std::copy(addr.ip.begin(), addr.ip.end(), bytes.begin());
        return {ip::address_v6(bytes), addr.port};
    }
    const ip::address_v4::bytes_type bytes{addr.ip[0], addr.ip[1], addr.ip[2], addr.ip[3]};
    return {ip::address_v4(bytes), addr.port};
}

// Starts the BFT node's engine with what its start-up prepared.
runtime::Task<Result<tessaril_bft::app::Channels, tessaril_bft::Report>> start_bft_engine(
    runtime::Handle handle, qor_rarodadezuva_app::EngineBuilder builder) {
    auto built = co_await qor_rarodadezuva_app::build(handle, std::move(builder));
    if (!built) co_return built.error();
    // Dropping the engine's handle leaves its actors running for the
    // process's life.
    co_return std::move(built->channels);
}

// The node over a database and a chain, with the gossip network and the
// JSON-RPC server.
class ChainParts final : public run::NodeParts {
public:
    // The handle is passed on to the blocking jobs, the network, the RPC server and the snapshot
    // loop, so it has to be set before any step that starts one of them.
    void use_runtime(runtime::Handle handle) override { m_handle = handle; }

    Result<void, Error> open_database(const std::filesystem::path& data_dir) override {
        // The callback captures the shared failure record and not this object, so it stays valid
        // for as long as the database keeps it, even past the life of the parts.
        m_storage.emplace(TESSARIL_TRY(open_db(data_dir, [failure = m_write_failure](const auto& e) {
            {
                std::lock_guard lock(failure->mutex);
                failure->text = e.message();
            }
            // Notified after the text is stored, so the woken waiter finds it filled in, and after
            // the lock is released, so the waiter does not run straight into a held mutex.
            failure->happened.notify_one();
        })));
        return {};
    }

    runtime::Task<Result<void, Error>> bft_node(tessaril_bft::node::BftConfig bft,
                                                std::filesystem::path data_dir) override {
        const runtime::Handle handle = m_handle;
        // Translates what the BFT start-up prepared into the engine's builder. A start-up without
        // a signer hands the engine a null one; otherwise the engine gets a signer of its own,
        // made from the same private key. The lambda captures the runtime handle by value and does
        // not touch the parts object.
        tessaril_bft::node::StartEngine start = [handle](const tessaril_bft::node::StartUp& s) {
            qor_rarodadezuva_app::EngineBuilder builder{
                qor_rarodadezuva_app::REQUEST_CAPACITY,
                s.network_key,
                s.moniker,
                s.validator_proof,
                s.engine,
                s.wal_path,
                s.signer ? std::make_shared<tessaril_bft::signing::Ed25519Signer>(s.signer->private_key()) : nullptr,
                s.address,
                {}};
            return start_bft_engine(handle, std::move(builder));
        };
        // The BFT loop works on the chain and the genesis held here by reference or copy as its
        // signature asks, so build_chain and use_genesis must both have run.
        auto ended = tessaril_bft::node::run(*m_chain, *m_genesis, std::move(bft), std::move(data_dir), std::move(start));
        const tessaril_bft::Report report = co_await std::move(ended);
        // There is no successful ending: whatever report the loop finishes with, its message
        // becomes the error that this task returns.
        co_return Error(report.message());
    }

    // Waits until the database callback has signalled a failed write and returns its message. The
    // local shared pointer keeps the record alive across the wait, and the lock is taken only
    // after waking, so no mutex is held while suspended.
    runtime::Task<Error> storage_failure() override {
        auto failure = m_write_failure;
        co_await failure->happened.notified();
        std::lock_guard lock(failure->mutex);
        co_return Error(failure->text);
    }

    // No text means the built-in genesis, while text that does not parse is an error and leaves
    // m_genesis as it was. The other genesis steps and build_chain read what is stored here.
    Result<run::GenesisValues, Error> use_genesis(std::optional<std::string> text) override {
        if (text)
            m_genesis.emplace(TESSARIL_TRY(parse_genesis(*text)));
        else
            m_genesis.emplace(default_genesis());
        return run::GenesisValues{m_genesis->chain_id, m_genesis->timestamp, m_genesis->emission_start};
    }

    Result<bool, Error> has_genesis() override {
        auto hash = m_storage->blocks.genesis_hash();
        if (!hash) return Error::from(hash.error());
        return hash->has_value();
    }

    // Stops a data directory from being continued with another chain's genesis. It compares the
    // hash stored in the database with one computed afresh from m_genesis, so the database must be
    // open and the genesis chosen. `source` serves only the messages, to say where the genesis
    // came from.
    Result<void, Error> check_stored_genesis(const std::string& source) override {
        auto stored = m_storage->blocks.genesis_hash();
        if (!stored || !*stored) return {};  // nothing stored: the genesis is written next
        const auto loaded = TESSARIL_TRY(genesis_block_hash(*m_genesis));
        if (loaded == **stored) return check_stored_chain_id(source);
        return Error("genesis mismatch: this database holds the chain of genesis " +
                     tessaril::hex::encode_prefixed((*stored)->bytes) + ", but " + source + " gives genesis " +
                     tessaril::hex::encode_prefixed(loaded.bytes) +
                     "; start with the genesis file this database was initialized from, or another data directory");
    }

    // The genesis hash does not cover the chain id, so an edited `chain_id`
    // alone is caught by the id stored at init. A database initialised before
    // the id was stored takes the one it starts with now.
    Result<void, Error> check_stored_chain_id(const std::string& source) {
        auto stored = m_storage->blocks.chain_id();
        if (!stored) return Error::from(stored.error()).context("reading the stored chain id");
        const std::uint64_t loaded = m_genesis->chain_id;
        if (!*stored) {
            if (auto w = tessaril_consensus::genesis::put_chain_id(m_storage->blocks, loaded); !w)
                return Error::from(w.error()).context("storing the chain id");
            return {};
        }
        // Reached only when the genesis hashes already agree, so a difference here means that the
        // chain id alone was changed.
        if (**stored == loaded) return {};
        return Error("chain id mismatch: this database holds the chain of chain id " + std::to_string(**stored) +
                     ", but " + source + " gives chain id " + std::to_string(loaded) +
                     "; start with the genesis file this database was initialized from, or another data directory");
    }

    Result<void, Error> initialize_genesis() override {
        auto block = m_genesis->initialize(m_storage->state, m_storage->blocks);
        if (!block) return Error::from(block.error());
        return {};
    }

    Result<void, Error> build_chain() override {
        // The pool looks up accounts in the same state storage that the chain is built on. It is
        // shared: the chain, the upkeep timer and this object each hold a pointer to the one pool.
        m_pool = std::make_shared<tessaril_mempool::Mempool>(
            tessaril_consensus::chain::account_source(m_storage->state));
        // The genesis list is the first set; rebuild_validator_set replaces it
        // from the stake records before anything else reads it.
        tessaril_consensus::validator::ValidatorSet set;
        for (const auto& v : m_genesis->validators) set.add(v.address, v.stake);
        // The staking parameters come from the genesis file's BFT section. A genesis without that
        // section gets the type's defaults.
        const tessaril_types::StakingParams params = m_genesis->bft ? m_genesis->bft->staking
                                                                    : tessaril_types::StakingParams{};
        m_chain.emplace(m_storage->state, m_storage->blocks, m_pool, std::move(set), params);
        return {};
    }

    // The gossip network's listen address, read by the stack's own parser.
    Result<void, Error> parse_listen_address(const std::string& p2p_addr) override {
        auto address = tessaril::libp2p::Multiaddr::parse(p2p_addr);
        if (!address) return Error::from(address.error());
        m_listen_address = std::move(*address);
        return {};
    }

    // parse_listen_address must have succeeded first, because its address is dereferenced here.
    // The returned text is the peer id in base58.
    Result<std::optional<std::string>, Error> start_gossip(const std::filesystem::path& node_key) override {
        auto started = tessaril_p2p::network::start(m_handle, *m_listen_address, node_key);
        if (!started) return Error(started.error().message());
        // Read before `started` is moved into m_gossip on the next line.
        std::string peer = started->peer_id.to_base58();
        m_gossip.emplace(std::move(*started));
        return std::optional<std::string>(std::move(peer));
    }

    std::shared_ptr<tasks::GossipCommands> gossip_commands() override {
        // Callers get a working object either way: without a started network the commands are
        // simply dropped, so the tasks need no case of their own for it.
        if (!m_gossip) return tasks::make_null_gossip_commands();
        return std::make_shared<ChannelCommands>(m_gossip->commands);
    }

    runtime::Task<void> gossip_event_loop(std::shared_ptr<tasks::PeerHead> peer_head,
                                          config::ConsensusMode mode) override {
        // Without a network the base class's version of the loop runs instead.
        if (!m_gossip) return run::NodeParts::gossip_event_loop(std::move(peer_head), mode);
        auto clock = producer::make_system_clock();
        // The event receiver is moved out of m_gossip, so the loop can be started only once per
        // started network. The command sender is copied, which leaves gossip_commands usable
        // afterwards. The time source lambda holds the clock itself and keeps it alive as long as
        // the loop does.
        return gossip_loop::run(std::move(m_gossip->events), std::make_shared<PeerView>(*m_chain, m_handle),
                                m_gossip->commands, std::move(peer_head), mode,
                                [clock] { return clock->unix_now(); });
    }

    // Derives the set from the stake records in the state and swaps it into the chain, which
    // build_chain must have created. If the computation fails, the chain keeps the set it had.
    Result<void, Error> rebuild_validator_set() override {
        auto set = tessaril_consensus::chain::compute_validator_set(m_storage->state);
        if (!set) return Error::from(set.error());
        m_chain->set_validators(std::move(*set));
        return {};
    }

    std::shared_ptr<producer::ProducerChain> producer_chain() override {
        return make_producer_chain(*m_chain, m_handle);
    }

    // The periodic snapshots: a job on the blocking pool per snapshot, the
    // production lock held only while the checkpoint is taken.
    runtime::Task<void> periodic_snapshots(std::filesystem::path dir, std::uint64_t interval,
                                           std::uint64_t keep) override {
        snapshot::PeriodicDeps deps;
        // This closure and the next each own a copy of the chain, not a reference to m_chain, so
        // they stay valid when release empties that member. The copies go only when the task
        // itself is gone.
        deps.head_number = [chain = *m_chain]() -> Result<std::uint64_t, Error> {
            auto n = chain.head_number();
            if (!n) return Error::from(n.error());
            return *n;
        };
        deps.make = [chain = *m_chain, dir, keep](const snapshot::StopFlag* stop) {
            return snapshot::make_periodic(chain, dir, keep, stop);
        };
        deps.sleep = [](runtime::Duration d) { return runtime::sleep_for(d); };
        // `dir` can be moved here because `make` captured its own copy above; the loop needs the
        // path as well, to read latest.json.
        return snapshot::periodic_task(m_handle, std::move(deps), std::move(dir), interval);
    }

    runtime::Task<void> pool_upkeep() override {
        // The timer holds the pool through a shared pointer and does not depend on this object or
        // on m_pool staying set.
        return tasks::pool_upkeep([pool = m_pool] { pool->evict_stale(); });
    }

    void set_tx_sender(runtime::mpsc::UnboundedSender<tessaril_types::Transaction> sender) override {
        m_chain->set_tx_sender(std::move(sender));
    }

    runtime::Task<Result<bool, Error>> start_rpc(config::SocketAddr addr) override {
        // The listener first: an address in use fails before anything else
        // of the server starts. The default options are the node's limits.
        tessaril::jsonrpc::ServerOptions options;
        options.listen = endpoint_of(addr);
        auto bound = tessaril::jsonrpc::Server::bind(m_handle, options);
        if (!bound) co_return Error::from(bound.error());
        // The subscription side starts before the method table is complete, because registering
        // its methods needs the sender it returns.
        auto sender = tessaril_rpc::subs::start(m_handle, *m_chain);
        auto table = tessaril_rpc::server::build_module(*m_chain);
        tessaril_rpc::subs::register_(table, sender);
        // Starting consumes the bound listener and the finished table, so every method has to be
        // registered before this line. The handle is kept for stop_rpc and release.
        m_rpc = std::move(*bound).start(std::move(table));
        co_return true;
    }

    // Does nothing when no server was started. The handle stays in place after the stop; release
    // drops it.
    void stop_rpc() override {
        if (m_rpc) m_rpc->stop();
    }

    void release() override {
        // The server's state holds the method table, and with it copies of
        // the chain.
        m_rpc.reset();
        m_gossip.reset();
        m_chain.reset();
        m_pool.reset();
        // Last, because the chain and the pool were built over this storage. The handles in it are
        // copies, so the database can close only when tasks that hold a copy of the chain have
        // ended too. After release, the methods that dereference these members must not be called.
        m_storage.reset();
    }

private:
    // The first write the database could not make, from the thread that made it.
    struct WriteFailure {
        std::mutex mutex;
        std::string text;
        runtime::Notifier happened;
    };
    // Created with the object, before any database is opened, so storage_failure can be awaited at
    // any point.
    std::shared_ptr<WriteFailure> m_write_failure = std::make_shared<WriteFailure>();
    runtime::Handle m_handle;
    std::optional<tessaril::libp2p::Multiaddr> m_listen_address;
    std::optional<tessaril_p2p::network::Started> m_gossip;
    std::optional<Storage> m_storage;
    std::optional<GenesisConfig> m_genesis;
    std::shared_ptr<tessaril_mempool::Mempool> m_pool;
    std::optional<Chain> m_chain;
    std::optional<tessaril::jsonrpc::ServerHandle> m_rpc;
};

}  // namespace

// Gives a producer view over any chain, without the rest of the parts; ChainParts uses it for its
// own chain.
std::shared_ptr<producer::ProducerChain> make_producer_chain(Chain chain, runtime::Handle handle) {
    return std::make_shared<ProducerView>(std::move(chain), handle);
}

std::unique_ptr<run::NodeParts> make_chain_parts() { return std::make_unique<ChainParts>(); }

}  // namespace tessaril_node::chain_parts

namespace tessaril_node::run {

std::unique_ptr<NodeParts> make_default_parts() { return chain_parts::make_chain_parts(); }

}  // namespace tessaril_node::run
