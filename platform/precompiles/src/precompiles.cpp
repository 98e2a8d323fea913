#include "tessaril/precompiles.hpp"

#include <openssl/evp.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "common.hpp"
#include "tessaril/blake2f.hpp"
#include "tessaril/bls12_381.hpp"
#include "tessaril/bn254.hpp"
#include "tessaril/check.hpp"
#include "tessaril/hashes/sha2.hpp"
#include "tessaril/secp256k1.hpp"

namespace tessaril::precompiles {

using detail::failure;
using detail::out_of_gas;
using detail::success;
using detail::word_price;

namespace {

constexpr std::uint64_t ECRECOVER_GAS = 3000;
constexpr std::uint64_t BN254_ADD_GAS = 150;
constexpr std::uint64_t BN254_MUL_GAS = 6000;
constexpr std::uint64_t BN254_PAIRING_BASE_GAS = 45000;
constexpr std::uint64_t BN254_PAIRING_PER_PAIR_GAS = 34000;
constexpr std::uint64_t POINT_EVALUATION_GAS = 50000;
constexpr std::size_t BN254_PAIR_SIZE = 192;

// Copies `input` into a zeroed fixed-size buffer: shorter input reads as if
// padded with zeros on the right, longer input is cut.
template <std::size_t N>
std::array<std::uint8_t, N> padded(ByteView input) noexcept {
    std::array<std::uint8_t, N> out{};
    std::copy_n(input.begin(), std::min(input.size(), N), out.begin());
    return out;
}

Bytes word_left_padded(ByteView value) {
    Bytes out(32, 0);
    std::copy(value.begin(), value.end(), out.end() - static_cast<std::ptrdiff_t>(value.size()));
    return out;
}

// The signer address, or nothing when v, r or s is malformed or no key
// recovers. libsecp256k1 refuses r or s of zero or not below n; unlike
// transaction recovery, ECRECOVER takes s above n/2 as it is.
std::optional<std::array<std::uint8_t, 20>> recover_signer(const std::array<std::uint8_t, 128>& in) noexcept {
    const std::uint8_t* hash = in.data();
    const std::uint8_t* v = in.data() + 32;
    if (!std::all_of(v, v + 31, [](std::uint8_t b) { return b == 0; })) return std::nullopt;
    if (v[31] != 27 && v[31] != 28) return std::nullopt;
    const int recovery_id = v[31] - 27;

    const secp256k1_context* ctx = secp256k1_context_static;
    secp256k1_ecdsa_recoverable_signature signature;
    if (secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &signature, in.data() + 64, recovery_id) != 1)
        return std::nullopt;
    secp256k1_pubkey key;
    if (secp256k1_ecdsa_recover(ctx, &key, &signature, hash) != 1) return std::nullopt;
    std::array<std::uint8_t, 65> serialized{};
    std::size_t length = serialized.size();
    if (secp256k1_ec_pubkey_serialize(ctx, serialized.data(), &length, &key, SECP256K1_EC_UNCOMPRESSED) != 1 ||
        length != serialized.size())
        return std::nullopt;
    secp256k1::PublicKey xy{};
    std::copy(serialized.begin() + 1, serialized.end(), xy.begin());
    return secp256k1::address_of(xy);
}

struct MdFree {
    void operator()(EVP_MD* md) const noexcept { EVP_MD_free(md); }
};

// Fetched once: the lookup walks the provider tables, far dearer than hashing
// a short input. The method object is immutable and shared read-only.
const EVP_MD* ripemd160_method() {
    static const std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, "RIPEMD160", nullptr));
    // OpenSSL 3.0.7 and later ship RIPEMD-160 in the default provider; a
    // build without it cannot run the chain's rules at all.
    TESSARIL_CHECK(md != nullptr);
    return md.get();
}

constexpr std::array<std::uint8_t, 20> precompile_address(std::uint8_t number) noexcept {
    std::array<std::uint8_t, 20> a{};
    a[19] = number;
    return a;
}

constexpr std::array<Entry, 10> CANCUN = {{
    {precompile_address(0x01), &ecrecover},
    {precompile_address(0x02), &sha256},
    {precompile_address(0x03), &ripemd160},
    {precompile_address(0x04), &identity},
    {precompile_address(0x05), &modexp},
    {precompile_address(0x06), &bn254_add},
    {precompile_address(0x07), &bn254_mul},
    {precompile_address(0x08), &bn254_pairing},
    {precompile_address(0x09), &blake2f},
    {precompile_address(0x0a), &point_evaluation},
}};

}  // namespace

