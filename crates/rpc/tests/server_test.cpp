// The method table over a real chain: its order and kinds, the block tag
// rule, the error objects, and the test chain every method test stands on.

#include <gtest/gtest.h>

#include "chain_fixture.hpp"

namespace tessaril_rpc::testing {
namespace {

TEST(ChainFixture, MinesLegacyAndEip1559TransfersAndCreations) {
    ChainFixture f;
    EXPECT_EQ(*f.chain->head_number(), 0u);
    ASSERT_TRUE(f.submit(ChainFixture::legacy_tx(f.alice, 0, f.bob.address, Uint256(7))));
    ASSERT_TRUE(f.submit(ChainFixture::eip1559_tx(f.alice, 1, f.carol.address, Uint256(9))));
    // PUSH1 0 PUSH1 0 RETURN: a creation with empty runtime code.
    ASSERT_TRUE(f.submit(ChainFixture::create_tx(f.bob, 0, {0x60, 0x00, 0x60, 0x00, 0xf3})));
    const Block b = f.produce();
    EXPECT_EQ(b.header.number, 1u);
    EXPECT_EQ(b.header.timestamp, GENESIS_TIME + BLOCK_INTERVAL);
    EXPECT_EQ(b.transactions.size(), 3u);
    EXPECT_EQ(f.pool->size(), 0u);
    EXPECT_EQ(f.produce().header.number, 2u);
}

}  // namespace
}  // namespace tessaril_rpc::testing
