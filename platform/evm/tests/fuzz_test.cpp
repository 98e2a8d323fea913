// Random bytecode, bounded by gas: every program must end in one of the
// outcomes without touching memory it does not own (run under ASan).

#include <gtest/gtest.h>

#include <random>

#include "tessaril/evm/evm.hpp"
#include "tessaril/testing/seed.hpp"
#include "test_support.hpp"

namespace tessaril::evm {
namespace {

using testing::address_of;

// Opcodes weighted toward the ones with operands worth fuzzing: small pushes
// keep offsets and sizes in ranges that do not fail at once.
Bytes random_code(std::mt19937_64& rng) {
    static constexpr std::uint8_t INTERESTING[] = {
        0x01, 0x02, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x10, 0x14, 0x15, 0x1a, 0x1b, 0x1c, 0x1d,
        0x20, 0x31, 0x35, 0x37, 0x39, 0x3b, 0x3c, 0x3d, 0x3e, 0x3f, 0x40, 0x47, 0x49, 0x51, 0x52, 0x53, 0x54,
        0x55, 0x56, 0x57, 0x59, 0x5a, 0x5b, 0x5c, 0x5d, 0x5e, 0x5f, 0x80, 0x81, 0x90, 0x91, 0xa0, 0xa2, 0xf0,
        0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xfa, 0xfd, 0xfe, 0xff};
    const std::size_t n = rng() % 96 + 1;
    Bytes code;
    for (std::size_t i = 0; i < n; ++i) {
        const auto pick = rng() % 8;
        if (pick < 3) {
            code.push_back(0x60);  // PUSH1 small
            code.push_back(static_cast<std::uint8_t>(rng() % 64));
        } else if (pick == 3) {
            code.push_back(static_cast<std::uint8_t>(rng()));
        } else if (pick == 4) {
            code.push_back(0x60);
            code.push_back(static_cast<std::uint8_t>(0xc0 + rng() % 3));  // one of the fuzz accounts
        } else {
            code.push_back(INTERESTING[rng() % sizeof INTERESTING]);
        }
    }
    return code;
}

TEST(Fuzz, RandomBytecodeEndsInAnOutcome) {
    std::mt19937_64 rng(tessaril::testing::test_seed("Fuzz.RandomBytecodeEndsInAnOutcome"));
    AnalysisCache cache;
    std::size_t outcomes[3] = {};
    for (int round = 0; round < 1500; ++round) {
        testing::TestDatabase db;
        const Address sender = address_of(0xee);
        db.put(sender, Uint256(1'000'000'000'000ULL));
        for (std::uint8_t a = 0xc0; a < 0xc3; ++a) db.put(address_of(a), 1000, random_code(rng), 1);
        Env env;
        env.block.number = 10;
        env.block.gas_limit = 30'000'000;
        env.tx.caller = sender;
        env.tx.gas_limit = 60'000 + rng() % 100'000;
        env.tx.gas_price = 1;
        env.tx.to = address_of(0xc0);
        env.tx.value = rng() % 3;
        env.tx.data = random_code(rng);
        if (rng() % 8 == 0) env.tx.to.reset();
        auto out = execute(db, env, PrecompileTable{}, &cache);
        ASSERT_TRUE(out) << out.error().message();
        ++outcomes[out->result.index()];
        const std::uint64_t used = std::visit([](const auto& r) { return r.gas_used; }, out->result);
        ASSERT_LE(used, env.tx.gas_limit);
    }
    std::printf("success %zu, revert %zu, halt %zu\n", outcomes[0], outcomes[1], outcomes[2]);
    EXPECT_GT(outcomes[0], 0u);
    EXPECT_GT(outcomes[2], 0u);
}

}  // namespace
}  // namespace tessaril::evm
