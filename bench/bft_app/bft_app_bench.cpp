// A full block of 1,428 transfers on the BFT path, timed beside the legacy
// path on chains of the same accounts:
//   get_value_ms      GetValue until the last stream message is handed over
//   build_ms          Chain::bft_build_block alone on the same pool
//   accept_parts_ms   a peer's accept_parts of the streamed proposal
//   finalized_ms      that peer's Finalized (commit with the certificate)
//   legacy_import_ms  Chain::import_block_at of a legacy block of the same transfers

#include <benchmark/benchmark.h>

#include <chrono>

#include "app_support.hpp"

namespace {

using namespace bft_test;
using Clock = std::chrono::steady_clock;
constexpr int SENDERS = 1'428;

// Builds a fixed id of 34 bytes: 0x12, 0x20, then 32 bytes of 1, since resize fills only the bytes
// it adds. The stream map keys its input by sender, so each call must give the same id.
qor_rarodadezuva_peer::PeerId peer_id() {
    Bytes b{0x12, 0x20};
    b.resize(34, 1);
    return *qor_rarodadezuva_peer::PeerId::from_bytes(b);
}

// Feeds the messages in order to a fresh map and keeps the result insert hands back. If no insert
// completes the proposal, the answer is empty, so a caller must know the stream is whole before it
// dereferences.
std::optional<ProposalParts> reassemble(const std::vector<streaming::StreamMessage>& stream) {
    streaming::PartStreamsMap map;
    std::optional<ProposalParts> parts;
    for (const auto& m : stream)
        if (auto done = map.insert(peer_id(), m)) parts = std::move(done);
    return parts;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Holds two separate worlds funded alike: four BFT applications that share one genesis, and a
// legacy pair in which la produces and lb imports. The same sender keys sign for both, so each
// side carries the same transfers.
struct Bench {
    std::vector<ts::Key> senders;
    GenesisConfig bft_genesis = genesis();
    GenesisConfig legacy_genesis;
    std::vector<std::unique_ptr<AppNode>> nodes;  // the four validators' applications
    std::unique_ptr<ts::Node> la, lb;
    // The nonce that every sender uses next, on both sides. It moves on once per iteration, so
    // each height must be committed by all nodes before the next fill.
    std::uint64_t nonce = 0;
    rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1}};

    Bench() {
        legacy_genesis.chain_id = tessaril_types::constants::runtime_chain_id();
        legacy_genesis.timestamp = T0;
        for (int i = 0; i < SENDERS; ++i) {
            // The reference points into a vector that may reallocate on the next emplace_back, so
            // it is used only within this pass.
            const ts::Key& key = senders.emplace_back(static_cast<std::uint32_t>(1000 + i));
            bft_genesis.alloc[key.address].value = ts::ether(1'000'000);
            legacy_genesis.alloc[key.address].value = ts::ether(1'000'000);
        }
        // The applications take their state from the genesis, so they are built after the loop
        // above has funded every sender.
        for (std::size_t i = 0; i < 4; ++i) nodes.push_back(std::make_unique<AppNode>(bft_genesis, i));
        la = std::make_unique<ts::Node>(legacy_genesis);
        lb = std::make_unique<ts::Node>(legacy_genesis);
    }
    // Submits one transfer of 1 per sender. Only the low byte of i reaches the address, so sender
    // 256 pays the same account as sender 0. The nonce is left alone, which lets one iteration
    // fill two pools with equal transfers.
    void fill(Chain& chain) {
        for (int i = 0; i < SENDERS; ++i) {
            AccountAddress to;
            to.bytes[0] = 0xee;
            to.bytes[19] = static_cast<std::uint8_t>(i);
            (void)chain.submit_transaction(ts::transfer(senders[i], nonce, to, 1));
        }
    }
};

