#include "tessaril/node/run.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <system_error>

#include "fs.hpp"
#include "text.hpp"
#include "tessaril/check.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/log.hpp"
#include "tessaril/node/commands.hpp"
#include "tessaril/node/keystore.hpp"
#include "tessaril/runtime/select.hpp"
#include "tessaril/runtime/task_group.hpp"
#include "tessaril/types/constants.hpp"

namespace tessaril_node::run {

namespace asio = boost::asio;
namespace runtime = tessaril::runtime;
using tessaril::Err;

// The defaults of NodeParts: a build without a gossip network, a JSON-RPC
// server, snapshots or a BFT node.

void NodeParts::use_runtime(runtime::Handle) {}

Task<void> NodeParts::pool_upkeep() { co_return; }

Task<Error> NodeParts::storage_failure() {
    co_await runtime::pending();
    co_return Error("unreachable");
}

Task<void> NodeParts::periodic_snapshots(std::filesystem::path, std::uint64_t, std::uint64_t) { co_return; }

Task<Result<void, Error>> NodeParts::bft_node(bft::BftConfig, std::filesystem::path) {
    co_return Error("the BFT node is not available in this build");
}

Result<void, Error> NodeParts::check_stored_genesis(const std::string&) { return {}; }

Result<void, Error> NodeParts::parse_listen_address(const std::string&) { return {}; }

Result<std::optional<std::string>, Error> NodeParts::start_gossip(const std::filesystem::path&) {
    return std::optional<std::string>{};
}

std::shared_ptr<tasks::GossipCommands> NodeParts::gossip_commands() { return tasks::make_null_gossip_commands(); }

Task<void> NodeParts::gossip_event_loop(std::shared_ptr<tasks::PeerHead>, config::ConsensusMode) {
    co_await runtime::pending();
}

Task<Result<bool, Error>> NodeParts::start_rpc(config::SocketAddr) { co_return false; }

void NodeParts::stop_rpc() {}

namespace {

// Ctrl-C or SIGTERM (what service managers send to stop a service), with the
// handlers installed before the start line so that the moment from which a
// stop request is taken is known. Once the wait has ended the set is gone and
// the default actions are back: a second signal of either kind ends the
// process at once.
Task<Result<void, runtime::RuntimeError>> wait_for_interrupt(std::unique_ptr<asio::signal_set> signals) {
    auto [ec, signo] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)signo;
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);  // cancelled: unwind
    if (ec) co_return runtime::RuntimeError{runtime::RuntimeError::Kind::Signal, ec.message()};
    co_return Result<void, runtime::RuntimeError>{};
}

void set_chain_values(const GenesisValues& genesis) {
    tessaril_types::constants::set_runtime_chain_id(genesis.chain_id);
    tessaril_types::constants::set_genesis_timestamp(genesis.emission_start.value_or(genesis.timestamp));
}

// Where the genesis came from, for the mismatch error. A plain function: a
// conditional over temporaries inside the coroutine miscompiles with gcc 12.
std::string genesis_source(bool from_file, const std::filesystem::path& path) {
    if (from_file) return "the genesis file " + detail::display_path(path);
    return "the built-in default genesis (no file at " + detail::display_path(path) + ")";
}

// A background task that ended with a failure: the node goes on without it.
void report_task_failure(std::string_view what, std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        TESSARIL_WARN(LOG_TARGET, "{} failed: {}", what, e.what());
    } catch (...) {
        TESSARIL_WARN(LOG_TARGET, "{} failed", what);
    }
}

// How the BFT node's end becomes the run's error.
Error bft_end_error(const runtime::Outcome<Result<void, Error>>& outcome) {
    if (!outcome) return Error("BFT consensus task panicked: " + outcome.error().message());
    if (!*outcome) return Error("BFT consensus failed: " + outcome->error().message());
    return Error("BFT consensus stopped");
}

}  // namespace

