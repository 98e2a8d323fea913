// A node catching up through value sync, in one process: a laggard's Sync
// actor asks a serving node's Sync actor (through the in-process mesh) for
// the decided blocks of a four-validator chain, its consensus stand-in
// checks each commit certificate and commits the block on a fresh
// database. Heights/s for empty blocks and for blocks of 500 transfers,
// with the anchor of committing the same blocks directly on a fresh
// database, the certificate check alone, and the 5-height responses/s one
// Sync actor serves.

#include <chrono>
#include <map>
#include <unordered_map>
#include <memory>

#include <benchmark/benchmark.h>

#include "app_support.hpp"
#include "sync_stand_ins.hpp"

namespace {

namespace si = sync_stand_ins;
namespace rt = tessaril::runtime;
namespace bt = bft_test;
using namespace std::chrono_literals;
using si::Ctx;
using si::H;
using si::M;
using si::Ev;

constexpr std::size_t SENDERS = 500;

const std::vector<bt::ts::Key>& senders() {
    static const std::vector<bt::ts::Key> keys = [] {
        std::vector<bt::ts::Key> out;
        for (std::size_t i = 0; i < SENDERS; ++i) out.emplace_back(static_cast<std::uint32_t>(5000 + i));
        return out;
    }();
    return keys;
}

/// The four validators' genesis, with the 500 senders funded when blocks
/// carry transfers (an empty chain keeps the small state).
tessaril_consensus::genesis::GenesisConfig genesis_for(std::size_t transfers) {
    auto g = bt::genesis();
    if (transfers > 0)
        for (const auto& k : senders()) g.alloc[k.address].value = bt::ts::ether(1'000'000);
    return g;
}

/// A decided chain built by validator 0's application: each height's
/// value as value sync serves it (the encoded block value and a
/// certificate of three validators), and the account its blocks pay.
struct Source {
    tessaril_consensus::genesis::GenesisConfig genesis;
    std::shared_ptr<si::FixtureChain> chain = std::make_shared<si::FixtureChain>();
    tessaril_types::AccountAddress recipient;
};

const Source& source(std::uint64_t heights, std::size_t transfers) {
    static std::map<std::pair<std::uint64_t, std::size_t>, std::unique_ptr<Source>> built;
    auto& slot = built[{heights, transfers}];
    if (slot) return *slot;
    slot = std::make_unique<Source>();
    slot->genesis = genesis_for(transfers);
    TESSARIL_CHECK(transfers <= SENDERS);
    bt::AppNode node(slot->genesis, 0);
    node.state->max_block_bytes = std::size_t{16} << 20;
    for (std::uint64_t h = 1; h <= heights; ++h) {
        for (std::size_t i = 0; i < transfers; ++i) {
            auto tx = bt::ts::transfer(senders()[i], h - 1, bt::staker(i % 4).address, tessaril::Uint256(1));
            TESSARIL_CHECK(node.chain().submit_transaction(std::move(tx)).has_value());
        }
        node.state->clock = [h] { return bt::T0 + h; };
        auto proposed = node.state->propose(H(h), tessaril_bft::Round::some(0));
        TESSARIL_CHECK_MSG(proposed.has_value(), "proposing");
        auto block = tessaril_bft::block_codec::block_from_value(proposed->value);
        TESSARIL_CHECK_MSG(block && block->transactions.size() == transfers, "every transfer in its block");
        const auto cert = bt::certificate(H(h), tessaril_bft::Round::some(0), proposed->value.id(), {0, 1, 2});
        TESSARIL_CHECK_MSG(node.state->commit(cert).has_value(), "committing");
        auto value = node.state->decided_value(H(h));
        TESSARIL_CHECK(value.has_value());
        slot->chain->values.push_back(std::move(*value));
    }
    auto set = node.state->validator_set(H(1));
    TESSARIL_CHECK(set.has_value());
    slot->chain->validators = si::Validators{{}, *set};
    auto recipient = node.state->beneficiary(H(1), node.state->address);
    TESSARIL_CHECK(recipient.has_value());
    slot->recipient = *recipient;
    return *slot;
}

/// Decodes synced values into blocks and commits each decided block with
/// its certificate on a fresh database.
struct Committer {
    std::unique_ptr<bt::ts::Node> node;
    tessaril_types::AccountAddress recipient;
    std::optional<tessaril_bft::block_codec::Block> decoded;
    double busy = 0;  ///< seconds in decode and commit

