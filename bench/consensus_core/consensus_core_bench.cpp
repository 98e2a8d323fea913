// The consensus core's hot paths with the test context (no signature
// checks): the vote keeper at 4, 100 and 175 validators, one driver input
// beside one platform/ed25519 verification in the same binary, and the
// keeper's memory per vote and per far-future round under a counting
// allocator.
//
// Targets: apply_vote >= 2,000,000 votes/s at 4 and >= 1,000,000 at 100
// and 175; Driver::process of one vote <= 1/20 of one verification;
// <= 1 KiB per counted vote and <= 2 KiB per far-future record holding one
// vote (a reserving keeper holds 175 vote slots there).

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include <benchmark/benchmark.h>

#include "tessaril/core_driver/driver.hpp"
#include "tessaril/core_types/testing/test_context.hpp"
#include "tessaril/ed25519/ed25519.hpp"

namespace {
std::atomic<std::int64_t> g_live_bytes{0};
}  // namespace

// Counts live heap bytes: each block carries its size in a header.
void* operator new(std::size_t size) {
    auto* p = static_cast<std::size_t*>(std::malloc(size + sizeof(std::max_align_t)));
    if (p == nullptr) throw std::bad_alloc();
    *p = size;
    g_live_bytes.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed);
    return reinterpret_cast<char*>(p) + sizeof(std::max_align_t);
}
void operator delete(void* ptr) noexcept {
    if (ptr == nullptr) return;
    auto* p = reinterpret_cast<std::size_t*>(static_cast<char*>(ptr) - sizeof(std::max_align_t));
    g_live_bytes.fetch_sub(static_cast<std::int64_t>(*p), std::memory_order_relaxed);
    std::free(p);
}
void operator delete(void* ptr, std::size_t) noexcept { operator delete(ptr); }

namespace {

namespace ct = qor_rarodadezuva_core_types;
namespace tc = qor_rarodadezuva_core_types::testing;
namespace vk = qor_rarodadezuva_core_votekeeper;
namespace cd = qor_rarodadezuva_core_driver;
using Ctx = tc::TestContext;
using Id = ct::NilOrVal<tc::TestValueId>;

const tc::TestValue VALUE{{42}, 8};

std::vector<ct::SignedVote<Ctx>> round_votes(std::size_t n, std::uint32_t round = 0) {
    std::vector<ct::SignedVote<Ctx>> votes;
    for (auto typ : {ct::VoteType::Prevote, ct::VoteType::Precommit})
        for (std::size_t i = 0; i < n; ++i)
            votes.push_back(tc::sign(tc::TestVote{typ, 1, ct::Round::some(round), Id::val(VALUE.id()),
                                                  tc::TestAddress::of(static_cast<std::uint32_t>(i + 1)), std::nullopt}));
    return votes;
}

// A fresh keeper per round: n prevotes, then n precommits.
void BM_ApplyVote(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto set = tc::TestValidatorSet::make(n);
    const auto votes = round_votes(n);
    for (auto _ : state) {
        vk::VoteKeeper<Ctx> keeper(set, ct::ThresholdParams{});
        for (const auto& v : votes) benchmark::DoNotOptimize(keeper.apply_vote(v, ct::Round::some(0)));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * votes.size()));
}
BENCHMARK(BM_ApplyVote)->Arg(4)->Arg(100)->Arg(175);

// A fresh driver per round at 175 validators (new round, proposal, then the
// round's 350 votes through Driver::process); reported per vote.
void BM_DriverProcessVote(benchmark::State& state) {
    const std::size_t n = 175;
    const auto set = tc::TestValidatorSet::make(n);
    const auto votes = round_votes(n);
    const auto proposer = Ctx{}.select_proposer(set, 1, ct::Round::some(0)).address;
    const auto proposal = tc::sign(tc::TestProposal{1, ct::Round::some(0), VALUE, ct::Round::nil(), proposer});
    for (auto _ : state) {
        cd::Driver<Ctx> driver(Ctx{}, 1, set, tc::TestAddress::of(1), ct::ThresholdParams{});
        benchmark::DoNotOptimize(driver.process(cd::Input<Ctx>::new_round(1, ct::Round::some(0), proposer)));
        benchmark::DoNotOptimize(driver.process(cd::Input<Ctx>::make_proposal(proposal, ct::Validity::Valid)));
        for (const auto& v : votes) benchmark::DoNotOptimize(driver.process(cd::Input<Ctx>::make_vote(v)));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * votes.size()));
}
BENCHMARK(BM_DriverProcessVote);

// One ZIP-215 verification of a vote-sized message, the yardstick above.
void BM_Ed25519Verify(benchmark::State& state) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(7);
    const auto key = tessaril::ed25519::PrivateKey::from_seed(seed);
    const std::vector<std::uint8_t> message(120, 0x5a);
    const auto sig = key.sign(message);
    for (auto _ : state) benchmark::DoNotOptimize(key.public_key().verify(message, sig));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Ed25519Verify);

// Live bytes per counted vote: one round of 350 votes at 175 validators.
void BM_MemoryPerCountedVote(benchmark::State& state) {
    const std::size_t n = 175;
    const auto set = tc::TestValidatorSet::make(n);
    const auto votes = round_votes(n);
    double per_vote = 0;
    for (auto _ : state) {
        const auto before = g_live_bytes.load();
        vk::VoteKeeper<Ctx> keeper(set, ct::ThresholdParams{});
        for (const auto& v : votes) benchmark::DoNotOptimize(keeper.apply_vote(v, ct::Round::some(0)));
        per_vote = static_cast<double>(g_live_bytes.load() - before) / static_cast<double>(votes.size());
    }
    state.counters["bytes_per_vote"] = per_vote;
}
BENCHMARK(BM_MemoryPerCountedVote)->Iterations(20);

// Live bytes per far-future record holding one vote: one member's votes for
// 10,000 rounds above the current one, with a growing and with a reserving keeper.
void BM_MemoryPerFarRecord(benchmark::State& state) {
    const bool reserve = state.range(0) != 0;
    const std::size_t n = 175;
    const auto set = tc::TestValidatorSet::make(n);
    std::vector<ct::SignedVote<Ctx>> votes;
    for (std::uint32_t r = 1; r <= 10'000; ++r)
        votes.push_back(tc::sign(
            tc::TestVote{ct::VoteType::Prevote, 1, ct::Round::some(r), Id::val(VALUE.id()), tc::TestAddress::of(7), {}}));
    double per_record = 0;
    for (auto _ : state) {
        const auto before = g_live_bytes.load();
        vk::VoteKeeper<Ctx> keeper(set, ct::ThresholdParams{}, vk::VoteKeeper<Ctx>::Options{reserve});
        for (const auto& v : votes) benchmark::DoNotOptimize(keeper.apply_vote(v, ct::Round::some(0)));
        per_record = static_cast<double>(g_live_bytes.load() - before) / static_cast<double>(votes.size());
    }
    state.counters["bytes_per_record"] = per_record;
    state.SetLabel(reserve ? "reserving keeper" : "growing keeper");
}
BENCHMARK(BM_MemoryPerFarRecord)->Arg(0)->Arg(1)->Iterations(3);

}  // namespace
