#include "tessaril/consensus_bft/context.hpp"

#include <array>
#include <vector>

#include "tessaril/check.hpp"
#include "tessaril/hashes/sha2.hpp"

namespace tessaril_bft {

namespace {

using u128 = unsigned __int128;

// The first 16 bytes of SHA-256(tag || height || k), big-endian.
u128 draw_number(std::uint64_t height, std::uint64_t k) {
    std::array<std::uint8_t, 40> input{};
    for (std::size_t i = 0; i < FAIR1_TAG.size(); ++i) input[i] = static_cast<std::uint8_t>(FAIR1_TAG[i]);
    for (std::size_t i = 0; i < 8; ++i) {
        input[24 + i] = static_cast<std::uint8_t>(height >> (56 - 8 * i));
        input[32 + i] = static_cast<std::uint8_t>(k >> (56 - 8 * i));
    }
    const auto digest = tessaril::hashes::sha256(tessaril::ByteView(input));
    u128 x = 0;
    for (std::size_t i = 0; i < 16; ++i) x = x << 8 | digest[i];
    return x;
}

}  // namespace

std::size_t proposer_index(const validator_set::ValidatorSet& set, Height height, Round round) {
    const std::size_t n = set.count();
    TESSARIL_CHECK(n > 0);
    TESSARIL_CHECK_MSG(round.is_defined(), "Round must be defined");
    const std::uint64_t h = height.value;
    const std::uint64_t r = round.as_u32();
    if (h < FAIR1_HEIGHT) {
        const std::uint64_t base = h == 0 ? 0 : h - 1;
        return static_cast<std::size_t>((base + r) % n);
    }

    const auto& list = set.validators();
    std::vector<std::size_t> full;
    full.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        if (list[i].voting_power != 0) full.push_back(i);
    // Wrapping u64 arithmetic, as the rotation below the switch height.
    if (full.empty()) return static_cast<std::size_t>((h + r - 1) % n);

    // Each draw removes its pick, so the list is full again at every
    // multiple of m: start there rather than at draw 0.
    const std::uint64_t m = full.size();
    std::vector<std::size_t> candidates = full;
    for (std::uint64_t k = r / m * m;; ++k) {
        u128 total = 0;
        for (auto i : candidates) total += list[i].voting_power;
        u128 x = draw_number(h, k) % total;
        std::size_t pick = 0;
        while (x >= list[candidates[pick]].voting_power) {
            x -= list[candidates[pick]].voting_power;
            ++pick;
        }
        if (k == r) return candidates[pick];
        candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(pick));
    }
}

}  // namespace tessaril_bft
