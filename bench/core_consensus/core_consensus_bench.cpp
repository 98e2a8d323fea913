// The consensus core's cost: simulated heights per second on a lean
// in-process engine (no delays, the test context's cheap signatures, one
// thread), the overhead of Input::Vote over Driver::process alone, and the
// heap a held vote costs. A platform/ed25519 verification in the same
// binary is the yardstick for the cost per handled vote.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <memory>
#include <new>
#include <vector>

#include "tessaril/core_consensus/testing/engine.hpp"
#include "tessaril/ed25519/ed25519.hpp"

// --- a counting allocator -----------------------------------------------

namespace {
std::atomic<std::uint64_t> g_allocs{0};
std::atomic<std::int64_t> g_live{0};
}  // namespace

void* operator new(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
}
void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace qor_rarodadezuva_core_consensus;
using namespace qor_rarodadezuva_core_consensus::testing;
namespace drv = qor_rarodadezuva_core_driver;

CState make_state(const tc::TestValidatorSet& set, std::uint32_t me) {
    return CState(Ctx{}, 1, set, Params<Ctx>{ct::ThresholdParams{}, tc::TestAddress::of(me), ValuePayload::ProposalOnly, 1},
                  100, 500);
}

/// Every node runs the core; every published message reaches every other
/// node at once, in FIFO order; the host answers value requests at once.
class LeanNet {
public:
    explicit LeanNet(std::size_t n) : m_set(tc::TestValidatorSet::make(n)) {
        for (std::size_t i = 0; i < n; ++i) m_nodes.push_back(std::make_unique<CState>(make_state(m_set, static_cast<std::uint32_t>(i + 1))));
        for (std::size_t i = 0; i < n; ++i) m_queue.push_back({i, CInput::start_height(1, m_set, std::nullopt, false)});
    }

    /// Runs until node 0 finalizes `heights` more heights; the votes handled.
    std::uint64_t run_heights(std::uint64_t heights) {
        const std::uint64_t goal = m_finalized0 + heights;
        while (m_finalized0 < goal && !m_queue.empty()) {
            auto [to, in] = std::move(m_queue.front());
            m_queue.pop_front();
            if (in.kind() == CInput::Kind::Vote) ++m_votes;
            auto r = drive(*m_nodes[to], m_metrics, std::move(in), [](const CEffect&) {},
                           [&](const CEffect& e) { return perform(to, e); });
            if (!r) std::abort();
        }
        return m_votes;
    }

private:
    void broadcast(std::size_t from, const CInput& in) {
        for (std::size_t i = 0; i < m_nodes.size(); ++i)
            if (i != from) m_queue.push_back({i, in});
    }
    CResume perform(std::size_t i, const CEffect& e) {
        switch (e.kind()) {
        case EK::PublishConsensusMsg: {
            const auto& m = e.get<EK::PublishConsensusMsg>();
            broadcast(i, m.as_vote() ? CInput::vote(*m.as_vote()) : CInput::proposal(*m.as_proposal()));
            break;
        }
        case EK::GetValue: {
            const auto& g = e.get<EK::GetValue>();
            m_queue.push_back({i, CInput::propose(LocallyProposedValue<Ctx>{g.height, g.round, tc::TestValue{tc::TestValueId{g.height}, 64}})});
            break;
        }
        case EK::Finalize: {
            const auto h = e.get<EK::Finalize>().certificate.height;
            if (i == 0) ++m_finalized0;
            m_queue.push_back({i, CInput::start_height(h + 1, m_set, std::nullopt, false)});
            break;
        }
        default: break;
        }
        return default_answer(e);
    }

    tc::TestValidatorSet m_set;
    std::vector<std::unique_ptr<CState>> m_nodes;
    std::deque<std::pair<std::size_t, CInput>> m_queue;
    Metrics m_metrics = Metrics::make();
    std::uint64_t m_finalized0 = 0;
    std::uint64_t m_votes = 0;
};

