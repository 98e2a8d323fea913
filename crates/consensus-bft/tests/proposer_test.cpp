/*
 * Checks which validator proposes at a given height and round. Below a switch height, or when no
 * validator has power, the choice is a plain rotation; from the switch on it is a hash-driven draw
 * weighted by power, without replacement until each candidate has had a turn. A slow, direct
 * version of that loop serves as the reference for randomly built sets, and fixed tables cover the
 * edges by hand.
 */
#include "tessaril/consensus_bft/context.hpp"

#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessaril/hashes/sha2.hpp"

namespace {

using namespace tessaril_bft;
using validator_set::Validator;
using validator_set::ValidatorSet;

ed::PublicKey key_of(std::uint32_t n) {
    std::array<std::uint8_t, 32> seed{};
    // The number goes into the seed low byte first, so 258 gives 2, 1, 0, 0, and different numbers
    // give different keys.
    for (std::size_t i = 0; i < 4; ++i) seed[i] = static_cast<std::uint8_t>(n >> (8 * i));
    return ed::PrivateKey::from_seed(seed).public_key();
}

// A set in exactly the given list order; the address's last byte is the
// position, so names stay readable in failures.
ValidatorSet set_of(const std::vector<std::uint64_t>& powers) {
    std::vector<Validator> list;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < powers.size(); ++i) {
        Address a;
        a.bytes[19] = static_cast<std::uint8_t>(i);
        list.push_back(Validator{a, key_of(static_cast<std::uint32_t>(i)), powers[i], {}});
        // The sum is kept in 64 bits, so callers must choose powers whose total fits.
        total += powers[i];
    }
    return validator_set::Builder::make(std::move(list), total);
}

std::size_t pick(const ValidatorSet& s, std::uint64_t h, std::uint32_t r) {
    return proposer_index(s, Height(h), Round::some(r));
}

// The selection loop as first stated: draws from k = 0, refilling the
// candidate list whenever it runs empty. Gives the picks of rounds 0 to
// rounds - 1 in one pass.
std::vector<std::size_t> literal_picks(const ValidatorSet& s, std::uint64_t h, std::uint32_t rounds) {
    const auto& list = s.validators();
    const std::size_t n = list.size();
    std::vector<std::size_t> out;
    bool any = false;
    for (const auto& v : list) any = any || v.voting_power != 0;
    // The rotation starts at validator 0 for height 1 and moves one place per height and per
    // round: with four validators, height 2 round 1 gives (1 + 1) % 4 = 2. Height 0 is treated as
    // height 1, which also keeps h - 1 from wrapping.
    if (h < FAIR1_HEIGHT || !any) {
        for (std::uint32_t r = 0; r < rounds; ++r)
            out.push_back(h < FAIR1_HEIGHT ? static_cast<std::size_t>(((h == 0 ? 0 : h - 1) + r) % n)
                                           : static_cast<std::size_t>((h + r - 1) % n));
        return out;
    }
    std::vector<std::size_t> cand;
    std::uint64_t k = 0;
    // One pass of this loop is one round. The winner leaves the candidate list, so a cycle lasts
    // as many rounds as there are validators with power.
    for (;;) {
        if (cand.empty())
            for (std::size_t i = 0; i < n; ++i)
                if (list[i].voting_power != 0) cand.push_back(i);
        unsigned __int128 total = 0;
        for (auto i : cand) total += list[i].voting_power;
        // The hashed input is 40 bytes: the 24-byte tag, then the height and the draw counter as 8
        // bytes each, high byte first.
        std::array<std::uint8_t, 40> in{};
        const std::string tag = "tessaril/fair-1/proposer";
        std::copy(tag.begin(), tag.end(), in.begin());
        for (int i = 0; i < 8; ++i) {
            in[24 + i] = static_cast<std::uint8_t>(h >> (56 - 8 * i));
            in[32 + i] = static_cast<std::uint8_t>(k >> (56 - 8 * i));
        }
        const auto d = tessaril::hashes::sha256(tessaril::ByteView(in));
        unsigned __int128 x = 0;
        // The first 16 digest bytes are read as one big-endian 128-bit number; the rest are
        // unused.
        for (int i = 0; i < 16; ++i) x = x << 8 | d[i];
        // The total cannot be zero, because validators without power never enter the list.
        x %= total;
        std::size_t j = 0;
        unsigned __int128 run = 0;
        // Finds the candidate whose slice of the running sum holds x. With powers 50, 30, 20, x =
        // 49 gives the first and x = 50 the second. Since x is below the total, the walk ends
        // inside the list.
        for (;; ++j) {
            run += list[cand[j]].voting_power;
            if (run > x) break;
        }
        out.push_back(cand[j]);
        if (out.size() == rounds) return out;
        // Erasing keeps the others in list order, which fixes how the slices are laid out for the
        // next draw.
        cand.erase(cand.begin() + static_cast<std::ptrdiff_t>(j));
        // The counter runs on across refills, so each round hashes a different input.
        ++k;
    }
}

