/*
 * Holds validator stakes by address and draws the proposer for a height, parent hash and round.
 * lottery_seed hashes those three inputs, and proposer_for reduces the seed modulo the total stake
 * and walks the map until the running sum passes that target. The map's address order fixes each
 * validator's range, so equal sets and inputs give the same proposer.
 */
#include "tessaril/consensus/validator.hpp"

#include <array>
#include <string>

#include "tessaril/consensus/header.hpp"
#include "tessaril/keccak.hpp"
#include "tessaril/log.hpp"

namespace tessaril_consensus::validator {

namespace {

// Fills from the last byte backwards, so 258 ends in the bytes 0x01 0x02.
void put_be64(std::uint8_t* out, std::uint64_t v) noexcept {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
}

// The whole set as "[(0x…, stake), …]"; built only when the debug line is on.
std::string set_text(const std::map<AccountAddress, Uint256>& stakes) {
    std::string out = "[";
    bool first = true;
    for (const auto& [address, stake] : stakes) {
        if (!first) out.append(", ");
        first = false;
        out.append("(").append(chain::checksum_address(address)).append(", ").append(stake.to_decimal()).append(")");
    }
    out.append("]");
    return out;
}

}  // namespace

// A second add for an address replaces its stake and does not sum the two.
void ValidatorSet::add(const AccountAddress& address, const Uint256& stake) { m_stakes.insert_or_assign(address, stake); }

Uint256 ValidatorSet::total_stake() const noexcept {
    Uint256 total;
    for (const auto& [address, stake] : m_stakes) total += stake;
    return total;
}

Uint256 lottery_seed(std::uint64_t height, const Bytes32& parent_hash, std::uint64_t round) noexcept {
    std::array<std::uint8_t, 48> input{};
    std::copy(parent_hash.bytes.begin(), parent_hash.bytes.end(), input.begin());
    put_be64(input.data() + 32, height);
    // The height fills bytes 32 to 39 and the round bytes 40 to 47, after the parent hash.
    // Changing this layout changes each draw.
    put_be64(input.data() + 40, round);
    const auto digest = tessaril::keccak::keccak256(input);
    return Uint256::from_be_bytes32(digest.data());
}

std::optional<AccountAddress> ValidatorSet::proposer_for(std::uint64_t height, const Bytes32& parent_hash,
                                                         std::uint64_t round) const {
    const std::size_t n = m_stakes.size();
    if (n == 0) return std::nullopt;
    const Uint256 total = total_stake();
    if (total.is_zero()) {
        // Without stake the modulo below would divide by zero, so proposers take turns in address
        // order instead.
        const std::uint64_t index = (height + round) % n;
        auto it = m_stakes.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(index));
        return it->first;
    }
    const Uint256 target = lottery_seed(height, parent_hash, round) % total;
    TESSARIL_DEBUG(LOG_TARGET, "proposer_for h={} r={} parent={} total_stake={} target={} set={}", height,
                   round, chain::hex(parent_hash), total.to_decimal(), target.to_decimal(), set_text(m_stakes));
    Uint256 running;
    for (const auto& [address, stake] : m_stakes) {
        running += stake;
        // With stakes 10, 20 and 30, targets 0 to 9 pick the first address, 10 to 29 the second
        // and 30 to 59 the third. The strict comparison keeps a validator with zero stake from
        // being drawn.
        if (running > target) {
            TESSARIL_DEBUG(LOG_TARGET, "proposer_for -> selected {}", chain::checksum_address(address));
            return address;
        }
    }
    return m_stakes.rbegin()->first;
}

}  // namespace tessaril_consensus::validator
