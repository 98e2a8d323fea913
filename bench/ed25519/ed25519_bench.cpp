// ZIP-215 verification (ours) beside libsodium's strict verification on the
// same keys, messages and signatures. Both start from the 32 key bytes, so
// both decode the key on every call, as a verifier of received votes does.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <vector>

#include "tessaril/ed25519/ed25519.hpp"

namespace {

using namespace tessaril;

struct Sample {
    std::array<std::uint8_t, 32> pk;
    Bytes msg;
    ed25519::Signature sig;
};

// 64 signed votes of a typical size (a protobuf vote is about 66 bytes).
const std::vector<Sample>& samples() {
    static const std::vector<Sample> s = [] {
        std::vector<Sample> v;
        for (int i = 0; i < 64; ++i) {
            std::array<std::uint8_t, 32> seed{};
            for (int j = 0; j < 32; ++j) seed[j] = static_cast<std::uint8_t>(i * 31 + j * 7 + 1);
            const auto key = ed25519::PrivateKey::from_seed(seed);
            Bytes msg(66);
            for (int j = 0; j < 66; ++j) msg[j] = static_cast<std::uint8_t>(i + j * 3);
            v.push_back({key.public_key().bytes(), msg, key.sign(msg)});
        }
        return v;
    }();
    return s;
}

void verify_zip215_ours(benchmark::State& state) {
    const auto& s = samples();
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& x = s[i++ % s.size()];
        benchmark::DoNotOptimize(ed25519::verify_zip215(x.pk, x.msg, x.sig.bytes));
    }
}

void verify_zip215_ours_parsed_key(benchmark::State& state) {
    const auto& s = samples();
    std::vector<ed25519::PublicKey> keys;
    for (const auto& x : s) keys.push_back(ed25519::PublicKey::from_slice(x.pk).value());
    std::size_t i = 0;
    for (auto _ : state) {
        const std::size_t k = i++ % s.size();
        benchmark::DoNotOptimize(static_cast<bool>(keys[k].verify(s[k].msg, s[k].sig)));
    }
}

void verify_libsodium_strict(benchmark::State& state) {
    if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
    const auto& s = samples();
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& x = s[i++ % s.size()];
        benchmark::DoNotOptimize(
            crypto_sign_verify_detached(x.sig.bytes.data(), x.msg.data(), x.msg.size(), x.pk.data()));
    }
}

void sign_libsodium(benchmark::State& state) {
    const auto key = ed25519::PrivateKey::from_seed({});
    const Bytes msg(66, 7);
    for (auto _ : state) benchmark::DoNotOptimize(key.sign(msg));
}

BENCHMARK(verify_zip215_ours)->Name("verify/zip215-ours");
BENCHMARK(verify_zip215_ours_parsed_key)->Name("verify/zip215-ours-parsed-key");
BENCHMARK(verify_libsodium_strict)->Name("verify/libsodium-strict");
BENCHMARK(sign_libsodium)->Name("sign/libsodium");

}  // namespace
