/*
 * Checks durations, the timeouts built on them, and the voting power thresholds. The duration
 * tests cover text and exact arithmetic, and the LinearTimeouts tests then derive a duration from
 * a timeout's kind and round. The threshold tests pair is_met with min_expected, which must agree
 * on the smallest sufficient weight. Overflow, a nil round and a zero denominator end the process,
 * so the death tests match the message printed on the way out.
 */
#include "tessaril/core_types/threshold.hpp"
#include "tessaril/core_types/timeout.hpp"

#include <unordered_set>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using namespace qor_rarodadezuva_core_types;

TEST(Duration, DebugForms) {
    struct Case {
        Duration d;
        const char* text;
    };
    // The unit is the largest one in which the value is at least 1, and trailing zeros are
    // dropped: 1500 ms gives 1.5s, but 999 ns stays in ns. One nanosecond over a second needs all
    // nine decimals. Zero prints as 0ns.
    const Case cases[] = {
        {Duration::from_secs(2), "2s"},
        {Duration::from_millis(1500), "1.5s"},
        {Duration::from_millis(500), "500ms"},
        {Duration::from_nanos(0), "0ns"},
        {Duration::from_nanos(1'500), "1.5\u00b5s"},
        {Duration::from_nanos(999), "999ns"},
        {Duration::from_nanos(1'000'000'001), "1.000000001s"},
        {Duration::from_nanos(2'500'000), "2.5ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(debug_string(c.d), c.text);
    }
}

// Sub-second parts must carry into seconds: 700 ms + 800 ms is 1 s and 500 ms.
TEST(Duration, ArithmeticCarriesExactly) {
    EXPECT_EQ(Duration::from_millis(500).mul(3), Duration::from_millis(1500));
    EXPECT_EQ(Duration::from_millis(700).add(Duration::from_millis(800)), Duration::from_millis(1500));
    // The largest sub-second part times the largest 32-bit factor. The product, about 4.29e18,
    // still fits 64 bits, so the right side is exact and can serve as the reference.
    EXPECT_EQ(Duration::from_nanos(999'999'999).mul(4294967295u), Duration::from_nanos(999'999'999ULL * 4294967295ULL));
}

TEST(DurationDeathTest, OverflowStops) {
    const Duration big{UINT64_MAX, 0};
    EXPECT_DEATH((void)big.mul(2), "overflow when multiplying duration by scalar");
    EXPECT_DEATH((void)big.add(Duration::from_secs(1)), "overflow when adding durations");
    // The first add fills the nanoseconds up to 999,999,999 and still fits. One more nanosecond
    // carries into the seconds, which are already at their maximum, so the carry has to be checked
    // as well as the sum of seconds.
    EXPECT_DEATH((void)big.add(Duration{0, 999'999'999}).add(Duration{0, 1}), "overflow when adding durations");
}

TEST(Timeout, DisplayAndDebugForms) {
    EXPECT_EQ(Timeout::prevote(Round::some(2)).to_string(), "PrevoteTimeout(2)");
    EXPECT_EQ(Timeout::prevote(Round::nil()).to_string(), "PrevoteTimeout(-1)");
    EXPECT_EQ(fmt::format("{}", Timeout::precommit(Round::some(0))), "PrecommitTimeout(0)");
    EXPECT_EQ(Timeout::rebroadcast(Round::some(5)).to_string(), "RebroadcastTimeout(5)");
    // This kind carries its own duration, which shows up inside the kind's name in both text
    // forms.
    const Timeout fin{TimeoutKind::finalize_height(Duration::from_secs(2)), Round::some(1)};
    EXPECT_EQ(fin.to_string(), "FinalizeHeight(2s)Timeout(1)");
    EXPECT_EQ(debug_string(Timeout::prevote(Round::some(2))), "Timeout { kind: Prevote, round: Some(2) }");
    EXPECT_EQ(debug_string(fin), "Timeout { kind: FinalizeHeight(2s), round: Some(1) }");
    // Pins the default settings, which the expected values in DurationForEachKind rely on.
    EXPECT_EQ(debug_string(LinearTimeouts{}),
              "LinearTimeouts { propose: 3s, propose_delta: 500ms, prevote: 1s, prevote_delta: 500ms, precommit: 1s, "
              "precommit_delta: 500ms, rebroadcast: 5s }");
}

TEST(Timeout, EqualityAndHashIncludeTheFinalizeDuration) {
    const Timeout a{TimeoutKind::finalize_height(Duration::from_secs(2)), Round::some(1)};
    const Timeout b{TimeoutKind::finalize_height(Duration::from_secs(3)), Round::some(1)};
    EXPECT_NE(a, b);
    // The second `a` collapses into the first. `b` stays, though kind and round are the same,
    // because its duration differs; with the propose timeout that makes 3.
    std::unordered_set<Timeout> s = {a, b, a, Timeout::propose(Round::some(1))};
    EXPECT_EQ(s.size(), 3u);
}

TEST(LinearTimeouts, DurationForEachKind) {
    const LinearTimeouts t;
    struct Case {
        Timeout timeout;
        Duration expect;
    };
    // Propose, prevote and precommit grow by their delta per round, with round 0 giving the base:
    // propose at round 10 is 3 s + 10 × 500 ms = 8 s. Rebroadcast grows by 1.5 s per round, the
    // sum of the three 500 ms deltas, so round 2 gives 5 s + 3 s. A finalize timeout returns its
    // own duration at any round.
    const Case cases[] = {
        {Timeout::propose(Round::some(0)), Duration::from_secs(3)},
        {Timeout::propose(Round::some(1)), Duration::from_millis(3500)},
        {Timeout::propose(Round::some(10)), Duration::from_secs(8)},
        {Timeout::prevote(Round::some(2)), Duration::from_secs(2)},
        {Timeout::precommit(Round::some(1)), Duration::from_millis(1500)},
        {Timeout::rebroadcast(Round::some(0)), Duration::from_secs(5)},
        {Timeout::rebroadcast(Round::some(2)), Duration::from_secs(8)},
        {{TimeoutKind::finalize_height(Duration::from_secs(2)), Round::some(0)}, Duration::from_secs(2)},
        {{TimeoutKind::finalize_height(Duration::from_secs(2)), Round::some(7)}, Duration::from_secs(2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeout.to_string());
        EXPECT_EQ(t.duration_for(c.timeout), c.expect);
    }
}

TEST(LinearTimeoutsDeathTest, NilRoundStopsBeforeTheKindIsLookedAt) {
    const LinearTimeouts t;
    EXPECT_DEATH((void)t.duration_for(Timeout::propose(Round::nil())), "Round must be defined");
    // A finalize duration doesn't depend on the round, yet a nil round still stops here, which
    // shows that the round is checked first.
    EXPECT_DEATH((void)t.duration_for({TimeoutKind::finalize_height(Duration::from_secs(1)), Round::nil()}),
                 "Round must be defined");
}

TEST(Threshold, StrictComparison) {
    const auto q = ThresholdParam::two_thirds();
    const auto h = ThresholdParam::one_third();
    struct Case {
        ThresholdParam t;
        std::uint64_t weight, total;
        bool met;
    };
    // A weight meets the threshold only when weight × denominator > total × numerator. For two
    // thirds of 100, 67 gives 201 > 200 and passes, while 66 gives 198 and fails; exactly 2 of 3
    // fails too. With a total of 0, a weight of 1 passes but 0 does not. UINT64_MAX is divisible
    // by 3, so the last case is exactly two thirds and must fail.
    const Case cases[] = {
        {q, 67, 100, true}, {q, 66, 100, false}, {q, 2, 3, false}, {q, 3, 3, true},
        {q, 1, 0, true},    {h, 1, 0, true},     {h, 0, 0, false}, {h, 1, 3, false}, {h, 2, 3, true},
        // Products beyond 64 bits stay exact in 128 bits.
        {q, UINT64_MAX, UINT64_MAX, true}, {q, UINT64_MAX / 3 * 2, UINT64_MAX, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.weight) + "/" + std::to_string(c.total));
        EXPECT_EQ(c.t.is_met(c.weight, c.total), c.met);
    }
}

TEST(Threshold, MinExpectedIsTheLeastWeightThatMeets) {
    EXPECT_EQ(ThresholdParam::two_thirds().min_expected(100), 67u);
    EXPECT_EQ(ThresholdParam::one_third().min_expected(100), 34u);
    EXPECT_EQ(ThresholdParam::two_thirds().min_expected(0), 1u);
    EXPECT_EQ(ThresholdParam::two_thirds().min_expected(3), 3u);
    // Checks both sides of the limit for small totals: the result passes and one less fails. The
    // result is at least 1 even for a total of 0, so m - 1 does not wrap.
    for (std::uint64_t total = 0; total < 50; ++total) {
        for (auto t : {ThresholdParam::two_thirds(), ThresholdParam::one_third()}) {
            const auto m = t.min_expected(total);
            EXPECT_TRUE(t.is_met(m, total));
            EXPECT_FALSE(t.is_met(m - 1, total));
        }
    }
    // Exactly two thirds is not enough, so the least weight is one more.
    EXPECT_EQ(ThresholdParam::two_thirds().min_expected(UINT64_MAX), UINT64_MAX / 3 * 2 + 1);
}

TEST(ThresholdDeathTest, MinExpectedStops) {
    EXPECT_DEATH((void)(ThresholdParam{1, 0}.min_expected(5)), "threshold denominator must not be zero");
    // A threshold of 1/1 asks for more than the whole total; for UINT64_MAX that would be 2^64,
    // one beyond the type.
    EXPECT_DEATH((void)(ThresholdParam{1, 1}.min_expected(UINT64_MAX)), "does not fit 64 bits");
    EXPECT_DEATH((void)add_voting_power(UINT64_MAX, 1), "overflow when adding voting powers");
}

}  // namespace
