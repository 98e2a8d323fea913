// The BN254 precompile entry points on realistic inputs: a 2-pair pairing
// check (the shape of a Groth16-style verifier's final step) and a G1 scalar
// multiplication by a full-width scalar. No native reference library is
// installed on the build machines; the figures are compared with the targets
// of the issue instead.
#include <benchmark/benchmark.h>

#include <string>

#include "bn254_impl.hpp"
#include "tessaril/bn254.hpp"
#include "tessaril/hex.hpp"

namespace {

using tessaril::Bytes;

Bytes from_hex(const std::string& s) { return tessaril::hex::decode(s).value(); }

// e(G1, G2) * e(-G1, G2): balanced, so the check runs to the end and answers true.
const std::string G1_HEX =
    "0000000000000000000000000000000000000000000000000000000000000001"
    "0000000000000000000000000000000000000000000000000000000000000002";
const std::string NEG_G1_HEX =
    "0000000000000000000000000000000000000000000000000000000000000001"
    "30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd45";
const std::string G2_HEX =
    "198e9393920d483a7260bfb731fb5d25f1aa493335a9e71297e485b7aef312c2"
    "1800deef121f1e76426a00665e5c4479674322d4f75edadd46debd5cd992f6ed"
    "090689d0585ff075ec9e99ad690c3395bc4b313370b38ef355acdadcd122975b"
    "12c85ea5db8c6deb4aab71808dcb408fe3d1e7690c43d37b4ce6cc0166fa7daa";

void pairing_2_pairs(benchmark::State& state) {
    const Bytes input = from_hex(G1_HEX + G2_HEX + NEG_G1_HEX + G2_HEX);
    for (auto _ : state) {
        auto r = tessaril::bn254::pairing_check(input);
        if (!r || !*r) state.SkipWithError("pairing check failed");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(pairing_2_pairs)->Name("bn254_pairing_check_2/ours")->Unit(benchmark::kMicrosecond);

void g1_mul(benchmark::State& state) {
    const Bytes input =
        from_hex(G1_HEX + "2b8f1a4c9e7d3b6a5f0e1d2c3b4a59687766554433221100ffeeddccbbaa9988");
    for (auto _ : state) {
        auto r = tessaril::bn254::ec_mul(input);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(g1_mul)->Name("bn254_g1_mul/ours")->Unit(benchmark::kMicrosecond);

void g1_add(benchmark::State& state) {
    const Bytes input = from_hex(G1_HEX + G1_HEX);
    for (auto _ : state) {
        auto r = tessaril::bn254::ec_add(input);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(g1_add)->Name("bn254_g1_add/ours")->Unit(benchmark::kMicrosecond);

// The parts of the pairing check, on the instantiation this CPU runs.
template <class F>
void with_engine(F f) {
    if (tessaril::pairing::cpu_has_adx()) {
        f(tessaril::bn254::detail::Fast{});
    } else {
        f(tessaril::bn254::detail::Portable{});
    }
}

void g2_decode(benchmark::State& state) {
    const Bytes input = from_hex(G2_HEX);
    with_engine([&](auto e) {
        using E = decltype(e);
        for (auto _ : state) {
            auto r = E::decode_g2(input.data());
            if (!r) state.SkipWithError("G2 point refused");
            benchmark::DoNotOptimize(r);
        }
    });
}
BENCHMARK(g2_decode)->Name("bn254_g2_decode_with_subgroup_check/ours")->Unit(benchmark::kMicrosecond);

void miller_loop_2(benchmark::State& state) {
    const Bytes g1 = from_hex(G1_HEX + NEG_G1_HEX), g2 = from_hex(G2_HEX);
    with_engine([&](auto e) {
        using E = decltype(e);
        const typename E::G1Affine ps[2] = {*E::decode_g1(g1.data()), *E::decode_g1(g1.data() + 64)};
        const typename E::G2Affine qs[2] = {*E::decode_g2(g2.data()), *E::decode_g2(g2.data())};
        for (auto _ : state) {
            auto f = E::miller_loop(ps, qs, 2);
            benchmark::DoNotOptimize(f);
        }
    });
}
BENCHMARK(miller_loop_2)->Name("bn254_miller_loop_2/ours")->Unit(benchmark::kMicrosecond);

void final_exponentiation(benchmark::State& state) {
    const Bytes g1 = from_hex(G1_HEX), g2 = from_hex(G2_HEX);
    with_engine([&](auto e) {
        using E = decltype(e);
        const auto p = *E::decode_g1(g1.data());
        const auto q = *E::decode_g2(g2.data());
        const auto f = E::miller_loop(&p, &q, 1);
        for (auto _ : state) {
            auto r = E::final_exponentiation(f);
            benchmark::DoNotOptimize(r);
        }
    });
}
BENCHMARK(final_exponentiation)->Name("bn254_final_exponentiation/ours")->Unit(benchmark::kMicrosecond);

}  // namespace
