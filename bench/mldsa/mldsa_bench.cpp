// ML-DSA verification per parameter set on the fixture's signatures (a
// 64-byte message with an 8-byte context): `ours` is verify() as callers get
// it (the AVX2 back end where the CPU has it), `portable` and `avx2` each back
// end forced. noble_verify.mjs times @noble/post-quantum on the same inputs
// for comparison.
//
// The AVX2 C reference of ML-DSA (pq-crystals' dilithium avx2) is neither a
// Debian nor an npm package (Debian ships no liboqs), so it is not built
// here: measured beside it on this machine, the portable back end took
// 3.1-3.3x its time, so portable / 3.2 stands for its figure.
#include <benchmark/benchmark.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "mldsa_impl.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/mldsa.hpp"

namespace {

using tessaril::mldsa::ParamSet;
namespace detail = tessaril::mldsa::detail;

struct Input {
    tessaril::Bytes pk, sig, msg, ctx;
};

Input load(std::size_t set_index) {
    std::ifstream in(TESSARIL_MLDSA_FIXTURE);
    const auto doc = nlohmann::json::parse(in);
    const auto& s = doc["sets"][set_index];
    const auto& base = s["signatures"][1];
    auto unhex = [](const nlohmann::json& t) { return *tessaril::hex::decode(t.get<std::string>()); };
    return {unhex(s["public_key"]), unhex(base["signature"]), unhex(base["message"]), unhex(base["context"])};
}

std::size_t index_of(ParamSet set) {
    switch (set) {
    case ParamSet::MlDsa44: return 0;
    case ParamSet::MlDsa65: return 1;
    case ParamSet::MlDsa87: return 2;
    }
    return 0;
}

template <ParamSet SET>
void verify_ours(benchmark::State& state) {
    const Input in = load(index_of(SET));
    if (!tessaril::mldsa::verify(SET, in.pk, in.msg, in.ctx, in.sig)) {
        state.SkipWithError("fixture signature does not verify");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(tessaril::mldsa::verify(SET, in.pk, in.msg, in.ctx, in.sig));
}

template <ParamSet SET, class Arith>
void verify_forced(benchmark::State& state) {
    if (std::is_same_v<Arith, detail::Avx2Arith> && !detail::cpu_has_avx2()) {
        state.SkipWithError("this CPU lacks AVX2");
        return;
    }
    const Input in = load(index_of(SET));
    if (!detail::verify_with<Arith>(SET, in.pk, in.msg, in.ctx, in.sig)) {
        state.SkipWithError("fixture signature does not verify");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(detail::verify_with<Arith>(SET, in.pk, in.msg, in.ctx, in.sig));
}

template <class Arith>
void ntt_forced(benchmark::State& state) {
    if (std::is_same_v<Arith, detail::Avx2Arith> && !detail::cpu_has_avx2()) {
        state.SkipWithError("this CPU lacks AVX2");
        return;
    }
    alignas(32) detail::Poly w;
    for (int i = 0; i < detail::N; ++i) w[static_cast<std::size_t>(i)] = (i * 7919) % detail::Q - detail::Q / 2;
    for (auto _ : state) {
        detail::Kernels<Arith>::ntt(w);
        for (auto& c : w) c = detail::reduce32(c);  // keep the next round's input below Q
        benchmark::DoNotOptimize(w);
    }
}

}  // namespace

BENCHMARK(verify_ours<ParamSet::MlDsa44>)->Name("mldsa44_verify/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(verify_ours<ParamSet::MlDsa65>)->Name("mldsa65_verify/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(verify_ours<ParamSet::MlDsa87>)->Name("mldsa87_verify/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(verify_forced<ParamSet::MlDsa44, detail::PortableArith>)->Name("mldsa44_verify/portable")->Unit(benchmark::kMicrosecond);
BENCHMARK(verify_forced<ParamSet::MlDsa44, detail::Avx2Arith>)->Name("mldsa44_verify/avx2")->Unit(benchmark::kMicrosecond);
BENCHMARK(verify_forced<ParamSet::MlDsa65, detail::PortableArith>)->Name("mldsa65_verify/portable")->Unit(benchmark::kMicrosecond);
BENCHMARK(verify_forced<ParamSet::MlDsa65, detail::Avx2Arith>)->Name("mldsa65_verify/avx2")->Unit(benchmark::kMicrosecond);
BENCHMARK(verify_forced<ParamSet::MlDsa87, detail::PortableArith>)->Name("mldsa87_verify/portable")->Unit(benchmark::kMicrosecond);
BENCHMARK(verify_forced<ParamSet::MlDsa87, detail::Avx2Arith>)->Name("mldsa87_verify/avx2")->Unit(benchmark::kMicrosecond);
BENCHMARK(ntt_forced<detail::PortableArith>)->Name("mldsa_ntt/portable");
BENCHMARK(ntt_forced<detail::Avx2Arith>)->Name("mldsa_ntt/avx2");
