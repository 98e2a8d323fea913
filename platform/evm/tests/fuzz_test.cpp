// Random bytecode, bounded by gas: every program must end in one of the
// outcomes without touching memory it does not own (run under ASan).

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tessaril/evm_engine/evm.hpp"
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

struct FuzzCase {
    testing::TestDatabase db;
    Env env;
};

FuzzCase random_case(std::mt19937_64& rng) {
    FuzzCase c;
    const Address sender = address_of(0xee);
    c.db.put(sender, Uint256(1'000'000'000'000ULL));
    for (std::uint8_t a = 0xc0; a < 0xc3; ++a) c.db.put(address_of(a), 1000, random_code(rng), 1);
    c.env.block.number = 10;
    c.env.block.gas_limit = 30'000'000;
    c.env.tx.caller = sender;
    c.env.tx.gas_limit = 60'000 + rng() % 100'000;
    c.env.tx.gas_price = 1;
    c.env.tx.to = address_of(0xc0);
    c.env.tx.value = rng() % 3;
    c.env.tx.data = random_code(rng);
    if (rng() % 8 == 0) c.env.tx.to.reset();
    return c;
}

class Fuzz : public ::testing::TestWithParam<Dispatch> {};
INSTANTIATE_TEST_SUITE_P(Dispatch, Fuzz, ::testing::Values(Dispatch::Switch, Dispatch::ComputedGoto),
                         [](const auto& info) { return info.param == Dispatch::Switch ? "Switch" : "ComputedGoto"; });

TEST_P(Fuzz, RandomBytecodeEndsInAnOutcome) {
    std::mt19937_64 rng(tessaril::testing::test_seed("Fuzz.RandomBytecodeEndsInAnOutcome"));
    AnalysisCache cache;
    ExecutionContext context(ExecutionContext::Options{.dispatch = GetParam()});
    std::size_t outcomes[3] = {};
    for (int round = 0; round < 1500; ++round) {
        FuzzCase c = random_case(rng);
        auto out = execute(c.db, c.env, PrecompileTable{}, &cache, context);
        ASSERT_TRUE(out) << out.error().message();
        ++outcomes[out->result.index()];
        const std::uint64_t used = std::visit([](const auto& r) { return r.gas_used; }, out->result);
        ASSERT_LE(used, c.env.tx.gas_limit);
    }
    std::printf("success %zu, revert %zu, halt %zu\n", outcomes[0], outcomes[1], outcomes[2]);
    EXPECT_GT(outcomes[0], 0u);
    EXPECT_GT(outcomes[2], 0u);
}

/// The change set in a canonical order: accounts by address, slots by key
/// (the engine's own order follows its hash tables).
ChangeSet canonical(ChangeSet changes) {
    // Sorted through indexes, then moved once: gcc 12 misreads the swaps of
    // a whole-element sort as reads of an uninitialized optional.
    std::vector<std::size_t> order(changes.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return changes[a].address < changes[b].address; });
    ChangeSet sorted;
    sorted.reserve(changes.size());
    for (const std::size_t i : order) sorted.push_back(std::move(changes[i]));
    for (auto& c : sorted)
        std::sort(c.slots.begin(), c.slots.end(), [](const auto& a, const auto& b) { return a.slot < b.slot; });
    return sorted;
}

// Differential: the switch and computed-goto loops, each with a context
// reused across rounds, and a fresh execution without context must agree on
// the outcome, the gas, the logs and every state change.
TEST(FuzzDifferential, DispatchVariantsAndReusedContextsAgree) {
    std::mt19937_64 rng(tessaril::testing::test_seed("FuzzDifferential.DispatchVariantsAndReusedContextsAgree"));
    AnalysisCache cache;
    ExecutionContext by_switch(ExecutionContext::Options{.dispatch = Dispatch::Switch});
    ExecutionContext by_goto(ExecutionContext::Options{.dispatch = Dispatch::ComputedGoto});
    for (int round = 0; round < 1500; ++round) {
        SCOPED_TRACE(round);
        FuzzCase c = random_case(rng);
        auto fresh = execute(c.db, c.env, PrecompileTable{});
        auto a = execute(c.db, c.env, PrecompileTable{}, &cache, by_switch);
        auto b = execute(c.db, c.env, PrecompileTable{}, &cache, by_goto);
        ASSERT_TRUE(fresh && a && b);
        EXPECT_EQ(a->result, fresh->result);
        EXPECT_EQ(b->result, fresh->result);
        const ChangeSet expect = canonical(std::move(fresh->changes));
        EXPECT_EQ(canonical(std::move(a->changes)), expect);
        EXPECT_EQ(canonical(std::move(b->changes)), expect);
    }
}

}  // namespace
}  // namespace tessaril::evm