void bft_block(benchmark::State& state) {
    Bench b;
    double get_value = 0, build = 0, accept = 0, finalized = 0, legacy = 0;
    std::size_t txs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const Height h(*b.nodes[0]->chain().head_number() + 1);
        const Round r = Round::some(0);
        // Proposer selection decides which application must build this height, so the node is
        // looked up by address instead of being fixed.
        const std::size_t p =
            index_of(TessarilContext{}.select_proposer(*b.nodes[0]->state->validator_set(h), h, r).address);
        AppNode& proposer = *b.nodes[p];
        // The next node in the ring receives the proposal: with p = 3 this is node 0. It is never
        // the proposer itself.
        AppNode& peer = *b.nodes[(p + 1) % 4];
        b.fill(proposer.chain());
        b.fill(*b.la->chain);
        ++b.nonce;
        auto data = proposer.state->bft_data_for(h);
        auto ch = TestChannels::make(8);
        state.ResumeTiming();

        const auto t0 = Clock::now();
        const AccountAddress recipient = *proposer.state->beneficiary(h, proposer.state->address);
        // This block is built from the full pool and never committed. It gives the bare cost of
        // building, and its transaction count feeds txs_per_block, while the GetValue below does
        // its own work on the same height.
        auto alone = proposer.chain().bft_build_block(recipient, T0 + 1, 0, *data, proposer.state->max_block_bytes);
        const auto t1 = Clock::now();
        auto [tx, rx] = rt::oneshot::channel<LocallyProposedValue>();
        auto handled = b.runtime.block_on(handle(
            *proposer.state, ch.channels, AppMsg{AppMsg::GetValue{h, r, std::chrono::seconds(3), std::move(tx)}}));
        // Draining before t2 puts the handover of the stream messages inside the GetValue figure.
        const auto stream = ch.drain();
        const auto t2 = Clock::now();
        if (!alone || !handled || !*handled || stream.size() != 4) {
            state.SkipWithError("proposing failed");
            return;
        }
        auto value = rx.try_recv();
        // Reassembly lies between t2 and t3, so it counts in none of the counters.
        auto parts = reassemble(stream);
        const auto t3 = Clock::now();
        auto accepted = peer.state->accept_parts(std::move(*parts));
        const auto t4 = Clock::now();
        // Three layers are checked in turn: the call succeeded, it returned a value, and that
        // value was judged valid.
        if (!accepted || !*accepted || (**accepted).validity != ct::Validity::Valid) {
            state.SkipWithError("accepting failed");
            return;
        }
        // All four validators sign for the id of the proposed value, and the same certificate
        // later finalizes the height on the other nodes.
        const CommitCertificate cert = certificate(h, r, value->value.id(), {0, 1, 2, 3});
        auto [ntx, nrx] = rt::oneshot::channel<Next>();
        auto fin = b.runtime.block_on(
            handle(*peer.state, ch.channels, AppMsg{AppMsg::Finalized{cert, {}, {}, std::move(ntx)}}));
        const auto t5 = Clock::now();
        // The reply alone is not enough: the peer's head must have reached h.
        if (!fin || !*fin || *peer.chain().head_number() != h.as_u64()) {
            state.SkipWithError("commit failed");
            return;
        }
        state.PauseTiming();
        // The other validators commit the height too (not timed).
        for (auto& n : b.nodes) {
            if (n.get() == &peer) continue;
            // The proposer already holds its own block, so only the remaining two nodes need the
            // parts. Each gets a freshly reassembled copy, because accept_parts takes its argument
            // as an rvalue.
            if (n.get() != &proposer) (void)n->state->accept_parts(*reassemble(stream));
            auto [t, r2] = rt::oneshot::channel<Next>();
            (void)b.runtime.block_on(
                handle(*n->state, ch.channels, AppMsg{AppMsg::Finalized{cert, {}, {}, std::move(t)}}));
        }
        // The timestamp rises by one second with each height, and lb is given the same time as its
        // clock for the import. Production on la stays outside the legacy figure.
        auto legacy_block = b.la->chain->produce_block(ts::Key(0xf1).seal(), T0 + h.as_u64(), 0);
        state.ResumeTiming();
        const auto t6 = Clock::now();
        auto imported = b.lb->chain->import_block_at(*legacy_block, T0 + h.as_u64());
        const auto t7 = Clock::now();
        if (!imported) {
            state.SkipWithError(imported.error().message().c_str());
            return;
        }
        build += ms(t1 - t0);
        get_value += ms(t2 - t1);
        accept += ms(t4 - t3);
        finalized += ms(t5 - t4);
        legacy += ms(t7 - t6);
        txs += alone->transactions.size();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["build_ms"] = build / n;
    state.counters["get_value_ms"] = get_value / n;
    state.counters["accept_parts_ms"] = accept / n;
    state.counters["finalized_ms"] = finalized / n;
    state.counters["legacy_import_ms"] = legacy / n;
    // The ratios use the sums directly, as dividing both by n would cancel out.
    state.counters["get_value_over_build"] = get_value / build;
    state.counters["accept_over_import"] = accept / legacy;
    state.counters["finalized_over_import"] = finalized / legacy;
    state.counters["txs_per_block"] = static_cast<double>(txs) / n;
}
BENCHMARK(bft_block)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