Task<Result<void, Error>> start_and_wait(runtime::Handle handle, std::filesystem::path config_path, NodeParts& parts,
                                         std::shared_ptr<producer::ProducerClock> clock) {
    using config::ConsensusMode;

    auto loaded = load_config(config_path);
    if (!loaded) co_return loaded.error();
    const config::NodeConfig cfg = std::move(*loaded);
    const ConsensusMode mode = cfg.consensus;

    if (auto r = detail::create_dir_all(cfg.data_dir); !r) co_return Error::from(r.error());
    if (auto r = parts.open_database(cfg.data_dir); !r) co_return r.error();

    // A missing genesis file means the built-in default, without a message.
    std::optional<std::string> genesis_text;
    const bool genesis_file = detail::has_metadata(cfg.genesis);
    if (genesis_file) {
        auto text = detail::read_text_file(cfg.genesis);
        if (!text) co_return Error::from(text.error());
        genesis_text = std::move(*text);
    }
    auto genesis = parts.use_genesis(std::move(genesis_text));
    if (!genesis) co_return genesis.error();
    // Before the genesis is written and before any component reads them.
    set_chain_values(*genesis);

    if (auto r = parts.check_stored_genesis(genesis_source(genesis_file, cfg.genesis)); !r) co_return r.error();

    if (auto stored = parts.has_genesis(); !stored || !*stored) {
        if (auto r = parts.initialize_genesis(); !r) co_return r.error();
        TESSARIL_INFO(LOG_TARGET, "genesis initialized at startup");
    }

    auto key = keystore::ValidatorKey::load_or_create(cfg.data_dir / "validator.key");
    if (!key) co_return key.error().to_error();
    if (mode == ConsensusMode::Bft)
        TESSARIL_DEBUG(LOG_TARGET, "legacy PoS key address (unused under BFT): {}", key->address_text());
    else
        TESSARIL_INFO(LOG_TARGET, "node validator address: {}", key->address_text());

    TESSARIL_INFO(LOG_TARGET, "hard fork PQ-1 (ML-DSA precompiles 0x0d01, EIP-8355 0x12-0x14) activates at block {}",
                  PQ1_HEIGHT);
    TESSARIL_INFO(LOG_TARGET,
                  "hard fork FAIR-1 (stake-weighted proposer, 1,000-block downtime window) activates at block {}",
                  FAIR1_HEIGHT);
    TESSARIL_INFO(LOG_TARGET, "hard fork FUND-1 (protocol pools paid to the founder wallets) activates at block {}",
                  FUND1_HEIGHT);

    if (auto r = parts.build_chain(); !r) co_return r.error();
    if (auto r = parts.rebuild_validator_set(); !r)
        co_return std::move(r).error().context("rebuilding validator set from staking records");

    if (auto r = parts.parse_listen_address(cfg.p2p_addr); !r)
        co_return std::move(r).error().context("parsing p2p listen address");
    auto peer_id = parts.start_gossip(cfg.data_dir / "node.key");
    if (!peer_id) co_return std::move(peer_id).error().context("starting p2p");
    if (*peer_id) TESSARIL_INFO(LOG_TARGET, "local peer id: {}", **peer_id);
    const std::shared_ptr<tasks::GossipCommands> commands = parts.gossip_commands();

    for (const std::string& address : cfg.bootnodes) co_await commands->dial(address);
    // The node's background tasks, which the shutdown stops and waits for.
    const runtime::TaskGroup background(handle, report_task_failure);
    (void)background.spawn(tasks::redial_bootnodes(cfg.bootnodes, commands), "bootnode re-dial");  // the group is open

    auto serving = co_await parts.start_rpc(cfg.rpc_addr);
    if (!serving) co_return std::move(serving).error().context("starting rpc server");
    // As written in the configuration: a port 0 stays 0 here.
    if (*serving) TESSARIL_INFO(LOG_TARGET, "JSON-RPC listening on {}", cfg.rpc_addr_text);

    auto [tx_out, tx_in] = runtime::mpsc::unbounded_channel<tessaril_types::Transaction>();
    parts.set_tx_sender(std::move(tx_out));
    (void)background.spawn(tasks::forward_transactions(std::move(tx_in), commands), "transaction forwarder");

    const auto peer_head = std::make_shared<tasks::PeerHead>();
    (void)background.spawn(parts.pool_upkeep(), "pool upkeep");

    producer::ProducerSettings settings{*key, mode == ConsensusMode::Pos && cfg.validator, mode};
    if (!clock) clock = producer::make_system_clock();
    std::shared_ptr<producer::ProducerChain> chain = parts.producer_chain();
    TESSARIL_CHECK(chain != nullptr);  // the parts' contract once build_chain succeeded
    auto producer_task = handle.spawn(
        producer::run_legacy_producer(std::move(settings), std::move(chain), commands, peer_head, clock));
    auto events_task = handle.spawn(parts.gossip_event_loop(peer_head, mode));

    if (cfg.snapshot_dir && cfg.snapshot_interval != 0)
        (void)background.spawn(parts.periodic_snapshots(*cfg.snapshot_dir, cfg.snapshot_interval, cfg.snapshot_keep),
                               "periodic snapshots");

    runtime::JoinHandle<Result<void, Error>> bft_task;
    if (mode == ConsensusMode::Bft) {
        const std::filesystem::path key_path = bft::consensus_key_path(cfg.bft, cfg.data_dir);
        if (auto ck = bft::load_or_create_consensus_key(key_path)) {
            const std::string pubkey = tessaril::hex::encode_prefixed(ck->public_key().as_bytes());
            if (cfg.bft.validator)
                TESSARIL_INFO(LOG_TARGET,
                              "BFT role: validator, signing with consensus key {} (votes count once this key is "
                              "registered with a stake)",
                              pubkey);
            else
                TESSARIL_INFO(LOG_TARGET, "BFT role: full node (not signing); consensus key {}", pubkey);
        } else {
            // The BFT node loads the key itself and reports its own failure.
            TESSARIL_WARN(LOG_TARGET, "consensus key {}: {}", detail::display_path(key_path), ck.error().message());
        }
        bft_task = handle.spawn(parts.bft_node(cfg.bft, cfg.data_dir));
    }

    // The handler is in place before the start line, so a Ctrl-C from the
    // moment that line is visible is always taken.
    auto signals = std::make_unique<asio::signal_set>(co_await asio::this_coro::executor);
    boost::system::error_code armed;
    signals->add(SIGINT, armed);
    if (!armed) signals->add(SIGTERM, armed);

    TESSARIL_INFO(LOG_TARGET, "Tessaril node running ({} consensus). Ctrl-C to stop.", config::display_name(mode));

    // Without a handler the tasks keep running until the runtime ends.
    if (armed) co_return Error(armed.message());
    auto interrupt_task = handle.spawn(wait_for_interrupt(std::move(signals)));
    auto storage_task = handle.spawn(parts.storage_failure());

    // The BFT node's end, or a write the database could not make, ends the
    // run with an error after the same steps as a Ctrl-C.
    const auto stop_for = [&](Error error) -> Task<Result<void, Error>> {
        producer_task.abort();
        events_task.abort();
        parts.stop_rpc();
        interrupt_task.abort();
        storage_task.abort();
        background.close_and_abort_all();
        co_await background.join();
        co_return Err{std::move(error)};
    };
    const auto storage_error = [](const runtime::Outcome<Error>& outcome) {
        Error cause = outcome ? *outcome : Error(outcome.error().message());
        return std::move(cause).context("storage write failed");
    };

    std::optional<runtime::Outcome<Result<void, runtime::RuntimeError>>> interrupted;
    if (bft_task.valid()) {
        auto first = co_await runtime::select(runtime::on_join(interrupt_task), runtime::on_join(bft_task),
                                              runtime::on_join(storage_task));
        if (first->index() == 1) co_return co_await stop_for(bft_end_error(std::get<1>(*first)));
        if (first->index() == 2) {
            TESSARIL_ERROR(LOG_TARGET, "storage write failed; stopping");
            co_return co_await stop_for(storage_error(std::get<2>(*first)));
        }
        interrupted = std::get<0>(std::move(*first));
    } else {
        auto first = co_await runtime::select(runtime::on_join(interrupt_task), runtime::on_join(storage_task));
        if (first->index() == 1) {
            TESSARIL_ERROR(LOG_TARGET, "storage write failed; stopping");
            co_return co_await stop_for(storage_error(std::get<1>(*first)));
        }
        interrupted = std::get<0>(std::move(*first));
    }
    storage_task.abort();
    if (!*interrupted) co_return Error(interrupted->error().message());
    if (!**interrupted) co_return Error((*interrupted)->error().detail);

    TESSARIL_INFO(LOG_TARGET, "shutting down");
    producer_task.abort();
    events_task.abort();
    parts.stop_rpc();
    // The background tasks end before the run returns, so none of them is
    // cut off by the runtime's own shutdown half-way through a step.
    background.close_and_abort_all();
    co_await background.join();
    // The BFT node is not aborted here: it ends with the runtime.
    co_return Result<void, Error>{};
}

Result<void, Error> run_node(const std::filesystem::path& config_path, NodeParts& parts, RunOptions options) {
    std::optional<runtime::Runtime> rt;
    try {
        rt.emplace(runtime::RuntimeOptions{options.worker_threads, options.max_blocking_threads});
    } catch (const std::system_error& e) {
        return Error(e.code().message());
    }
    parts.use_runtime(rt->handle());
    auto outcome = rt->block_on(start_and_wait(rt->handle(), config_path, parts, std::move(options.producer_clock)));
    // Every task aborted and ended, a running blocking job finished, the
    // threads joined; only then may the chain and the database go. The
    // parts are released before the runtime itself, so that whatever of
    // theirs is bound to its I/O context (a listener) goes while that
    // context still exists.
    rt->shutdown();
    parts.release();
    rt.reset();
    if (!outcome) return Error(outcome.error().message());
    return std::move(*outcome);
}

}  // namespace tessaril_node::run
