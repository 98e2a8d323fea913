// Random input and random gas to every precompile: each call must end in one
// of the three outcomes with a consistent shape, and the same call twice must
// give the same result. Run under ASan this also checks for out-of-bounds
// reads and oversized allocations.

#include <gtest/gtest.h>

#include <random>

#include "tessaril/precompiles.hpp"
#include "tessaril/testing/seed.hpp"
#include "test_util.hpp"

namespace tessaril::precompiles {
namespace {

using namespace testing;

// The output size a successful call must have, or -1 where it varies.
long expected_output_size(std::size_t index, ByteView input) {
    switch (index) {
    case 0: return -1;  // ECRECOVER: 0 or 32
    case 1: case 2: return 32;
    case 3: return static_cast<long>(input.size());
    case 4: return -1;  // MODEXP: the declared modulus length
    case 5: case 6: case 8: case 9: return 64;
    case 7: return 32;
    }
    return -1;
}

Bytes random_input(std::mt19937_64& rng, std::size_t index) {
    std::uniform_int_distribution<int> byte(0, 255);
    const std::size_t sizes[] = {0, 1, 31, 32, 64, 96, 127, 128, 129, 191, 192, 213, 384, 577};
    Bytes input(sizes[rng() % std::size(sizes)]);
    for (auto& b : input) b = static_cast<std::uint8_t>(byte(rng));
    // Mostly small declared lengths for MODEXP, so calls get past the price.
    if (index == 4 && input.size() >= 96 && rng() % 4 != 0) {
        for (int k = 0; k < 3; ++k) {
            std::fill(input.begin() + 32 * k, input.begin() + 32 * k + 30, 0);
            input[32 * k + 30] = static_cast<std::uint8_t>(rng() % 2);
        }
    }
    // Make the BLAKE2F round count affordable now and then.
    if (index == 8 && input.size() >= 4 && rng() % 2 == 0) input[0] = input[1] = 0;
    return input;
}

TEST(Hostile, RandomInputAndGasNeverBreakAPrecompile) {
    std::mt19937_64 rng(tessaril::testing::test_seed("Hostile.RandomInputAndGasNeverBreakAPrecompile"));
    const auto table = cancun();
    const std::uint64_t gas_limits[] = {0, 1, 149, 200, 3000, 50'000, 1'000'000, 30'000'000};
    for (int round = 0; round < 300; ++round) {
        for (std::size_t index = 0; index < table.size(); ++index) {
            const Bytes input = random_input(rng, index);
            const std::uint64_t gas = gas_limits[rng() % std::size(gas_limits)];
            SCOPED_TRACE(::testing::Message() << "precompile " << index + 1 << ", gas " << gas << ", input "
                                              << to_hex(input));
            const auto r = table[index].run(input, gas);
            ASSERT_LE(r.gas_used, gas);
            if (r.status != Status::Success) {
                ASSERT_EQ(r.gas_used, gas);
                ASSERT_TRUE(r.output.empty());
            } else if (const long size = expected_output_size(index, input); size >= 0) {
                ASSERT_EQ(static_cast<long>(r.output.size()), size);
            } else if (index == 0) {
                ASSERT_TRUE(r.output.empty() || r.output.size() == 32);
            }
            ASSERT_EQ(table[index].run(input, gas), r);
        }
    }
}

}  // namespace
}  // namespace tessaril::precompiles
