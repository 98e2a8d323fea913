/*
 * Checks the random number generator from three sides: its block function against a published
 * vector, seeded generators against each other, and bounded draws against their ranges. OS-seeded
 * generators are only compared for being different, since their output cannot be predicted.
 */
#include "tessaril/runtime/random.hpp"

#include <gtest/gtest.h>

#include <set>

#include "tessaril/hex.hpp"
#include "tessaril/testing/seed.hpp"

namespace {

using tessaril::runtime::Rng;

TEST(Rng, ChaCha20BlockMatchesTheRfcVector) {
    // RFC 8439 section 2.3.2.
    Rng::Seed key{};
    for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
    const std::array<std::uint8_t, 12> nonce{0, 0, 0, 9, 0, 0, 0, 0x4a, 0, 0, 0, 0};
    auto block = Rng::chacha20_block(key, 1, nonce);
    EXPECT_EQ(tessaril::hex::encode(block),
              "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
              "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
}

TEST(Rng, SeededStreamsRepeatAndDrawsStayInRange) {
    const auto seed = tessaril::testing::test_seed("Rng");
    Rng::Seed s{};
    // Spreads the 64-bit seed over the first eight bytes, lowest byte first; the other 24 stay
    // zero.
    for (int i = 0; i < 8; ++i) s[i] = static_cast<std::uint8_t>(seed >> (8 * i));
    auto a = Rng::from_seed(s);
    auto b = Rng::from_seed(s);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(a.next_u64(), b.next_u64());
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 7000; ++i) {
        const auto v = a.below(7);
        ASSERT_LT(v, 7u);
        seen.insert(v);
        const double f = a.next_f64();
        ASSERT_GE(f, 0.0);
        ASSERT_LT(f, 1.0);
    }
    // With about 1000 draws expected per value, a missing one means a biased range, not bad luck.
    EXPECT_EQ(seen.size(), 7u);
    auto os = Rng::from_os();
    ASSERT_TRUE(os);
    EXPECT_NE(os->next_u64(), Rng::from_os()->next_u64());
}

}  // namespace
