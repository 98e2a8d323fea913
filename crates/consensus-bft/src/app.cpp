/*
 * Turns a validator snapshot into the canonical set that consensus runs on, and reads the wall
 * clock. vset_from_snapshot filters the entries and passes the rest to ordered_vset, which sorts,
 * totals and builds the set. A snapshot with no usable entry stops before that call, because
 * ordered_vset checks that its list is not empty.
 */
#include "tessaril/consensus_bft/app.hpp"

#include <algorithm>
#include <chrono>

#include "tessaril/check.hpp"

namespace tessaril_bft::app {

using validator_set::Validator;
using validator_set::ValidatorSet;

tessaril::Result<ValidatorSet, Report> ordered_vset(std::vector<Validator> validators) {
    TESSARIL_CHECK_MSG(!validators.empty(), "assertion failed: !validators.is_empty()");
    // Powers 5, 9, 5 become 9, 5, 5, with the two fives ordered by address.
    std::stable_sort(validators.begin(), validators.end(), [](const Validator& a, const Validator& b) {
        if (a.voting_power != b.voting_power) return a.voting_power > b.voting_power;
        return a.address < b.address;
    });
    std::uint64_t total = 0;
    for (const auto& v : validators) {
        // A sum past 64 bits becomes an error, so a wrapped total never reaches Builder.
        if (__builtin_add_overflow(total, v.voting_power, &total)) return Report::of(TOTAL_POWER_OVERFLOW);
    }
    return validator_set::Builder::make(std::move(validators), total);
}

tessaril::Result<std::optional<ValidatorSet>, Report> vset_from_snapshot(
    std::span<const tessaril_types::ValidatorSnapshotEntry> entries) {
    std::vector<Validator> validators;
    for (const auto& e : entries) {
        if (e.power == 0) continue;
        auto key = ed::PublicKey::from_slice(tessaril::ByteView(e.pubkey.bytes));
        // Like zero power, a key that does not parse drops the entry without an error.
        if (!key) continue;
        validators.push_back(Validator{Address::from_public_key(*key), *key, e.power, e.staker});
    }
    if (validators.empty()) return std::optional<ValidatorSet>();
    auto set = ordered_vset(std::move(validators));
    if (!set) return set.error();
    return std::optional<ValidatorSet>(std::move(*set));
}

std::uint64_t unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 reads as 0.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace tessaril_bft::app
