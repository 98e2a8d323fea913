// Catch-up over the gossip network beside a local import of the same
// blocks, in one run: a chain of N blocks of 500 transfers is built, then
// imported straight into a fresh chain (local), then fetched by a fresh
// node from the builder over "/tessaril/sync/1", both sides running the
// node's peer loop on their network task (GetHead, GetBlocks answers of up
// to 128 blocks and 8 MiB, imports on the blocking pool). Counters:
// local_blocks_per_s, network_blocks_per_s and their ratio.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "chain_support.hpp"
#include "tessaril/node/gossip_loop.hpp"
#include "tessaril/p2p/network.hpp"
#include "tessaril/runtime/select.hpp"

namespace {

using namespace tessaril_consensus::testing;
using tessaril_consensus::ConsensusError;
using tessaril_consensus::genesis::GenesisConfig;
namespace network = tessaril_p2p::network;
namespace runtime = tessaril::runtime;
namespace gossip_loop = tessaril_node::gossip_loop;
using Clock = std::chrono::steady_clock;

// Genesis timestamp. Block b is stamped T0 + b, so timestamps rise by one from block to block.
constexpr std::uint64_t T0 = 1'700'000'000;
// Also the number of sender accounts: each sends exactly one transfer per block.
constexpr int TRANSFERS = 500;

// The peer loop's view of a chain, as the node gives it: imports on the
// blocking pool.
class ChainView final : public gossip_loop::PeerChain {
public:
    // The chain comes in by value, while BM_CatchUp polls the original handle for progress. That
    // works only if copies of a Chain refer to the same underlying state.
    ChainView(Chain chain, runtime::Handle handle) : m_chain(std::move(chain)), m_handle(handle) {}
    tessaril::Result<std::uint64_t, ConsensusError> head_number() override { return m_chain.head_number(); }
    // Awaits the job instead of importing inline, so the peer loop's thread is not held during an
    // import. Two failures can come back: the job's own, and the import's error inside its result.
    runtime::Task<tessaril::Result<void, ConsensusError>> import_block(Block block, std::uint64_t now) override {
        // The job captures its own chain handle rather than this, so it does not depend on the
        // view. It is mutable because the block is moved out of the capture.
        auto job = m_handle.spawn_blocking([chain = m_chain, block = std::move(block),
                                            now]() mutable -> tessaril::Result<void, ConsensusError> {
            auto r = chain.import_block_at(std::move(block), now);
            if (!r) return std::move(r).error();
            return {};
        });
        auto outcome = co_await job.join();
        // The job gave no import result at all; this is mapped to a storage error so the caller
        // handles one error type.
        if (!outcome) co_return ConsensusError::storage(outcome.error().message());
        co_return std::move(*outcome);
    }
    std::vector<Block> blocks_in_range(std::uint64_t from, std::uint64_t to) override {
        return m_chain.blocks_in_range(from, to);
    }
    // Only block transfer is measured, so transactions are accepted and dropped.
    tessaril::Result<void, std::string> add_transaction(Transaction) override { return {}; }
    void notify_work() override {}
    // Answers yes without looking at the block.
    bool sealed_by_validator(const Block&) override { return true; }

private:
    Chain m_chain;
    runtime::Handle m_handle;
};

// The argument is the chain length in blocks. Building the chain lies outside the measured loop;
// the two phases inside it are timed by hand with Clock, since one benchmark time could not tell
// them apart.
void BM_CatchUp(benchmark::State& state) {
    const auto blocks_wanted = static_cast<std::uint64_t>(state.range(0));
    GenesisConfig g;
    g.chain_id = tessaril_types::constants::runtime_chain_id();
    g.timestamp = T0;
    std::vector<Key> senders;
    senders.reserve(TRANSFERS);
    for (int i = 0; i < TRANSFERS; ++i) {
        const Key& key = senders.emplace_back(static_cast<std::uint32_t>(i + 1));
        g.alloc[key.address].value = ether(1'000'000);
    }
    // Built only after every sender is funded, and from the same genesis, so the builder's blocks
    // fit on the other two chains.
    Node builder(g), local(g), follower(g);
    const Key producer(0xf1);
    std::vector<Block> blocks;
    for (std::uint64_t b = 1; b <= blocks_wanted; ++b) {
        // Each sender has sent b - 1 transfers before block b, hence that nonce: 0 in block 1. The
        // recipient index is cut to eight bits, so i = 256 pays the same address as i = 0.
        for (int i = 0; i < TRANSFERS; ++i)
            (void)builder.chain->submit_transaction(transfer(senders[i], b - 1, addr(static_cast<std::uint8_t>(i), 0xee),
                                                             Uint256(1)));
        auto block = builder.chain->produce_block(producer.seal(), T0 + b, 0);
        // Submit results are ignored above; a refused or left-out transfer shows up here as a
        // count below 500.
        if (!block || block->transactions.size() != TRANSFERS) {
            state.SkipWithError("building the chain failed");
            return;
        }
        blocks.push_back(std::move(*block));
    }
    // Lies 100 past the last block's timestamp: T0 + 1100 for 1000 blocks. Both import paths use
    // this value.
    const std::uint64_t now = T0 + blocks_wanted + 100;

    double local_s = 0, network_s = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (const auto& b : blocks)
            if (!local.chain->import_block_at(b, now)) {
                state.SkipWithError("local import failed");
                return;
            }
        local_s = std::chrono::duration<double>(Clock::now() - t0).count();

        // Started after the local timing has ended, so its workers take no processor time from
        // that import.
        runtime::Runtime rt({.worker_threads = 4});
        const TempDir keys;
        // Port 0 lets the system pick a free port, which is why the address has to be read from an
        // event.
        auto a = network::start(rt.handle(), *tessaril::libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"),
                                keys.path() / "a" / "node.key");
        auto f = network::start(rt.handle(), *tessaril::libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"),
                                keys.path() / "f" / "node.key");
        if (!a || !f) {
            state.SkipWithError("network start failed");
            return;
        }
        // The builder's address from its first event.
        auto listening = rt.block_on([&]() -> runtime::Task<std::optional<tessaril::libp2p::Multiaddr>> {
            // Must run before the events receiver is moved into the peer loop. Events ahead of
            // Listening are discarded, and a closed channel ends the wait with nullopt.
            while (auto e = co_await a->events.recv())
                if (auto* l = std::get_if<network::event::Listening>(&*e)) co_return l->address;
            co_return std::nullopt;
        }());
        if (!listening || !*listening) {
            state.SkipWithError("no listen address");
            return;
        }
        // Adds the peer id, so the dialer can check whom it reached.
        const auto address = (*listening)->with(tessaril::libp2p::Component::p2p(a->peer_id));
        auto clock = [now] { return now; };
        auto a_view = std::make_shared<ChainView>(*builder.chain, rt.handle());
        auto f_view = std::make_shared<ChainView>(*follower.chain, rt.handle());
        auto a_head = std::make_shared<tessaril_node::tasks::PeerHead>();
        auto f_head = std::make_shared<tessaril_node::tasks::PeerHead>();
        const auto pos = tessaril_node::config::ConsensusMode::Pos;
        auto a_loop = rt.handle().spawn(gossip_loop::run(std::move(a->events), a_view, a->commands, a_head, pos, clock));
        auto f_loop = rt.handle().spawn(gossip_loop::run(std::move(f->events), f_view, f->commands, f_head, pos, clock));
        // Taken before the dial, so connection set-up counts as network time, while starting the
        // nodes and loops does not.
        const auto t1 = Clock::now();
        (void)f->commands.try_send(network::command::Dial{address});
        const auto until = t1 + std::chrono::minutes(5);
        // Polling each millisecond keeps this thread mostly idle; the overshoot is small beside a
        // run of many blocks.
        while (*follower.chain->head_number() < blocks_wanted && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        network_s = std::chrono::duration<double>(Clock::now() - t1).count();
        // The wait also ends on the five-minute limit, so the head is checked again before the
        // time is used.
        if (*follower.chain->head_number() < blocks_wanted) {
            state.SkipWithError("the follower did not catch up");
            return;
        }
        a_loop.abort();
        f_loop.abort();
    }
    const double n = static_cast<double>(blocks_wanted);
    state.counters["local_blocks_per_s"] = n / local_s;
    state.counters["network_blocks_per_s"] = n / network_s;
    // Equals the network rate divided by the local rate: 10 s local and 20 s over the network give
    // 0.5.
    state.counters["network_over_local"] = local_s / network_s;
    state.counters["txs_per_block"] = TRANSFERS;
}

}  // namespace

// One iteration only: local and follower keep their blocks, so a second pass would find the
// follower already at the head. Real time is used because much of the work runs on other threads.
BENCHMARK(BM_CatchUp)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