    /// Adds the time `f` takes to `busy`.
    template <class F>
    auto timed(F f) {
        const auto start = std::chrono::steady_clock::now();
        auto r = f();
        busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return r;
    }
    std::optional<tessaril_bft::ValueId> decode(const tessaril::Bytes& bytes) {
        return timed([&] { return decode_now(bytes); });
    }
    bool commit(const si::Cert& cert) {
        return timed([&] { return commit_now(cert); });
    }
    std::optional<tessaril_bft::ValueId> decode_now(const tessaril::Bytes& bytes) {
        decoded.reset();
        auto value = tessaril_bft::codec::proto::ProtobufCodec{}.decode<tessaril_bft::Value>(
            tessaril::proto::SharedBytes::copy_of(bytes));
        if (!value) return std::nullopt;
        decoded = tessaril_bft::block_codec::block_from_value(*value);
        if (!decoded) return std::nullopt;
        return value->id();
    }
    bool commit_now(const si::Cert& cert) {
        if (!decoded) return false;
        const auto cert_bytes = tessaril_bft::codec::proto::write_commit_certificate(cert);
        return node->chain->bft_commit_block(*decoded, recipient, cert_bytes).has_value();
    }
    si::App app() {
        return si::App{[this](const tessaril::Bytes& b) { return decode(b); },
                       [this](std::uint64_t, const si::Cert& c) { return commit(c); }};
    }
};

void catch_up(benchmark::State& st, std::size_t transfers) {
    const auto heights = static_cast<std::uint64_t>(st.range(0));
    const Source& src = source(heights, transfers);
    double seconds = 0;
    double busy = 0;
    for (auto _ : st) {
        // Outlives the runtime, whose end stops the actors that use it.
        Committer committer{std::make_unique<bt::ts::Node>(src.genesis), src.recipient, {}};
        rt::Runtime runtime({.worker_threads = 2});
        auto mesh = std::make_shared<si::Mesh>();
        si::SyncNode server(runtime, *mesh, si::peer(2), src.chain, heights, 10s);
        const auto start = std::chrono::steady_clock::now();
        si::SyncNode laggard(runtime, *mesh, si::peer(1), src.chain, 0, 10s, committer.app());
        mesh->announce(server.id, heights);
        if (!laggard.ledger->wait_for(heights + 1, 600s)) {
            st.SkipWithError("the laggard did not reach the tip");
            break;
        }
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        st.SetIterationTime(took);
        seconds += took;
        busy += committer.busy;
        if (laggard.ledger->rejections() != 0) st.SkipWithError("a value was refused");
    }
    if (seconds == 0) return;
    st.counters["heights/s"] = static_cast<double>(heights) * static_cast<double>(st.iterations()) / seconds;
    // The part of the catch-up spent decoding and committing blocks.
    st.counters["commit share"] = busy / seconds;
}

/// The same blocks committed directly on a fresh database.
void commit_anchor(benchmark::State& st, std::size_t transfers) {
    const auto heights = static_cast<std::uint64_t>(st.range(0));
    const Source& src = source(heights, transfers);
    double seconds = 0;
    for (auto _ : st) {
        Committer committer{std::make_unique<bt::ts::Node>(src.genesis), src.recipient, {}};
        const auto start = std::chrono::steady_clock::now();
        for (std::uint64_t h = 1; h <= heights; ++h) {
            const auto& v = src.chain->at(h);
            const auto bytes = v.value_bytes.view();
            if (!committer.decode(tessaril::Bytes(bytes.begin(), bytes.end())) || !committer.commit(v.certificate)) {
                st.SkipWithError("commit failed");
                break;
            }
        }
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        st.SetIterationTime(took);
        seconds += took;
    }
    if (seconds == 0) return;
    st.counters["heights/s"] = static_cast<double>(heights) * static_cast<double>(st.iterations()) / seconds;
}

void BM_CatchUpEmptyBlocks(benchmark::State& st) { catch_up(st, 0); }
void BM_CommitAnchorEmptyBlocks(benchmark::State& st) { commit_anchor(st, 0); }
void BM_CatchUp500Transfers(benchmark::State& st) { catch_up(st, 500); }
void BM_CommitAnchor500Transfers(benchmark::State& st) { commit_anchor(st, 500); }
BENCHMARK(BM_CatchUpEmptyBlocks)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CommitAnchorEmptyBlocks)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CatchUp500Transfers)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_CommitAnchor500Transfers)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

