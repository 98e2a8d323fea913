// A full block of transfers (1,428 × 21,000 gas) built, sealed and committed on
// one chain, then validated and imported on a second chain from the same
// genesis, over a state of 10k and 100k funded accounts.

#include <benchmark/benchmark.h>

#include <chrono>

#include "chain_support.hpp"

namespace {

using namespace tessaril_consensus::testing;
using tessaril_consensus::genesis::GenesisConfig;

constexpr std::uint64_t T0 = 1'700'000'000;
constexpr int SENDERS = 1'428;

// Two nodes with one genesis: blocks are produced on a and imported on b. Both must take every
// block, or the next one would not fit b's head.
struct Pair {
    std::vector<Key> senders;
    std::unique_ptr<Node> a, b;
    std::uint64_t nonce = 0;

    explicit Pair(int accounts) {
        GenesisConfig g;
        g.chain_id = tessaril_types::constants::runtime_chain_id();
        g.timestamp = T0;
        senders.reserve(SENDERS);
        for (int i = 0; i < SENDERS; ++i) {
            const Key& key = senders.emplace_back(static_cast<std::uint32_t>(i + 1));
            g.alloc[key.address].value = ether(1'000'000);
        }
        // Adds idle accounts to enlarge the state. The low 24 bits of i go into the last three
        // bytes, so addresses are distinct up to 2^24: i = 70,000 gives 01 11 70 in hex.
        for (int i = 0; i < accounts; ++i) {
            AccountAddress x;
            x.bytes[0] = 0xee;
            x.bytes[17] = static_cast<std::uint8_t>(i >> 16);
            x.bytes[18] = static_cast<std::uint8_t>(i >> 8);
            x.bytes[19] = static_cast<std::uint8_t>(i);
            g.alloc[x].value = Uint256(1);
        }
        a = std::make_unique<Node>(g);
        b = std::make_unique<Node>(g);
    }

    // Fills only a's pool, as b gets the transfers inside the block. Recipients repeat every 256
    // senders and are among the funded accounts above, so the transfers touch existing accounts.
    // The nonce moves on for the next block.
    void fill_pool() {
        for (int i = 0; i < SENDERS; ++i) {
            AccountAddress to;
            to.bytes[0] = 0xee;
            to.bytes[19] = static_cast<std::uint8_t>(i);
            (void)a->chain->submit_transaction(transfer(senders[i], nonce, to, Uint256(1)));
        }
        ++nonce;
    }
};

void chain_block(benchmark::State& state) {
    Pair pair(static_cast<int>(state.range(0)));
    const Key producer(0xf1);
    double produce_ns = 0, import_ns = 0;
    std::size_t txs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        pair.fill_pool();
        // One second past the head keeps timestamps rising, and the same value serves as b's time
        // on import.
        const std::uint64_t ts = *pair.a->chain->head_timestamp() + 1;
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        auto block = pair.a->chain->produce_block(producer.seal(), ts, 0);
        const auto t1 = std::chrono::steady_clock::now();
        if (!block) {
            state.SkipWithError(block.error().message().c_str());
            return;
        }
        // Import is timed from t1, right after production. It also brings b level with a for the
        // next iteration.
        auto receipts = pair.b->chain->import_block_at(*block, ts);
        const auto t2 = std::chrono::steady_clock::now();
        if (!receipts) {
            state.SkipWithError(receipts.error().message().c_str());
            return;
        }
        txs += block->transactions.size();
        produce_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        import_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["build_seal_commit_ms"] = produce_ns / n / 1e6;
    state.counters["validate_import_ms"] = import_ns / n / 1e6;
    state.counters["txs_per_block"] = static_cast<double>(txs) / n;
}
// The argument is the number of idle accounts; the 1,428 senders come on top of it.
BENCHMARK(chain_block)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