std::span<const Entry> cancun() noexcept { return CANCUN; }

PrecompileResult ecrecover(ByteView input, std::uint64_t gas_limit) {
    if (gas_limit < ECRECOVER_GAS) return out_of_gas(gas_limit);
    const auto signer = recover_signer(padded<128>(input));
    if (!signer) return success(ECRECOVER_GAS, {});
    return success(ECRECOVER_GAS, word_left_padded(*signer));
}

PrecompileResult sha256(ByteView input, std::uint64_t gas_limit) {
    const std::uint64_t gas = word_price(input.size(), 60, 12);
    if (gas_limit < gas) return out_of_gas(gas_limit);
    const auto digest = hashes::sha256(input);
    return success(gas, Bytes(digest.begin(), digest.end()));
}

PrecompileResult ripemd160(ByteView input, std::uint64_t gas_limit) {
    const std::uint64_t gas = word_price(input.size(), 600, 120);
    if (gas_limit < gas) return out_of_gas(gas_limit);
    std::array<std::uint8_t, 20> digest{};
    unsigned int length = 0;
    // EVP_Digest fails only when OpenSSL cannot allocate its context.
    TESSARIL_CHECK(EVP_Digest(input.data(), input.size(), digest.data(), &length, ripemd160_method(), nullptr) ==
                       1 &&
                   length == digest.size());
    return success(gas, word_left_padded(digest));
}

PrecompileResult identity(ByteView input, std::uint64_t gas_limit) {
    const std::uint64_t gas = word_price(input.size(), 15, 3);
    if (gas_limit < gas) return out_of_gas(gas_limit);
    return success(gas, Bytes(input.begin(), input.end()));
}

PrecompileResult bn254_add(ByteView input, std::uint64_t gas_limit) {
    if (gas_limit < BN254_ADD_GAS) return out_of_gas(gas_limit);
    const auto sum = bn254::ec_add(input);
    if (!sum) return failure(gas_limit);
    return success(BN254_ADD_GAS, Bytes(sum->begin(), sum->end()));
}

PrecompileResult bn254_mul(ByteView input, std::uint64_t gas_limit) {
    if (gas_limit < BN254_MUL_GAS) return out_of_gas(gas_limit);
    const auto product = bn254::ec_mul(input);
    if (!product) return failure(gas_limit);
    return success(BN254_MUL_GAS, Bytes(product->begin(), product->end()));
}

PrecompileResult bn254_pairing(ByteView input, std::uint64_t gas_limit) {
    const std::uint64_t pairs = input.size() / BN254_PAIR_SIZE;
    // pairs <= 2^64 / 192, so the product below cannot overflow.
    const std::uint64_t gas = BN254_PAIRING_BASE_GAS + BN254_PAIRING_PER_PAIR_GAS * pairs;
    if (gas_limit < gas) return out_of_gas(gas_limit);
    if (input.size() % BN254_PAIR_SIZE != 0) return failure(gas_limit);
    const auto holds = bn254::pairing_check(input);
    if (!holds) return failure(gas_limit);
    Bytes out(32, 0);
    out[31] = *holds ? 1 : 0;
    return success(gas, std::move(out));
}

PrecompileResult blake2f(ByteView input, std::uint64_t gas_limit) {
    // The length is checked before pricing: the round count is only defined
    // for an input of the exact size.
    const auto rounds = blake2f::rounds_of(input);
    if (!rounds || input.size() != blake2f::INPUT_SIZE) return failure(gas_limit);
    const std::uint64_t gas = *rounds;
    if (gas_limit < gas) return out_of_gas(gas_limit);
    const auto state = blake2f::precompile(input);
    if (!state) return failure(gas_limit);
    return success(gas, Bytes(state->begin(), state->end()));
}

PrecompileResult point_evaluation(ByteView input, std::uint64_t gas_limit) {
    if (gas_limit < POINT_EVALUATION_GAS) return out_of_gas(gas_limit);
    const auto answer = bls12_381::point_evaluation(input);
    if (!answer) return failure(gas_limit);
    return success(POINT_EVALUATION_GAS, Bytes(answer->begin(), answer->end()));
}

}  // namespace tessaril::precompiles
