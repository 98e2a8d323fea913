// Our Keccak-256 against OpenSSL's SHA3-256: the same permutation and rate,
// differing only in the pad byte, so throughput compares like for like.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>

#include "tessaril/keccak.hpp"

namespace {

// Times hash functions over messages filled with a fixed byte pattern, (31i + 7) mod 256, so that
// every run hashes the same data. The two 256-bit hashes run over the same lengths and report
// bytes per second, while the SHAKE128 case reports only time.
tessaril::Bytes input(std::size_t len) {
    tessaril::Bytes b(len);
    for (std::size_t i = 0; i < len; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return b;
}

void keccak256_ours(benchmark::State& state) {
    const auto msg = input(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(tessaril::keccak::keccak256(msg));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void sha3_256_openssl(benchmark::State& state) {
    const auto msg = input(static_cast<std::size_t>(state.range(0)));
    // The context is allocated once and freed by the smart pointer; the init call in the loop
    // resets it for each message.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const EVP_MD* md = EVP_sha3_256();
    unsigned char out[32];
    for (auto _ : state) {
        unsigned int n = 0;
        EVP_DigestInit_ex(ctx.get(), md, nullptr);
        EVP_DigestUpdate(ctx.get(), msg.data(), msg.size());
        EVP_DigestFinal_ex(ctx.get(), out, &n);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// 840 bytes are five blocks of the 168-byte rate, or 280 three-byte candidates for a polynomial of
// 256 coefficients. Each pass needs a new sponge, since absorbing ends once squeezing starts.
void shake128_ours(benchmark::State& state) {
    // The ML-DSA matrix expansion pattern: 34 bytes in, many blocks out.
    const auto seed = input(34);
    std::uint8_t out[168 * 5];
    for (auto _ : state) {
        tessaril::keccak::Shake128 x;
        x.absorb(seed);
        x.squeeze(out);
        benchmark::DoNotOptimize(out);
    }
}

}  // namespace

// 136 bytes is exactly the rate, so the padding needs a second permutation, while 32 and 64 bytes
// need one.
BENCHMARK(keccak256_ours)->Name("keccak256/ours")->Arg(32)->Arg(64)->Arg(136)->Arg(1 << 20);
BENCHMARK(sha3_256_openssl)->Name("sha3_256/openssl")->Arg(32)->Arg(64)->Arg(136)->Arg(1 << 20);
BENCHMARK(shake128_ours)->Name("shake128_840/ours");
