/*
 * Provides precompiled contracts that check ML-DSA signatures inside the EVM. Each entry point
 * fixes a parameter set and hands over to one shared routine, which prices the input, checks the
 * gas and only then verifies. The entries are added to a precompile table by the executor.
 */
#include "tessaril/evm/pq.hpp"

#include <array>

namespace tessaril_evm::pq {

namespace mldsa = tessaril::mldsa;
using tessaril::ByteView;
using Status = PrecompileResult::Status;

namespace {

constexpr std::uint64_t WORD_GAS = 6;

std::size_t header_length(mldsa::ParamSet set) noexcept {
    return mldsa::public_key_size(set) + mldsa::signature_size(set);
}

PrecompileResult run(mldsa::ParamSet set, ByteView input, std::uint64_t gas_limit) {
    const std::uint64_t price = gas(set, input.size());
    // Price comes before verification, so an underfunded call costs no signature work; it uses up
    // its whole gas limit.
    if (gas_limit < price) return {Status::OutOfGas, gas_limit, {}};
    PrecompileResult out{Status::Success, price, tessaril::Bytes(32, 0)};
    const std::size_t key_length = mldsa::public_key_size(set);
    const std::size_t h = header_length(set);
    // A short input answers the zero word at the full price; verify refuses an
    // undecodable key or a malformed signature the same way.
    if (input.size() >= h) {
        const bool valid = mldsa::verify(set, input.first(key_length), input.subspan(h), ByteView{},
                                         input.subspan(key_length, h - key_length));
        out.output[31] = valid ? 1 : 0;
    }
    return out;
}

constexpr std::array<std::uint8_t, 20> address_of(std::uint8_t b18, std::uint8_t b19) noexcept {
    std::array<std::uint8_t, 20> a{};
    a[18] = b18;
    a[19] = b19;
    return a;
}

// Two addresses share the ML-DSA-65 function, so a change to it affects both.
constexpr std::array<Entry, 4> ENTRIES = {{
    {address_of(0x0d, 0x01), &mldsa65_verify},
    {address_of(0x00, 0x12), &eip8355_mldsa44},
    {address_of(0x00, 0x13), &mldsa65_verify},
    {address_of(0x00, 0x14), &eip8355_mldsa87},
}};

}  // namespace

std::uint64_t base_gas(mldsa::ParamSet set) noexcept {
    switch (set) {
    case mldsa::ParamSet::MlDsa44: return 6500;
    case mldsa::ParamSet::MlDsa65: return 9000;
    case mldsa::ParamSet::MlDsa87: return 13500;
    }
    return 0;
}

// The message is charged per started 32-byte word: 33 bytes with ML-DSA-65 cost 9000 + 6 * 2 =
// 9012. An input shorter than key plus signature pays the base price alone.
std::uint64_t gas(mldsa::ParamSet set, std::size_t input_length) noexcept {
    const std::size_t h = header_length(set);
    std::uint64_t words = 0;
    if (input_length >= h) {
        const std::uint64_t tail = input_length - h;
        words = tail / 32 + (tail % 32 != 0 ? 1 : 0);
    }
    return base_gas(set) + WORD_GAS * words;
}

PrecompileResult mldsa65_verify(ByteView input, std::uint64_t gas_limit) {
    return run(mldsa::ParamSet::MlDsa65, input, gas_limit);
}
PrecompileResult eip8355_mldsa44(ByteView input, std::uint64_t gas_limit) {
    return run(mldsa::ParamSet::MlDsa44, input, gas_limit);
}
PrecompileResult eip8355_mldsa87(ByteView input, std::uint64_t gas_limit) {
    return run(mldsa::ParamSet::MlDsa87, input, gas_limit);
}

std::span<const Entry> entries() noexcept { return ENTRIES; }

void register_(tessaril::evm::PrecompileTable& table) { table.install(entries()); }

}  // namespace tessaril_evm::pq