TEST(SelectProposer, WorkedTable) {
    const auto abcd = set_of({50, 30, 20, 0});
    const auto pqr = set_of({0, 0, 0});
    struct Case {
        const char* name;
        const ValidatorSet* set;
        std::uint64_t height;
        std::uint32_t round;
        std::size_t expect;
    };
    // The rotation rows can be worked by hand: height 1'099'999 round 2 gives (1'099'998 + 2) % 4
    // = 0, and the all-zero set at 1'100'000 gives 1'099'999 % 3 = 1.
    const Case cases[] = {
        {"height 0 like height 1", &abcd, 0, 0, 0},
        {"height 1", &abcd, 1, 0, 0},
        {"height 2", &abcd, 2, 0, 1},
        {"height 2 round 1", &abcd, 2, 1, 2},
        {"zero power takes its turn below the switch", &abcd, 5, 3, 3},
        {"last rotation height", &abcd, 1'099'999, 2, 0},
        {"all zero falls back to the rotation", &pqr, 1'100'000, 0, 1},
        {"all zero, round 1", &pqr, 1'100'000, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pick(*c.set, c.height, c.round), c.expect);
    }
    // A=0, B=1, C=2 over rounds 0..7.
    const std::vector<std::size_t> at_switch = {0, 1, 2, 1, 0, 2, 2, 0};
    // Read in threes: 0 2 1, then 0 1 2, then the start of a third cycle. Each full cycle names A,
    // B and C once, and D, without power, does not appear.
    const std::vector<std::size_t> after = {0, 2, 1, 0, 1, 2, 2, 0};
    for (std::uint32_t r = 0; r < 8; ++r) {
        EXPECT_EQ(pick(abcd, 1'100'000, r), at_switch[r]) << "round " << r;
        EXPECT_EQ(pick(abcd, 1'100'001, r), after[r]) << "round " << r;
    }
}

TEST(SelectProposer, OneValidatorWithPowerIsAlwaysChosen) {
    const auto s = set_of({0, 0, 7, 0});
    // With one candidate a cycle is a single round, so even the largest round number must land on
    // index 2.
    for (std::uint32_t r : {0u, 1u, 5u, 1000u, std::numeric_limits<std::uint32_t>::max()})
        EXPECT_EQ(pick(s, 1'100'000 + r % 3, r), 2u) << r;
}

// Far rounds cost one cycle of draws and give the pick of the literal loop.
TEST(SelectProposer, StartsAtTheRoundsCycle) {
    std::uint64_t seed = 1;
    if (const char* s = std::getenv("TESSARIL_TEST_SEED")) seed = std::strtoull(s, nullptr, 10);
    std::printf("seed = %llu\n", static_cast<unsigned long long>(seed));
    std::mt19937_64 rng(seed);
    for (int t = 0; t < 60; ++t) {
        const std::size_t n = 1 + rng() % 12;
        std::vector<std::uint64_t> powers(n);
        const int kind = t % 4;
        for (auto& p : powers) {
            if (kind == 0) p = rng() % 4;                               // many zeros
            if (kind == 1) p = 1 + rng() % 1000;
            if (kind == 2) p = (std::uint64_t{1} << 62) + rng() % 1000;  // near 2^63 in sum
            if (kind == 3) p = rng() % 2 ? 0 : rng() % 100000;
        }
        // Four powers of 2^62 would already overflow the 64-bit total; three stay below 2^64.
        if (kind == 2) powers.resize(std::min<std::size_t>(n, 3));
        const auto s = set_of(powers);
        // Heights run from 1'099'990 to 1'100'019, so both sides of the switch are covered.
        const std::uint64_t h = 1'099'990 + rng() % 30;
        SCOPED_TRACE(testing::Message() << "set " << t << " height " << h);
        // The reference has to walk through all earlier rounds anyway, so it is run once per set
        // and not once per round.
        const auto expect = literal_picks(s, h, 5000);
        for (std::uint32_t r = 0; r < 5000; ++r) ASSERT_EQ(pick(s, h, r), expect[r]) << "round " << r;
    }
}

TEST(SelectProposer, LastRoundIsCheap) {
    const auto s = set_of(std::vector<std::uint64_t>(100, 5));
    // The last round is 4'294'967'295, the 96th draw of its cycle of 100. Walking there from round
    // 0 would take over four billion draws, so a lost shortcut shows as running time; the
    // assertion checks just the range.
    const std::size_t i = pick(s, 1'200'000, std::numeric_limits<std::uint32_t>::max());
    EXPECT_LT(i, 100u);
}

}  // namespace
