// The value-sync core's cost per input, with a counting allocator: a peer
// status, a peer's request up to the host effect, the host's five values
// turned into a response, and a verified five-value response handed on.

#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

#include "tessaril/core_types/testing/test_context.hpp"
#include "tessaril/log.hpp"
#include "tessaril/sync/handle.hpp"

namespace {
// Counts every successful allocation made through the two operators below, so that each benchmark
// reports allocations per input beside its time. A benchmark prepares a Bench, then per_input
// builds one input per iteration and Bench::run feeds it to the sync handler, answering each
// effect on the spot until the handler finishes. State carries over between the inputs of one
// benchmark, which is how a verified response finds the requests left pending by the inputs before
// it.
std::atomic<std::uint64_t> g_allocs{0};
}  // namespace

void* operator new(std::size_t n) {
    // malloc(0) may return null, which would be taken for exhaustion, so an empty request asks for
    // one byte.
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return p;
}
void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace ct = qor_rarodadezuva_core_types;
using namespace qor_rarodadezuva_sync;
using Ctx = ct::testing::TestContext;
using In = Input<Ctx>;

PeerId peer(std::uint8_t n) {
    const std::uint8_t bytes[] = {0x00, 0x02, 0x70, n};
    return *PeerId::from_bytes(tessaril::ByteView(bytes, sizeof bytes));
}

RawDecidedValue<Ctx> value(std::uint64_t h) {
    RawDecidedValue<Ctx> v;
    v.value_bytes = tessaril::proto::SharedBytes(tessaril::Bytes(64, 1));
    v.certificate.height = h;
    v.certificate.round = ct::Round::some(0);
    v.certificate.commit_signatures.resize(4);
    return v;
}

struct Bench {
    Metrics metrics = Metrics::make(std::chrono::seconds(10));
    // A fixed seed held inside the lambda gives each Bench the same random sequence; the
    // multiplication wraps modulo 2^64.
    State<Ctx> state{Config{}, [s = std::uint64_t{1}]() mutable { return s = s * 6364136223846793005ULL + 1; },
                     scoring::PeerScorer(std::make_unique<scoring::ExponentialMovingAverage>())};
    std::uint64_t next_id = 1;

    void run(In input) {
        auto r = handle::handle<Ctx>(state, metrics, std::move(input));
        const Effect<Ctx>* e = r.resume(Resume<Ctx>::cont());
        while (e) {
            // This copy is part of the measured work, so whatever it allocates is counted.
            const Effect<Ctx> copy = *e;
            // A value request must be answered with the id it was sent under; other effects just
            // continue.
            e = r.resume(copy.kind() == Effect<Ctx>::Kind::SendValueRequest
                             ? Resume<Ctx>::value_request_id(OutboundRequestId(next_id++))
                             : Resume<Ctx>::cont());
        }
        benchmark::DoNotOptimize(std::move(r).result());
    }
};

template <class Make>
void per_input(benchmark::State& st, Bench& b, Make make) {
    // Read after the caller has set up its Bench, so setup allocations stay out, while those of
    // make(n) are counted: 3000 over 1000 inputs report 3.
    const auto before = g_allocs.load();
    std::uint64_t n = 0;
    for (auto _ : st) {
        b.run(make(n));
        ++n;
    }
    st.counters["allocs/input"] = benchmark::Counter(static_cast<double>(g_allocs.load() - before) / static_cast<double>(n));
}

void BM_PeerStatus(benchmark::State& st) {
    Bench b;  // not started: the status is recorded and counted
    per_input(st, b, [](std::uint64_t n) { return In(typename In::StatusIn{Status<Ctx>{peer(1), 100 + n, 0}}); });
}
BENCHMARK(BM_PeerStatus);

void BM_ServeRequest(benchmark::State& st) {
    Bench b;
    b.state.tip_height = 1000;
    per_input(st, b, [](std::uint64_t n) {
        return In(typename In::ValueRequestIn{InboundRequestId(n), peer(2), ValueRequest<Ctx>{{10, 14}}});
    });
}
BENCHMARK(BM_ServeRequest);

void BM_AnswerFromHost(benchmark::State& st) {
    Bench b;
    std::vector<RawDecidedValue<Ctx>> five;
    for (std::uint64_t h = 10; h <= 14; ++h) five.push_back(value(h));
    per_input(st, b, [&](std::uint64_t n) {
        // The input is consumed, so the five values are copied each time, inside the timed loop.
        return In(typename In::GotDecidedValues{InboundRequestId(n), HeightRange<Ctx>{10, 14}, five});
    });
}
BENCHMARK(BM_AnswerFromHost);

void BM_VerifiedResponse(benchmark::State& st) {
    Bench b;
    // A tip this far ahead keeps heights left to request however many iterations run.
    b.state.peers.emplace(peer(1), Status<Ctx>{peer(1), 1'000'000'000, 0});
    // Must run before the loop: the input maker dereferences the lowest pending request, so one
    // has to exist.
    b.run(In(typename In::StartedHeight{10, false}));
    std::vector<RawDecidedValue<Ctx>> five;
    for (std::uint64_t h = 10; h <= 14; ++h) five.push_back(value(h));
    per_input(st, b, [&](std::uint64_t) {
        // The lowest pending request, answered in full.
        const auto& [id, entry] = *std::min_element(b.state.pending_requests.begin(), b.state.pending_requests.end(),
                                                    [](const auto& x, const auto& y) { return x.second.range.start < y.second.range.start; });
        std::vector<RawDecidedValue<Ctx>> vals = five;
        // Heights follow the request: one starting at 15 gets 15 to 19.
        for (std::size_t i = 0; i < vals.size(); ++i) vals[i].certificate.height = entry.range.start + i;
        return In(typename In::ValueResponseIn{id, peer(1), ValueResponse<Ctx>{entry.range.start, std::move(vals)}});
    });
}
BENCHMARK(BM_VerifiedResponse);

}  // namespace

BENCHMARK_MAIN();
