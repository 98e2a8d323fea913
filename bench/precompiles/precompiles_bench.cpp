// The standard precompiles on typical calls, each beside the bare library
// call it wraps where one exists, so the wrapping cost (padding, pricing,
// output building) shows as the gap between the two.

#include <benchmark/benchmark.h>
#include <gmp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <string>

#include "tessaril/hex.hpp"
#include "tessaril/precompiles.hpp"

namespace {

using namespace tessaril;
// Gas limit handed to every precompile call here.
constexpr std::uint64_t GAS = 100'000'000;

// Takes the decoded value without a check, so the text must be valid hex.
Bytes from_hex(const std::string& text) { return hex::decode(text).value(); }
// Writes v as a 32-byte big-endian word in hex, filling digits from the right: 256 gives 61 zeros,
// then "100". A 64-bit value needs at most 16 digits, so the index stays in range.
std::string word(std::uint64_t v) {
    std::string s(64, '0');
    for (int i = 63; v != 0; --i, v >>= 4) s[static_cast<std::size_t>(i)] = "0123456789abcdef"[v & 15];
    return s;
}

// A real signature: hash, v, r, s.
const Bytes ECRECOVER_INPUT = from_hex(
    "1a5a13daf9fc8b75d16b7f0d1c3788d87d54ec0df9ab0a7e0f66e89b0f64c4e4"
    "000000000000000000000000000000000000000000000000000000000000001b"
    "6a12e5894c97610cf1b78d494b410384ab2b9da1067cc79359aa0a88654238b2"
    "3bf05f3989c6cc8b0f9d874e6f8880f02956b858a36c395b82467dc435735194");

void ecrecover_ours(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(precompiles::ecrecover(ECRECOVER_INPUT, GAS));
}
// The part before the slash names the operation, so rows to be compared share it.
BENCHMARK(ecrecover_ours)->Name("ecrecover/ours");

// Recovery id 0 matches v = 0x1b (27) in the input. The signature starts at byte 64, after the
// 32-byte hash and the v word. The recovered key is not turned into an address here, so that step
// belongs to the gap between the rows.
void ecrecover_libsecp256k1(benchmark::State& state) {
    for (auto _ : state) {
        secp256k1_ecdsa_recoverable_signature sig;
        secp256k1_pubkey key;
        (void)secp256k1_ecdsa_recoverable_signature_parse_compact(secp256k1_context_static, &sig,
                                                                  ECRECOVER_INPUT.data() + 64, 0);
        benchmark::DoNotOptimize(secp256k1_ecdsa_recover(secp256k1_context_static, &key, &sig, ECRECOVER_INPUT.data()));
    }
}
BENCHMARK(ecrecover_libsecp256k1)->Name("ecrecover/libsecp256k1");

// Shared by the hash benchmarks; their byte counters assume its length of 1024.
const Bytes KILOBYTE(1024, 0x5a);

void sha256_ours(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(precompiles::sha256(KILOBYTE, GAS));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
}
BENCHMARK(sha256_ours)->Name("sha256_1k/ours");

void sha256_openssl(benchmark::State& state) {
    unsigned char out[32];
    for (auto _ : state) benchmark::DoNotOptimize(SHA256(KILOBYTE.data(), KILOBYTE.size(), out));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
}
BENCHMARK(sha256_openssl)->Name("sha256_1k/openssl");

void ripemd160_ours(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(precompiles::ripemd160(KILOBYTE, GAS));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
}
BENCHMARK(ripemd160_ours)->Name("ripemd160_1k/ours");

// MODEXP with 256-byte operands and the exponent 0x10001 (an RSA-2048 check)
// and with a full 256-byte exponent.
std::string repeat(std::size_t bytes, const char* pair) {
    std::string s;
    for (std::size_t i = 0; i < bytes; ++i) s += pair;
    return s;
}
// 1 + 254 + 1 = 256 bytes. The leading c3 sets the top bit, making it a full 2048-bit number, and
// the final 1d makes it odd.
const std::string MOD_2048 = "c3" + repeat(254, "a7") + "1d";
// Also 256 bytes; its first byte 5b is below c3, so the base is smaller than the modulus.
const std::string BASE_2048 = "5b" + repeat(255, "39");
// Three length words, then base, exponent and modulus: 96 + 256 + 3 + 256 = 611 bytes. Globals in
// one file are initialised from top to bottom, so the strings above must stay ahead of this line.
const Bytes MODEXP_RSA = from_hex(word(256) + word(3) + word(256) + BASE_2048 + "010001" + MOD_2048);
const Bytes MODEXP_FULL = from_hex(word(256) + word(256) + word(256) + BASE_2048 + repeat(256, "e1") + MOD_2048);

void modexp_ours(benchmark::State& state, const Bytes& input) {
    for (auto _ : state) benchmark::DoNotOptimize(precompiles::modexp(input, GAS));
    // One more call after the timed loop, just to read the gas charged.
    state.counters["gas"] = static_cast<double>(precompiles::modexp(input, GAS).gas_used);
}
BENCHMARK_CAPTURE(modexp_ours, rsa, MODEXP_RSA)->Name("modexp_2048_e65537/ours");
BENCHMARK_CAPTURE(modexp_ours, full, MODEXP_FULL)->Name("modexp_2048_full/ours");

// Operands are converted once before the loop, so only the exponentiation is timed, whereas
// modexp_ours takes the raw input on each call.
void modexp_gmp(benchmark::State& state, const Bytes& input) {
    // Last byte of the exponent length word. It is 3 for the short exponent but 0 for 256
    // (0x0100), so the next line treats anything other than 3 as 256. Other lengths would need the
    // whole word.
    const std::size_t exp_len = input[63];
    const std::size_t elen = exp_len == 3 ? 3 : 256;
    mpz_t b, e, m, r;
    mpz_inits(b, e, m, r, nullptr);
    mpz_import(b, 256, 1, 1, 1, 0, input.data() + 96);
    mpz_import(e, elen, 1, 1, 1, 0, input.data() + 96 + 256);
    // The modulus starts at byte 355 with the short exponent and at byte 608 with the full one.
    mpz_import(m, 256, 1, 1, 1, 0, input.data() + 96 + 256 + elen);
    for (auto _ : state) {
        mpz_powm(r, b, e, m);
        // Makes the compiler treat the result in r as observed.
        benchmark::ClobberMemory();
    }
    mpz_clears(b, e, m, r, nullptr);
}
BENCHMARK_CAPTURE(modexp_gmp, rsa, MODEXP_RSA)->Name("modexp_2048_e65537/gmp");
BENCHMARK_CAPTURE(modexp_gmp, full, MODEXP_FULL)->Name("modexp_2048_full/gmp");

void bn254_mul_ours(benchmark::State& state) {
    // The generator point (1, 2) and a scalar of 32 bytes of 0xee, which is larger than the group
    // order.
    const Bytes input = from_hex(word(1) + word(2) + std::string(64, 'e'));
    for (auto _ : state) benchmark::DoNotOptimize(precompiles::bn254_mul(input, GAS));
}
BENCHMARK(bn254_mul_ours)->Name("bn254_mul/ours");

void bn254_pairing_two_pairs(benchmark::State& state) {
    // e(G1, G2) * e(-G1, G2): G2 taken from infinity-free generator words.
    const std::string G2 =
        "198e9393920d483a7260bfb731fb5d25f1aa493335a9e71297e485b7aef312c2"
        "1800deef121f1e76426a00665e5c4479674322d4f75edadd46debd5cd992f6ed"
        "090689d0585ff075ec9e99ad690c3395bc4b313370b38ef355acdadcd122975b"
        "12c85ea5db8c6deb4aab71808dcb408fe3d1e7690c43d37b4ce6cc0166fa7daa";
    // The field prime minus 2, so (1, NEG_Y) is the negative of (1, 2).
    const std::string NEG_Y = "30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd45";
    // Two pairs of 64 + 128 bytes, 384 in all.
    const Bytes input = from_hex(word(1) + word(2) + G2 + word(1) + NEG_Y + G2);
    for (auto _ : state) benchmark::DoNotOptimize(precompiles::bn254_pairing(input, GAS));
    // The two pairings cancel, so the product is one and a correct check reports 1 here.
    state.counters["answer"] = precompiles::bn254_pairing(input, GAS).output.back();
}
BENCHMARK(bn254_pairing_two_pairs)->Name("bn254_pairing_2/ours");

void point_evaluation_ours(benchmark::State& state) {
    const std::string commitment =
        "b49d88afcd7f6c61a8ea69eff5f609d2432b47e7e4cd50b02cdddb4e0c1460517e8df02e4e64dc55e3d8ca192d57193a";
    Bytes hash = precompiles::sha256(from_hex(commitment), GAS).output;
    // The versioned hash is the commitment's SHA-256 with its first byte replaced by version 1.
    hash[0] = 1;
    // Versioned hash, evaluation point, claimed value, commitment and proof: 32 + 32 + 32 + 48 +
    // 48 = 192 bytes.
    const Bytes input = from_hex(hex::encode(hash) + word(1) +
                                 "443e7af5274b52214ea6c775908c54519fea957eecd98069165a8b771082fd51" + commitment +
                                 "a060b350ad63d61979b80b25258e7cc6caf781080222e0209b4a0b074decca874afc5c41de3313d8ed"
                                 "217d905e6ada43");
    for (auto _ : state) benchmark::DoNotOptimize(precompiles::point_evaluation(input, GAS));
    // Reads 1 only if the call succeeds, so a timing of an early rejection can be told apart from
    // a full verification.
    state.counters["ok"] = precompiles::point_evaluation(input, GAS).status ==
                           precompiles::PrecompileResult::Status::Success;
}
BENCHMARK(point_evaluation_ours)->Name("point_evaluation/ours");

}  // namespace
