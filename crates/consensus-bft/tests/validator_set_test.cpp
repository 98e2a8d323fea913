/*
 * Checks how a validator set is ordered, totalled and searched, and how one is built from snapshot
 * entries. ordered_vset sorts the validators and sums their power, giving an error when the sum
 * does not fit in 64 bits. vset_from_snapshot first drops unusable entries, so it can end in an
 * error, a set, or a success holding no set. A separate check reads the clock.
 */
#include "tessaril/consensus_bft/app.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace {

using namespace tessaril_bft;
using validator_set::Validator;

// The seed is fixed by n, so the same n gives the same key in every run.
ed::PublicKey key_of(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = n;
    return ed::PrivateKey::from_seed(seed).public_key();
}
// The address is set by hand and is unrelated to the key, which lets tests choose the sort order
// and repeat an address.
Validator val(std::uint8_t addr, std::uint64_t power) {
    Address a;
    a.bytes[0] = addr;
    return Validator{a, key_of(addr), power, {}};
}
tessaril_types::ValidatorSnapshotEntry entry(std::uint8_t n, std::uint64_t power) {
    tessaril_types::ValidatorSnapshotEntry e;
    const auto pk = key_of(n);
    std::copy(pk.as_bytes().begin(), pk.as_bytes().end(), e.pubkey.bytes.begin());
    e.power = power;
    e.staker.bytes[0] = n;
    return e;
}

TEST(OrderedVset, PowerDescendingThenAddress) {
    auto s = app::ordered_vset({val(9, 1), val(3, 5), val(1, 1), val(7, 5), val(2, 9)});
    ASSERT_TRUE(s);
    std::vector<std::uint8_t> order;
    for (const auto& v : s->validators()) order.push_back(v.address.bytes[0]);
    // Power 9 puts 2 first; 3 and 7 tie at 5, and 1 and 9 tie at 1, so the lower address leads in
    // each pair.
    EXPECT_EQ(order, (std::vector<std::uint8_t>{2, 3, 7, 1, 9}));
    EXPECT_EQ(s->total_voting_power(), 21u);
    auto copy = *s;
    EXPECT_TRUE(copy.shares_list_with(*s));
}

TEST(OrderedVset, TotalPowerOverflowIsAnError) {
    constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
    // MAX - 1 + 1 is exactly the largest value and is still accepted; one more unit overflows.
    auto at_max = app::ordered_vset({val(1, MAX - 1), val(2, 1)});
    ASSERT_TRUE(at_max);
    EXPECT_EQ(at_max->total_voting_power(), MAX);
    auto over = app::ordered_vset({val(1, MAX), val(2, 1)});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "total voting power overflow");
    // Two stored entries clamped to the maximum reach it through snapshots too.
    const std::vector<tessaril_types::ValidatorSnapshotEntry> clamped = {entry(1, MAX), entry(2, MAX)};
    auto snap = app::vset_from_snapshot(clamped);
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error().message(), "total voting power overflow");
}

TEST(OrderedVset, GetByAddressGivesTheFirstMatch) {
    auto a = val(4, 2);
    auto b = val(4, 2);
    b.staker.bytes[0] = 1;
    auto s = app::ordered_vset({a, b, val(5, 1)});
    ASSERT_TRUE(s);
    const auto* found = s->get_by_address(a.address);
    ASSERT_NE(found, nullptr);
    // Both validators at address 4 have power 2 and sort ahead of power 1, so the first match is
    // index 0. The equal pointers show that the lookup points into the set's own list.
    EXPECT_EQ(found, &s->validators()[0]);
    Address none;
    none.bytes.fill(0xEE);
    EXPECT_EQ(s->get_by_address(none), nullptr);
    // The repeated address is kept, not merged.
    EXPECT_EQ(s->count(), 3u);
}

TEST(VsetFromSnapshot, DropsZeroPowerAndBadKeys) {
    auto bad = entry(3, 10);
    bad.pubkey.bytes.fill(0);
    bad.pubkey.bytes[0] = 2;  // not a curve point
    const std::vector<tessaril_types::ValidatorSnapshotEntry> entries = {entry(1, 0), bad, entry(2, 4), entry(4, 6)};
    auto s = app::vset_from_snapshot(entries);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->has_value());
    const auto& set = **s;
    ASSERT_EQ(set.count(), 2u);
    // Only powers 4 and 6 remain, and the larger one comes first.
    EXPECT_EQ(set.validators()[0].voting_power, 6u);
    // A snapshot entry brings no address; it is derived from the public key.
    EXPECT_EQ(set.validators()[0].address, Address::from_public_key(key_of(4)));
    EXPECT_EQ(set.validators()[0].staker.bytes[0], 4);
    EXPECT_EQ(set.total_voting_power(), 10u);

    const std::vector<tessaril_types::ValidatorSnapshotEntry> zeros = {entry(1, 0), entry(2, 0)};
    auto none = app::vset_from_snapshot(zeros);
    ASSERT_TRUE(none);
    // With every entry dropped the call still succeeds, so callers must test for a set as well as
    // for an error.
    EXPECT_FALSE(none->has_value());
    auto empty = app::vset_from_snapshot({});
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->has_value());
}

// Reads the real clock, so the result depends on the host's time being set.
TEST(UnixNow, IsAfter2025) { EXPECT_GT(app::unix_now(), 1'735'689'600u); }

}  // namespace