/// The check the laggard's consensus makes of each certificate (three
/// Ed25519 signatures against the set), 100 to a run on the runtime.
void BM_CertificateCheck(benchmark::State& st) {
    const Source& src = source(5, 0);
    rt::Runtime runtime({.worker_threads = 1});
    const auto& v = src.chain->at(3);
    auto hundred = [&]() -> rt::Task<bool> {
        tessaril_bft::signing::Ed25519Verifier verifier;
        for (int i = 0; i < 100; ++i) {
            auto check = si::sg::verify_commit_certificate<Ctx>(verifier, Ctx{}, v.certificate, src.chain->validators.set,
                                                               si::ct::ThresholdParams{});
            if (!co_await std::move(check)) co_return false;
        }
        co_return true;
    };
    for (auto _ : st) {
        auto run = hundred();
        auto r = runtime.block_on(std::move(run));
        if (!r || !*r) st.SkipWithError("refused");
    }
    st.counters["checks/s"] = benchmark::Counter(100.0 * static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CertificateCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

/// Answers of one Sync actor to peers asking 5 heights each, kept within
/// the serving bounds (8 at once from each of 4 peers): each answer sent
/// asks the next request at once.
struct ServingPort final : si::es::NetworkPort<Ctx> {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<si::actor::ActorRef<M>> server;
    std::uint64_t tip = 0;
    std::uint64_t answered = 0;
    std::uint64_t values = 0;
    std::uint64_t asked = 0;
    std::uint64_t total = 0;

    tessaril::Result<void, std::string> subscribe(qor_rarodadezuva_engine::network::Subscriber<Ctx>) override { return {}; }
    tessaril::Result<void, std::string> broadcast_status(H, H) override { return {}; }
    rt::Task<tessaril::Result<si::vs::OutboundRequestId, std::string>> outgoing_request(si::PeerId, si::vs::Request<Ctx>) override {
        co_return std::string("serving only");
    }
    tessaril::Result<void, std::string> outgoing_response(si::vs::InboundRequestId id, si::vs::Response<Ctx> r) override {
        std::lock_guard lock(mutex);
        ++answered;
        values += r.value_response.values.size();
        // The next request comes from the peer just answered.
        const auto of = peer_of.extract(std::stoull(id.text()));
        if (asked < total && !of.empty()) ask(of.mapped());
        if (answered == total) done.notify_all();
        return {};
    }
    /// Under the lock.
    void ask(std::uint8_t peer) {
        const std::uint64_t start = 1 + (asked * 5) % (tip - 4);
        si::vs::Request<Ctx> req{{{H(start), H(start + 4)}}};
        const std::uint64_t n = next_id++;
        ++asked;
        peer_of.emplace(n, peer);
        (void)server->send(M{Ev(Ev::SyncRequest{si::vs::InboundRequestId(n), si::peer(static_cast<std::uint8_t>(10 + peer)), req})});
    }
    std::unordered_map<std::uint64_t, std::uint8_t> peer_of;
    std::uint64_t next_id = 1;
};

void BM_Serve5HeightResponses(benchmark::State& st) {
    const Source& src = source(100, 0);
    rt::Runtime runtime({.worker_threads = 2});
    auto mesh = std::make_shared<si::Mesh>();
    si::SyncNode node(runtime, *mesh, si::peer(2), src.chain, 100, 10s);
    // The node's own Sync actor is not used: a second one serves through the counting port.
    auto port = std::make_shared<ServingPort>();
    si::es::Sync<Ctx>::Args args;
    args.network = port;
    args.host = node.host->ref;
    args.consensus = node.consensus->ref;
    args.response_size = si::codec_size();
    auto sync = si::SyncNode::spawn<M>(runtime, std::make_unique<si::es::Sync<Ctx>>(std::move(args)));
    (void)sync.ref.send(M{M::StartedHeight{H(101), false}});
    port->server = sync.ref;
    port->tip = 100;
    constexpr std::uint64_t PER_ITERATION = 2000;
    std::uint64_t values = 0;
    for (auto _ : st) {
        std::unique_lock lock(port->mutex);
        port->answered = port->asked = port->values = 0;
        port->total = PER_ITERATION;
        for (int i = 0; i < 32; ++i) port->ask(static_cast<std::uint8_t>(i % 4));
        if (!port->done.wait_for(lock, 120s, [&] { return port->answered == PER_ITERATION; })) {
            st.SkipWithError("answers missing");
            break;
        }
        values += port->values;
    }
    st.counters["responses/s"] = benchmark::Counter(static_cast<double>(st.iterations() * PER_ITERATION), benchmark::Counter::kIsRate);
    st.counters["values/response"] = static_cast<double>(values) / static_cast<double>(st.iterations() * PER_ITERATION);
}
BENCHMARK(BM_Serve5HeightResponses)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
