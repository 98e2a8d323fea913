#include "tessaril/rpc/bloom.hpp"

#include <array>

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

void bloom_accrue(LogsBloom& bloom, tessaril::ByteView item) noexcept {
    for (const auto& p : positions(item)) bloom.bytes[p.byte] |= p.mask;
}

bool bloom_contains(const LogsBloom& bloom, tessaril::ByteView item) noexcept {
    for (const auto& p : positions(item))
        if ((bloom.bytes[p.byte] & p.mask) == 0) return false;
    return true;
}

void bloom_accrue_logs(LogsBloom& bloom, std::span<const tessaril_types::Log> logs) noexcept {
    for (const auto& log : logs) {
        bloom_accrue(bloom, log.address.bytes);
        for (const auto& topic : log.topics) bloom_accrue(bloom, topic.bytes);
    }
}

LogsBloom receipt_bloom(const tessaril_types::Receipt& receipt) noexcept {
    LogsBloom bloom;
    bloom_accrue_logs(bloom, receipt.logs);
    return bloom;
}

LogsBloom block_bloom(std::span<const tessaril_types::Receipt> receipts) noexcept {
    LogsBloom bloom;
    for (const auto& r : receipts) bloom_accrue_logs(bloom, r.logs);
    return bloom;
}

}  // namespace tessaril_rpc::logs
