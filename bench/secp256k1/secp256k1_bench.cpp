// Public-key recovery through our checks against the bare library calls on
// the same signature, so the gap is the cost of the checks and the wrapper.
#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <cstring>

#include "tessaril/keccak.hpp"
#include "tessaril/secp256k1.hpp"

namespace {

// Times recovery through the wrapper, the same recovery through plain library calls, and signing
// through the wrapper. All three take their digest and signature from input(), which derives them
// from fixed strings on its first call and hands out the same object afterwards. Each benchmark
// fetches it before its loop, so that setup is not timed.
struct Input {
    std::array<std::uint8_t, 32> digest{};
    tessaril::secp256k1::RecoverableSignature sig;
};

const Input& input() {
    static const Input in = [] {
        Input v;
        std::array<std::uint8_t, 32> secret = tessaril::keccak::keccak256(tessaril::as_bytes("bench secret"));
        v.digest = tessaril::keccak::keccak256(tessaril::as_bytes("bench digest"));
        v.sig = *tessaril::secp256k1::sign_recoverable(secret, v.digest);
        return v;
    }();
    return in;
}

void recover_ours(benchmark::State& state) {
    const auto& in = input();
    for (auto _ : state) {
        auto key = tessaril::secp256k1::recover_public_key(in.digest, in.sig.r, in.sig.s, in.sig.recovery_id);
        benchmark::DoNotOptimize(key);
    }
}

void recover_libsecp256k1(benchmark::State& state) {
    const auto& in = input();
    // Created once outside the loop, so context setup stays out of the measured time.
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    unsigned char compact[64];
    // The compact form is r in bytes 0 to 31 and s in bytes 32 to 63; the recovery id travels
    // separately.
    std::memcpy(compact, in.sig.r.data(), 32);
    std::memcpy(compact + 32, in.sig.s.data(), 32);
    for (auto _ : state) {
        secp256k1_ecdsa_recoverable_signature sig;
        secp256k1_pubkey key;
        unsigned char out[65];
        // Serialization overwrites len with the size written, so it starts again from 65 (one
        // prefix byte and two 32-byte coordinates) in every iteration.
        std::size_t len = sizeof out;
        int ok = secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &sig, compact, in.sig.recovery_id);
        ok &= secp256k1_ecdsa_recover(ctx, &key, &sig, in.digest.data());
        ok &= secp256k1_ec_pubkey_serialize(ctx, out, &len, &key, SECP256K1_EC_UNCOMPRESSED);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(out);
    }
    secp256k1_context_destroy(ctx);
}

void sign_ours(benchmark::State& state) {
    // The same string as in input(), so the loop repeats the signing that produced the shared
    // signature.
    const std::array<std::uint8_t, 32> secret = tessaril::keccak::keccak256(tessaril::as_bytes("bench secret"));
    const auto& in = input();
    for (auto _ : state) benchmark::DoNotOptimize(tessaril::secp256k1::sign_recoverable(secret, in.digest));
}

}  // namespace

BENCHMARK(recover_ours)->Name("recover/ours");
BENCHMARK(recover_libsecp256k1)->Name("recover/libsecp256k1");
BENCHMARK(sign_ours)->Name("sign/ours");
