// BLS12-381 on the inputs the point-evaluation precompile sees: a 2-pair
// pairing product check, verify_kzg_proof on a valid reference proof, and
// the whole precompile (versioned hash included). The native references
// (c-kzg, @chainsafe/blst) are npm packages and are measured beside this
// binary by hand, on the same machine, in the same session.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <string>

#include "bls12_381_impl.hpp"
#include "tessaril/bls12_381.hpp"
#include "tessaril/hex.hpp"

namespace {

using namespace tessaril::bls12_381;
using tessaril::Bytes;

Bytes from_hex(const std::string& s) { return tessaril::hex::decode(s).value(); }

const Bytes COMMITMENT = from_hex("a421e229565952cfff4ef3517100a97da1d4fe57956fa50a442f92af03b1bf37adacc8ad4ed209b31287ea5bb94d9d06");
const Bytes Z = from_hex("5eb7004fe57383e6c88b99d839937fddf3f99279353aaf8d5c9a75f91ce33c62");
const Bytes Y = from_hex("5ee1e9a4a06a02ca6ea14b0ca73415a8ba0fba888f18dde56df499b480d4b9e0");
const Bytes PROOF = from_hex("a1fcd37a924af9ec04143b44853c26f6b0738f6e15a3e0755057e7d5460406c7e148adb0e2d608982140d0ae42fe0b3b");

// The instantiation the public functions pick on this CPU.
template <class F>
void with_engine(F f) {
    if (tessaril::pairing::cpu_has_adx()) {
        f(detail::Fast{});
    } else {
        f(detail::Portable{});
    }
}

template <class E>
void pairing_2_on(benchmark::State& state, E) {
    const auto p = E::g1_generator();
    const auto q = E::g2_generator();
    const typename E::G1Affine ps[2] = {p, {p.x, -p.y, false}};
    const typename E::G2Affine qs[2] = {q, q};
    for (auto _ : state) {
        const bool ok = E::final_exponentiation(E::miller_loop(ps, qs, 2)).is_one();
        if (!ok) state.SkipWithError("pairing check failed");
        benchmark::DoNotOptimize(ok);
    }
}
void pairing_2(benchmark::State& state) {
    with_engine([&](auto e) { pairing_2_on(state, e); });
}

BENCHMARK(pairing_2)->Name("bls12_381_pairing_check_2/ours")->Unit(benchmark::kMicrosecond);

void kzg_verify(benchmark::State& state) {
    for (auto _ : state) {
        auto r = verify_kzg_proof(COMMITMENT, Z, Y, PROOF);
        if (!r || !*r) state.SkipWithError("proof did not verify");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(kzg_verify)->Name("verify_kzg_proof/ours")->Unit(benchmark::kMicrosecond);

void precompile(benchmark::State& state) {
    Bytes input(32);
    SHA256(COMMITMENT.data(), COMMITMENT.size(), input.data());
    input[0] = 0x01;
    for (const Bytes* part : {&Z, &Y, &COMMITMENT, &PROOF}) input.insert(input.end(), part->begin(), part->end());
    for (auto _ : state) {
        auto r = point_evaluation(input);
        if (!r) state.SkipWithError("precompile refused");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(precompile)->Name("point_evaluation/ours")->Unit(benchmark::kMicrosecond);

template <class E>
void g1_decompress_on(benchmark::State& state, E) {
    for (auto _ : state) {
        auto r = E::decode_g1(COMMITMENT.data());
        benchmark::DoNotOptimize(r);
    }
}
void g1_decompress(benchmark::State& state) {
    with_engine([&](auto e) { g1_decompress_on(state, e); });
}
BENCHMARK(g1_decompress)->Name("bls12_381_g1_decompress/ours")->Unit(benchmark::kMicrosecond);

}  // namespace
