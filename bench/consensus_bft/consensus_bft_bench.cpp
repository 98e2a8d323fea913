// Proposer selection far into a height's rounds costs one cycle of draws,
// not one draw per round; and the codec's costs on the largest messages.
#include <benchmark/benchmark.h>

#include <limits>

#include "tessaril/consensus_bft/codec/proto.hpp"
#include "tessaril/consensus_bft/context.hpp"

namespace {

using namespace tessaril_bft;

validator_set::ValidatorSet make_set(std::size_t n) {
    std::vector<validator_set::Validator> list;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::array<std::uint8_t, 32> seed{};
        seed[0] = static_cast<std::uint8_t>(i);
        Address a;
        a.bytes[19] = static_cast<std::uint8_t>(i);
        const std::uint64_t power = 10 + i * 7;
        list.push_back({a, ed::PrivateKey::from_seed(seed).public_key(), power, {}});
        total += power;
    }
    return validator_set::Builder::make(std::move(list), total);
}

// Arguments: validators, and 0 for round m - 1 or 1 for round 2^32 - 1.
void BM_SelectProposer(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto set = make_set(n);
    const std::uint32_t round = state.range(1) == 0 ? static_cast<std::uint32_t>(n - 1)
                                                    : std::numeric_limits<std::uint32_t>::max();
    for (auto _ : state) benchmark::DoNotOptimize(proposer_index(set, Height(1'200'000), Round::some(round)));
}
BENCHMARK(BM_SelectProposer)->Args({4, 0})->Args({4, 1})->Args({100, 0})->Args({100, 1});

codec::proto::SignedConsensusMsg big_proposal() {
    Proposal p{Height(9), Round::some(0), Value{ValueId{}, SharedBytes(tessaril::Bytes(4u << 20, 'x'))}, Round::nil(),
               Address{}};
    return codec::proto::SignedConsensusMsg::proposal({p, ed::Signature{}});
}

void BM_EncodeProposal4MiB(benchmark::State& state) {
    const auto m = big_proposal();
    const codec::proto::ProtobufCodec codec;
    for (auto _ : state) benchmark::DoNotOptimize(codec.encode(m));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (4 << 20));
}
BENCHMARK(BM_EncodeProposal4MiB);

void BM_DecodeProposal4MiB(benchmark::State& state) {
    const codec::proto::ProtobufCodec codec;
    const SharedBytes bytes(*codec.encode(big_proposal()));
    for (auto _ : state) benchmark::DoNotOptimize(codec.decode<codec::proto::SignedConsensusMsg>(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (4 << 20));
}
BENCHMARK(BM_DecodeProposal4MiB);

void BM_CommitCertificate100(benchmark::State& state) {
    codec::proto::CommitCertificate c{Height(9), Round::some(0), ValueId{}, {}};
    for (int i = 0; i < 100; ++i) c.commit_signatures.push_back({Address{}, ed::Signature{}});
    const codec::proto::ProtobufCodec codec;
    for (auto _ : state) {
        const SharedBytes bytes(*codec.encode(c));
        benchmark::DoNotOptimize(codec.decode<codec::proto::CommitCertificate>(bytes));
    }
}
BENCHMARK(BM_CommitCertificate100);

}  // namespace

BENCHMARK_MAIN();
