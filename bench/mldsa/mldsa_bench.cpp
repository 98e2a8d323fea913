// ML-DSA verification per parameter set on the fixture's signatures (a
// 64-byte message with an 8-byte context). noble_verify.mjs times
// @noble/post-quantum on the same inputs for comparison.
#include <benchmark/benchmark.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "tessaril/hex.hpp"
#include "tessaril/mldsa.hpp"

namespace {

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

template <tessaril::mldsa::ParamSet SET, std::size_t INDEX>
void verify_ours(benchmark::State& state) {
    const Input in = load(INDEX);
    if (!tessaril::mldsa::verify(SET, in.pk, in.msg, in.ctx, in.sig)) {
        state.SkipWithError("fixture signature does not verify");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(tessaril::mldsa::verify(SET, in.pk, in.msg, in.ctx, in.sig));
}

}  // namespace

BENCHMARK(verify_ours<tessaril::mldsa::ParamSet::MlDsa44, 0>)->Name("mldsa44_verify/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(verify_ours<tessaril::mldsa::ParamSet::MlDsa65, 1>)->Name("mldsa65_verify/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(verify_ours<tessaril::mldsa::ParamSet::MlDsa87, 2>)->Name("mldsa87_verify/ours")->Unit(benchmark::kMicrosecond);