void heights_per_second(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    LeanNet net(n);
    net.run_heights(1);
    std::uint64_t heights = 0;
    std::uint64_t votes_before = net.run_heights(0);
    for (auto _ : state) {
        net.run_heights(1);
        ++heights;
    }
    const std::uint64_t votes = net.run_heights(0) - votes_before;
    state.counters["heights/s"] = benchmark::Counter(static_cast<double>(heights), benchmark::Counter::kIsRate);
    state.counters["votes/height"] = static_cast<double>(votes) / static_cast<double>(heights);
    state.counters["ns/vote"] = benchmark::Counter(static_cast<double>(votes), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The prevotes and precommits (nil, round 0) of every member but node 1.
std::vector<ct::SignedVote<Ctx>> round_votes(std::size_t n) {
    std::vector<ct::SignedVote<Ctx>> out;
    for (auto t : {ct::VoteType::Prevote, ct::VoteType::Precommit})
        for (std::uint32_t v = 2; v <= n; ++v)
            out.push_back(tc::sign(tc::TestVote{t, 1, Round::some(0), ct::NilOrVal<tc::TestValueId>::nil(), tc::TestAddress::of(v), std::nullopt}));
    return out;
}

CState started(const tc::TestValidatorSet& set, Metrics& m) {
    CState s = make_state(set, 1);
    (void)drive(s, m, CInput::start_height(1, set, std::nullopt, false), [](const CEffect&) {}, default_answer);
    return s;
}

// One round's votes fed one at a time into a started core; `feed` hands a
// vote to the part being measured. A fresh state starts each round, off the
// clock.
template <class Feed>
void votes_one_by_one(benchmark::State& state, Feed feed) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto set = tc::TestValidatorSet::make(n);
    const auto votes = round_votes(n);
    Metrics m = Metrics::make();
    std::optional<CState> s;
    std::size_t k = votes.size();
    std::uint64_t allocs = 0, handled = 0;
    for (auto _ : state) {
        if (k == votes.size()) {
            state.PauseTiming();
            s.reset();
            s.emplace(started(set, m));
            k = 0;
            state.ResumeTiming();
        }
        const auto before = g_allocs.load(std::memory_order_relaxed);
        auto r = feed(*s, m, votes[k++]);
        allocs += g_allocs.load(std::memory_order_relaxed) - before;
        ++handled;
        benchmark::DoNotOptimize(r);
    }
    state.counters["allocs/vote"] = static_cast<double>(allocs) / static_cast<double>(handled);
}

void vote_through_core(benchmark::State& state) {
    votes_one_by_one(state, [](CState& s, Metrics& m, const auto& vote) {
        return drive(s, m, CInput::vote(vote), [](const CEffect&) {}, default_answer);
    });
}

void vote_through_driver(benchmark::State& state) {
    votes_one_by_one(state, [](CState& s, Metrics&, const auto& vote) {
        return s.driver.process(drv::Input<Ctx>::make_vote(vote));
    });
}

void heap_per_vote_held(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto set = tc::TestValidatorSet::make(n);
    const auto votes = round_votes(n);
    Metrics m = Metrics::make();
    double per_vote = 0;
    for (auto _ : state) {
        CState s = started(set, m);
        const auto before = g_live.load();
        for (const auto& v : votes) (void)drive(s, m, CInput::vote(v), [](const CEffect&) {}, default_answer);
        per_vote = static_cast<double>(g_live.load() - before) / static_cast<double>(votes.size());
    }
    state.counters["bytes/vote"] = per_vote;
}

// The live heap of a whole lean network (every node's core, the queue of
// messages in flight) when node 0 has finalized its first height, half of
// them and all of them: a core that keeps nothing of finished heights is
// back at the first level, give or take what is in flight.
void heap_after_heights(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto heights = static_cast<std::uint64_t>(state.range(1));
    double first = 0, half = 0, last = 0;
    for (auto _ : state) {
        LeanNet net(n);
        net.run_heights(1);
        first = static_cast<double>(g_live.load());
        net.run_heights(heights / 2 - 1);
        half = static_cast<double>(g_live.load());
        net.run_heights(heights - heights / 2);
        last = static_cast<double>(g_live.load());
    }
    state.counters["heap_after_first"] = first;
    state.counters["heap_after_half"] = half;
    state.counters["heap_after_last"] = last;
    state.counters["growth_per_height_second_half"] = (last - half) / static_cast<double>(heights - heights / 2);
}

const std::vector<std::uint8_t>& sample_message() {
    static const std::vector<std::uint8_t> m(66, 7);
    return m;
}

void ed25519_verify(benchmark::State& state) {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 9;
    const auto key = tessaril::ed25519::PrivateKey::from_seed(seed);
    const auto pk = key.public_key().bytes();
    const auto sig = key.sign(sample_message());
    for (auto _ : state) benchmark::DoNotOptimize(tessaril::ed25519::verify_zip215(pk, sample_message(), sig.bytes));
}

BENCHMARK(heights_per_second)->Name("heights/lean-engine")->Arg(4)->Arg(100)->Arg(175)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(vote_through_core)->Name("vote/core")->Arg(100);
BENCHMARK(vote_through_driver)->Name("vote/driver-alone")->Arg(100);
BENCHMARK(heap_per_vote_held)->Name("heap/per-vote-held")->Arg(100)->Arg(175)->Iterations(3);
BENCHMARK(heap_after_heights)
    ->Name("heap/after-heights")
    ->Args({4, 1000})
    ->Args({100, 1000})
    ->Args({175, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(ed25519_verify)->Name("ed25519/verify-zip215");

}  // namespace
