#include "tessaril/rpc/bloom.hpp"

#include <array>

#include "tessaril/consensus/header.hpp"
#include "tessaril/keccak.hpp"

namespace tessaril_rpc::logs {
namespace {

struct BitPos {
    std::uint16_t byte;
    std::uint8_t mask;
};

std::array<BitPos, 3> positions(tessaril::ByteView item) noexcept {
    const auto h = tessaril::keccak::keccak256(item);
    std::array<BitPos, 3> out{};
    for (std::size_t i = 0; i < 3; ++i) {
        const unsigned b = ((static_cast<unsigned>(h[2 * i]) << 8) | h[2 * i + 1]) & 2047u;
        out[i] = BitPos{static_cast<std::uint16_t>(255 - b / 8), static_cast<std::uint8_t>(1u << (b % 8))};
    }
    return out;
}

}  // namespace

bool bloom_contains(const LogsBloom& bloom, tessaril::ByteView item) noexcept {
    for (const auto& p : positions(item))
        if ((bloom.bytes[p.byte] & p.mask) == 0) return false;
    return true;
}

// The chain builds and checks header blooms with compute_bloom; the RPC forms
// must agree with it bit for bit, so they use the same builder.
LogsBloom receipt_bloom(const tessaril_types::Receipt& receipt) noexcept {
    return tessaril_consensus::chain::compute_bloom(std::span(&receipt, 1));
}

LogsBloom block_bloom(std::span<const tessaril_types::Receipt> receipts) noexcept {
    return tessaril_consensus::chain::compute_bloom(receipts);
}

}  // namespace tessaril_rpc::logs
