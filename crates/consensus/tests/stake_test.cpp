// Stake records: staking events, the two derivations, unbonding release,
// liveness jailing and both slashes, each as a table over a real stage.

#include <gtest/gtest.h>

#include <limits>

#include "support.hpp"
#include "tessaril/consensus/header.hpp"
#include "tessaril/consensus/stake.hpp"
#include "tessaril/evm/constants.hpp"
#include "tessaril/log.hpp"

namespace tessaril_consensus::chain {
namespace {

using namespace tessaril_consensus::testing;
using tessaril_types::ByteArray32;
using tessaril_types::Bytes32;
using tessaril_types::block::BftData;
using tessaril_types::block::Block;
using tessaril_types::block::DoubleSignEvidence;

// Checks how stake records change, from the arithmetic of a slash up to the effects of a whole
// block. Apart from the slash table, tests write starting records into a fresh database, make the
// call and read the records and balances back. apply_staking_events handles user actions,
// staking_snapshot and compute_validator_set derive validators from the records, and
// apply_consensus_effects releases unbonding, counts signatures and slashes. Money is followed as
// well: a slash must arrive in the ecosystem fund. Most limits come from a default StakingParams,
// so changing a default breaks the expected numbers here.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Just the first byte is set, so sorting keys by their bytes is the same as sorting them by n.
ByteArray32 key(std::uint8_t n) {
    ByteArray32 k;
    k.bytes[0] = n;
    return k;
}
// Staking events and block data carry keys as Bytes32 while records hold ByteArray32. Both helpers
// must give the same bytes for the same n, or nothing would match.
Bytes32 key32(std::uint8_t n) { return Bytes32{key(n).bytes}; }

// Fields other than the stake keep their defaults: no key, nothing unbonding, not jailed. Tables
// use it both as input and as expected result.
StakeInfo record(const Uint256& staked) {
    StakeInfo s;
    s.staked = staked;
    return s;
}

// A missing account reads as zero, so a test that cares whether the account exists has to ask the
// state directly.
Uint256 balance_of(const StateDb& state, const AccountAddress& a) {
    auto r = state.get_account(a);
    EXPECT_TRUE(r);
    return *r ? (*r)->balance : Uint256{};
}

// A missing record reads as an empty one; tests that must tell the two apart call get_stake
// themselves.
StakeInfo stake_of(const StateDb& state, const AccountAddress& a) {
    auto r = state.get_stake(a);
    EXPECT_TRUE(r);
    return r->value_or(StakeInfo{});
}

TEST(Slash, Is512BitExact) {
    const Uint256 max = Uint256::max();
    struct Case {
        const char* name;
        Uint256 amount, extra;
        std::uint64_t bps;
        Uint256 expected;
    };
    // The slash is (amount + extra) × bps / 10,000, rounded down and held at the largest 256-bit
    // value. For the double sign, 11,000 ether × 500 / 10,000 = 550 ether; 19,999 × 1 / 10,000
    // gives 1.
    const Case cases[] = {
        {"downtime default", ether(10'000), 0, 10, ether(10)},
        {"double sign default", ether(10'000), ether(1'000), 500, ether(550)},
        {"rounds down", 19'999, 0, 1, 1},
        {"zero bps", ether(5), 0, 0, 0},
        // 256-bit arithmetic would wrap max × 500 into a tiny amount.
        {"a stake near 2^256 stays large", max, 0, 500, max / 20},
        {"the sum of staked and unbonding may pass 2^256", max, max, 10'000, max},
        {"more than 100 % saturates", max, 0, 20'000, max},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(slash_of(c.amount, c.extra, c.bps).to_decimal(), c.expected.to_decimal());
    }
}

TEST(StakingEvents, ChangeRecordsByTheRules) {
    using K = StakingEventKind;
    // Events act on a. The record of b is there to own a key that a may try to claim.
    const AccountAddress a = addr(1), b = addr(2);
    struct Case {
        const char* name;
        StakeInfo a_before;
        StakeInfo b_before;
        std::vector<StakingEvent> events;
        std::uint64_t timestamp;
        StakeInfo a_after;
    };
    StakeInfo with_key = record(ether(5));
    with_key.consensus_pubkey = key(7);
    StakeInfo jailed = record(ether(5));
    jailed.jailed = true;
    jailed.jailed_until = 1'000;
    jailed.missed_blocks = 3;
    jailed.window_eligible = 4;
    jailed.window_signed = 2;
    // It differs from the jailed record by this one flag, so a refused unjail long after
    // jailed_until can be due to nothing else.
    StakeInfo tomb = jailed;
    tomb.tombstoned = true;
    // Takes the record by value, so the shared starting records stay unchanged when a case derives
    // its expected result from them.
    auto after = [](StakeInfo s, auto f) { f(s); return s; };
    // An unbond sets one release time for the whole unbonding amount: block time + 1,209,600
    // seconds, 14 days. With 1 ether due at time 7, unbonding 2 more at time 100 leaves 3 ether
    // due at 1,209,700. A key that is already taken does not stop the stake itself; the record
    // just stays without a key.
    const Case cases[] = {
        {"stake with a free key sets it", {}, {}, {{a, ether(2), K::Stake, key32(1)}}, 0,
         after(record(ether(2)), [](StakeInfo& s) { s.consensus_pubkey = key(1); })},
        {"stake with another staker's key leaves it unset", {}, with_key, {{a, ether(2), K::Stake, key32(7)}}, 0,
         record(ether(2))},
        {"a second key does not replace the first", with_key, {}, {{a, ether(1), K::Stake, key32(9)}}, 0,
         after(with_key, [](StakeInfo& s) { s.staked = ether(6); })},
        {"stake saturates", record(Uint256::max()), {}, {{a, 5, K::Stake, std::nullopt}}, 0, record(Uint256::max())},
        {"unbond all of it", record(ether(5)), {}, {{a, ether(5), K::Unbond, std::nullopt}}, 100,
         after(StakeInfo{}, [](StakeInfo& s) { s.unbonding_amount = ether(5); s.unbonding_at = 100 + 1'209'600; })},
        {"unbond above the stake is skipped", record(ether(5)), {}, {{a, ether(6), K::Unbond, std::nullopt}}, 100,
         record(ether(5))},
        {"two unbonds move the release time for all of it",
         after(record(ether(5)), [](StakeInfo& s) { s.unbonding_amount = ether(1); s.unbonding_at = 7; }), {},
         {{a, ether(2), K::Unbond, std::nullopt}}, 100,
         after(record(ether(3)), [](StakeInfo& s) { s.unbonding_amount = ether(3); s.unbonding_at = 1'209'700; })},
        {"unjail at jailed_until clears the counters", jailed, {}, {{a, 0, K::Unjail, std::nullopt}}, 1'000,
         record(ether(5))},
        {"unjail before jailed_until is skipped", jailed, {}, {{a, 0, K::Unjail, std::nullopt}}, 999, jailed},
        {"a tombstoned staker never unjails", tomb, {}, {{a, 0, K::Unjail, std::nullopt}}, U64_MAX, tomb},
        {"events see the earlier events of the block", {}, {},
         {{a, ether(3), K::Stake, std::nullopt}, {a, ether(1), K::Unbond, std::nullopt}}, 10,
         after(record(ether(2)), [](StakeInfo& s) { s.unbonding_amount = ether(1); s.unbonding_at = 1'209'610; })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestDb t;
        ASSERT_TRUE(t.state.set_stake(a, c.a_before));
        ASSERT_TRUE(t.state.set_stake(b, c.b_before));
        // Skipped events are no failure: the call must succeed even when an unbond is too large or
        // an unjail too early.
        ASSERT_TRUE(apply_staking_events(t.state, c.events, c.timestamp, StakingParams{}));
        // Compares the whole record, so a change to a field the case does not mention fails too.
        EXPECT_EQ(stake_of(t.state, a), c.a_after);
    }
}

TEST(Derivations, SnapshotAndLegacySet) {
    struct Entry {
        std::uint8_t who;
        Uint256 staked;
        std::optional<std::uint8_t> key;
        bool jailed = false;
    };
    struct Case {
        const char* name;
        std::vector<Entry> records;
        std::uint64_t cap;
        std::vector<std::pair<std::uint8_t, std::uint64_t>> snapshot;  // (key, power) in order
        std::vector<std::uint8_t> legacy;
    };
    // The limit is inclusive. Power is the stake in whole ether, so this minimum counts as 1000,
    // and one unit less drops the staker from both results.
    const Uint256 min = MIN_VALIDATOR_STAKE;
    // The cap picks by power first and by smaller key on a tie; the survivors are then sorted by
    // key. With cap 2 and powers 2000 for key 9 and 1500 for keys 4 and 2, key 9 is taken, key 2
    // beats key 4, and the result is 2, 9. The legacy set needs no key and ignores the cap.
    const Case cases[] = {
        {"exactly the minimum is eligible", {{1, min, 5}, {2, min - 1, 6}}, 20, {{5, 1000}}, {1}},
        {"no key: legacy only", {{1, min, std::nullopt}}, 20, {}, {1}},
        {"jailed is out of both", {{1, ether(5000), 5, true}}, 20, {}, {}},
        {"cap keeps the most powerful, ties by key", {{1, ether(2000), 9}, {2, ether(2000), 3}, {3, ether(1500), 1}},
         2, {{3, 2000}, {9, 2000}}, {1, 2, 3}},
        {"cap tie among the weaker", {{1, ether(2000), 9}, {2, ether(1500), 4}, {3, ether(1500), 2}}, 2,
         {{2, 1500}, {9, 2000}}, {1, 2, 3}},
        {"cap 0 keeps all, sorted by key", {{1, ether(2000), 9}, {2, ether(1500), 4}, {3, ether(1500), 2}}, 0,
         {{2, 1500}, {4, 1500}, {9, 2000}}, {1, 2, 3}},
        {"power saturates at 2^64 - 1", {{1, Uint256::max(), 1}}, 20, {{1, U64_MAX}}, {1}},
        {"two records with one key stay side by side", {{1, min, 4}, {2, min, 4}}, 20, {{4, 1000}, {4, 1000}},
         {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestDb t;
        for (const Entry& e : c.records) {
            StakeInfo s = record(e.staked);
            if (e.key) s.consensus_pubkey = key(*e.key);
            s.jailed = e.jailed;
            ASSERT_TRUE(t.state.set_stake(addr(e.who), s));
        }
        auto snapshot = staking_snapshot(t.state, c.cap);
        ASSERT_TRUE(snapshot);
        // Sizes must agree before the loop indexes the snapshot by the expected positions.
        ASSERT_EQ(snapshot->size(), c.snapshot.size());
        for (std::size_t i = 0; i < c.snapshot.size(); ++i) {
            EXPECT_EQ((*snapshot)[i].pubkey, key(c.snapshot[i].first));
            EXPECT_EQ((*snapshot)[i].power, c.snapshot[i].second);
        }
        auto set = compute_validator_set(t.state);
        ASSERT_TRUE(set);
        ASSERT_EQ(set->size(), c.legacy.size());
        // The legacy set is checked by membership. Together with the equal size, and since no case
        // lists an address twice, that proves the sets are the same.
        for (const std::uint8_t who : c.legacy) EXPECT_TRUE(set->stakes().contains(addr(who)));
    }
}

TEST(Credit, AddsAndCreatesOnlyForNonZero) {
    TestDb t;
    // Crediting zero must not create an account, because even an empty account could change the
    // state.
    ASSERT_TRUE(credit(t.state, addr(1), 0));
    EXPECT_FALSE(*t.state.get_account(addr(1)));
    ASSERT_TRUE(credit(t.state, addr(1), 5));
    // 5 plus the maximum would wrap around to 4; the balance has to stop at the maximum instead.
    ASSERT_TRUE(credit(t.state, addr(1), Uint256::max()));
    EXPECT_EQ(balance_of(t.state, addr(1)), Uint256::max());
}

// Sets just the number, the timestamp and the BFT data, which is what the effects in these tests
// depend on.
Block bft_block(std::uint64_t number, std::uint64_t timestamp, BftData bft) {
    Block b;
    b.header.number = number;
    b.header.timestamp = timestamp;
    b.bft = std::move(bft);
    return b;
}

TEST(ConsensusEffects, UnbondingReleasesInEitherMode) {
    for (const bool bft : {false, true}) {
        for (const std::uint64_t t_block : {std::uint64_t{500}, std::uint64_t{499}}) {
            SCOPED_TRACE(t_block);
            TestDb db;
            StakeInfo s = record(ether(1));
            s.unbonding_amount = ether(2);
            s.unbonding_at = 500;
            ASSERT_TRUE(db.state.set_stake(addr(1), s));
            Block b = bft_block(7, t_block, {});
            // Without BFT data the block is a legacy one. Release depends on the timestamp alone,
            // so both modes must pay alike.
            if (!bft) b.bft.reset();
            ASSERT_TRUE(apply_consensus_effects(db.state, b, StakingParams{}));
            // The release time itself already counts: a block at 500 pays, one at 499 leaves the
            // amount in the record.
            const bool released = t_block >= 500;
            EXPECT_EQ(balance_of(db.state, addr(1)), released ? ether(2) : Uint256{});
            EXPECT_EQ(stake_of(db.state, addr(1)).unbonding_amount, released ? Uint256{} : ether(2));
        }
    }
}

TEST(ConsensusEffects, LivenessJailsAtTheWindowEnd) {
    struct Case {
        const char* name;
        std::uint64_t number;
        std::uint64_t eligible_before, signed_before;
        bool signs_now;
        bool jailed_before;
        bool jailed_after;
    };
    // The counters are those before the block, which adds one itself: 4,999 becomes the 5,000
    // needed for a judgement. 249 of 5,000 is 4.98 % and jails, 250 is 5 % and passes. From FAIR-1
    // on, 500 blocks are enough and the line is 10 %, so 49 jails and 50 passes.
    const Case cases[] = {
        {"249 of 5000 is jailed", 10'000, 4'999, 249, false, false, true},
        {"250 of 5000 is not", 10'000, 4'999, 249, true, false, false},
        {"4999 expected blocks are never judged", 10'000, 4'998, 0, false, false, false},
        {"FAIR-1 at its first block: 49 of 500 is jailed", 1'100'000, 499, 49, false, false, true},
        {"FAIR-1: 50 of 500 is not", 1'100'000, 499, 49, true, false, false},
        {"FAIR-1 windows end every 1000 blocks", 1'101'000, 499, 49, false, false, true},
        {"not a window end: counters only grow", 10'001, 4'999, 249, false, false, false},
        {"already jailed: not slashed again, counters cleared", 10'000, 4'999, 0, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestDb t;
        StakeInfo s = record(ether(10'000));
        s.consensus_pubkey = key(3);
        s.window_eligible = c.eligible_before;
        s.window_signed = c.signed_before;
        s.jailed = c.jailed_before;
        ASSERT_TRUE(t.state.set_stake(addr(1), s));
        // The commit carried by a block belongs to its parent, so the snapshot has to be stored
        // one height below.
        ASSERT_TRUE(t.state.set_validator_snapshot(c.number - 1, {{key(3), 10'000, addr(1)}}));
        BftData bft;
        // Keys 1 and 8 are not in the snapshot. They show that a signature is credited by key and
        // not by how many signers there are.
        if (c.signs_now) bft.last_commit_signers = {key32(1), key32(3), key32(8)};
        else bft.last_commit_signers = {key32(1), key32(8)};
        auto capture = std::make_shared<tessaril::log::CaptureSubscriber>();
        // The capture has to be active before the effects run, and it ends with this iteration, so
        // each case sees just its own log records.
        tessaril::log::ScopedSubscriber scoped(capture);
        ASSERT_TRUE(apply_consensus_effects(t.state, bft_block(c.number, 1'000, bft), StakingParams{}));
        const StakeInfo after = stake_of(t.state, addr(1));
        EXPECT_EQ(after.jailed, c.jailed_after);
        const bool newly = c.jailed_after && !c.jailed_before;
        // The downtime slash is 10 basis points: 10 of 10,000 ether, moved to the fund. A staker
        // who was jailed before pays nothing more.
        EXPECT_EQ(after.staked, newly ? ether(9'990) : ether(10'000));
        EXPECT_EQ(balance_of(t.state, tessaril_evm::ECOSYSTEM_FUND), newly ? ether(10) : Uint256{});
        const bool window_end = c.number % (c.number >= FAIR1_HEIGHT ? 1'000 : 10'000) == 0;
        // Counters restart at each window end, also when the staker had too few blocks to be
        // judged.
        if (window_end) {
            EXPECT_EQ(after.window_eligible, 0u);
            EXPECT_EQ(after.window_signed, 0u);
        } else {
            EXPECT_EQ(after.window_eligible, c.eligible_before + 1);
        }
        if (newly) {
            // The block time of 1,000 plus the default jail time of 600 seconds.
            EXPECT_EQ(after.jailed_until, 1'600u);
            const auto records = capture->records();
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].target, "tessaril_consensus::chain");
            // The stored counters are already cleared by now, so the expected text is rebuilt from
            // the values before the block plus this block's share, such as 249/5000.
            EXPECT_EQ(records[0].message, fmt::format("jailed {} for downtime: signed {}/{} in window ending {}",
                                                      checksum_address(addr(1)), after.window_signed + c.signed_before +
                                                                                     (c.signs_now ? 1 : 0),
                                                      c.eligible_before + 1, c.number));
        }
    }
}

TEST(ConsensusEffects, CountsAgainstTheSnapshotOfTheParentHeight) {
    TestDb t;
    StakeInfo s = record(ether(10'000));
    s.consensus_pubkey = key(3);
    s.jailed = true;  // counted all the same
    ASSERT_TRUE(t.state.set_stake(addr(1), s));
    // Address 9 is in the snapshot but never gets a stake record, which sets up the check further
    // down.
    ASSERT_TRUE(t.state.set_validator_snapshot(1, {{key(3), 1, addr(1)}, {key(4), 1, addr(9)}}));
    // Block 1 carries no commit to count.
    ASSERT_TRUE(apply_consensus_effects(t.state, bft_block(1, 0, {}), StakingParams{}));
    EXPECT_EQ(stake_of(t.state, addr(1)).window_eligible, 0u);
    BftData bft;
    bft.last_commit_signers = {key32(3)};
    ASSERT_TRUE(apply_consensus_effects(t.state, bft_block(2, 0, bft), StakingParams{}));
    EXPECT_EQ(stake_of(t.state, addr(1)).window_eligible, 1u);
    EXPECT_EQ(stake_of(t.state, addr(1)).window_signed, 1u);
    EXPECT_FALSE(*t.state.get_stake(addr(9)));  // an entry without a record is passed over
    // liveness_window 0: nobody is judged, counters grow.
    StakingParams off;
    off.liveness_window = 0;
    // Block 10,000 looks up height 9,999, so the entry is stored again there. It would end a
    // default window and clear the counter; with the window off, the count goes from 1 to 2.
    ASSERT_TRUE(t.state.set_validator_snapshot(9'999, {{key(3), 1, addr(1)}}));
    ASSERT_TRUE(apply_consensus_effects(t.state, bft_block(10'000, 0, {}), off));
    EXPECT_EQ(stake_of(t.state, addr(1)).window_eligible, 2u);
}

TEST(ConsensusEffects, DoubleSignSlashesAndTombstones) {
    struct Case {
        const char* name;
        Uint256 staked, unbonding;
        std::uint64_t number, evidence_height;
        int items;
        bool slashed;
        Uint256 staked_after, unbonding_after;
    };
    // The slash is 5 % of staked plus unbonding, taken from staked first. With 300 and 10,000
    // ether it is 515: 300 from staked and 215 from unbonding, leaving 9,785. Evidence may be up
    // to 100,000 blocks old, so height 10 still counts in block 100,010 but not in 100,011.
    const Case cases[] = {
        {"all from staked", ether(10'000), ether(1'000), 200'000, 100'000, 1, true, ether(9'450), ether(1'000)},
        {"the rest from unbonding", ether(300), ether(10'000), 200'000, 100'000, 1, true, 0, ether(9'785)},
        {"nothing staked", 0, ether(1'000), 10, 10, 1, true, 0, ether(950)},
        {"evidence at the age limit applies", ether(100), 0, 100'010, 10, 1, true, ether(95), 0},
        {"one block older is ignored", ether(100), 0, 100'011, 10, 1, false, ether(100), 0},
        {"evidence from a later height is ignored", ether(100), 0, 10, 11, 1, false, ether(100), 0},
        {"a second item against the same key does nothing", ether(100), 0, 10, 10, 2, true, ether(95), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestDb t;
        StakeInfo s = record(c.staked);
        s.unbonding_amount = c.unbonding;
        s.unbonding_at = U64_MAX;  // not matured
        s.consensus_pubkey = key(5);
        ASSERT_TRUE(t.state.set_stake(addr(2), s));
        BftData bft;
        // The items are identical. The first one tombstones the staker, so the second must not cut
        // the remaining 95 ether again.
        for (int i = 0; i < c.items; ++i) {
            DoubleSignEvidence e;
            e.pubkey = key32(5);
            e.height = c.evidence_height;
            bft.evidence.push_back(e);
        }
        // Block 200,000 also ends a liveness window, but the counters are zero and no snapshot is
        // stored, so no downtime slash mixes into the amounts.
        ASSERT_TRUE(apply_consensus_effects(t.state, bft_block(c.number, 77, bft), StakingParams{}));
        const StakeInfo after = stake_of(t.state, addr(2));
        EXPECT_EQ(after.staked, c.staked_after);
        EXPECT_EQ(after.unbonding_amount, c.unbonding_after);
        EXPECT_EQ(after.tombstoned, c.slashed);
        EXPECT_EQ(after.jailed, c.slashed);
        // A double signer is jailed until the largest possible time, while ignored evidence leaves
        // the field at zero.
        EXPECT_EQ(after.jailed_until, c.slashed ? U64_MAX : 0);
        EXPECT_EQ(after.unbonding_at, U64_MAX);
        // What the record loses, from either part, must equal what the fund gains, so no money
        // appears or vanishes.
        EXPECT_EQ(balance_of(t.state, tessaril_evm::ECOSYSTEM_FUND),
                  (c.staked - c.staked_after) + (c.unbonding - c.unbonding_after));
    }
}

TEST(ConsensusEffects, MaturedUnbondingIsPaidBeforeTheSlash) {
    TestDb t;
    StakeInfo s = record(ether(100));
    s.unbonding_amount = ether(1'000);
    s.unbonding_at = 50;
    s.consensus_pubkey = key(5);
    ASSERT_TRUE(t.state.set_stake(addr(2), s));
    BftData bft;
    DoubleSignEvidence e;
    e.pubkey = key32(5);
    e.height = 9;
    bft.evidence.push_back(e);
    // The block time equals the release time, so 1,000 ether is paid out first and the slash sees
    // just 100: 5 ether, leaving 95. In the other order it would take 5 % of 1,100, that is 55,
    // and leave 45.
    ASSERT_TRUE(apply_consensus_effects(t.state, bft_block(10, 50, bft), StakingParams{}));
    EXPECT_EQ(balance_of(t.state, addr(2)), ether(1'000));
    EXPECT_EQ(stake_of(t.state, addr(2)).staked, ether(95));
}

}  // namespace
}  // namespace tessaril_consensus::chain
