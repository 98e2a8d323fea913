// Two independent nodes from one genesis: every block that A produces (legacy
// production, then BFT building and commit) is imported on B, over transfers,
// contract creations and calls, staking transactions, emission and a downtime
// jailing; both must reach the same state and staking roots at every height.

#include <gtest/gtest.h>

#include <random>

#include "chain_support.hpp"
#include "tessaril/evm/constants.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/testing/seed.hpp"

namespace tessaril_consensus::chain {
namespace {

using namespace tessaril_consensus::testing;
using genesis::GenesisConfig;
using tessaril_types::block::BftData;

constexpr std::uint64_t T0 = 1'700'000'000;

// A counter contract: the runtime adds one to slot 0 and logs the new value.
//   PUSH1 0 SLOAD PUSH1 1 ADD DUP1 PUSH1 0 SSTORE PUSH1 0 MSTORE PUSH1 32 PUSH1 0 LOG0 STOP
const tessaril::Bytes RUNTIME = *tessaril::hex::decode("60005460010180600055600052602060" "00a000");

tessaril::Bytes init_code() {
    // Copies the runtime to memory and returns it.
    tessaril::Bytes code = *tessaril::hex::decode("60" "13" "80" "600c" "6000" "39" "6000" "f3");
    code.insert(code.end(), RUNTIME.begin(), RUNTIME.end());
    return code;
}

std::string address_key(const AccountAddress& a) { return "\"0x" + tessaril::hex::encode(a.bytes) + "\""; }

TEST(TwoChains, ProducedBlocksImportWithEqualRoots) {
    tessaril_types::constants::set_genesis_timestamp(T0);
    const Key v1(11), v2(12), alice(13), bob(14), carol(15);
    // v1 signs every commit, v2 never: with a 10-block liveness window v2 is
    // jailed at the first window end of the BFT part.
    const std::string g_text = "{\"chain_id\":" + std::to_string(tessaril_types::constants::runtime_chain_id()) +
                               ",\"timestamp\":" + std::to_string(T0) + ",\"alloc\":{" + address_key(alice.address) +
                               ":\"1000000000000000000000000\"," + address_key(bob.address) +
                               ":\"1000000000000000000000000\"},\"stakes\":{" + address_key(v1.address) + ":" +
                               stake_json(ether(5000), 1) + "," + address_key(v2.address) + ":" +
                               stake_json(ether(3000), 2) +
                               "},\"bft\":{\"staking\":{\"liveness_window\":10,\"min_eligible_blocks\":5,"
                               "\"min_signed_pct\":50,\"unbonding_secs\":30}}}";
    auto g = GenesisConfig::from_json(g_text);
    ASSERT_TRUE(g) << g.error().to_string();
    Node a(*g);
    Node b(*g);
    std::mt19937_64 rng(tessaril::testing::test_seed("TwoChains"));
    std::uint64_t alice_nonce = 0, bob_nonce = 0;
    std::optional<AccountAddress> counter;
    std::size_t transfers = 0, calls = 0, staking = 0, txs = 0;

    auto submit = [&](std::uint64_t height) {
        const int n = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < n; ++i) {
            auto pick = rng() % 6;
            // One stake and one unbond at fixed heights, whatever the draws:
            // a seed could otherwise draw fewer than the two checked below.
            if (i == 0 && height == 5) pick = 2;
            if (i == 0 && height == 6) pick = 3;
            Transaction tx;
            if (pick == 0 && !counter) {
                tx = transfer(alice, alice_nonce, std::nullopt, 0, 200'000, init_code());
                const Bytes32 h = tx.hash();
                (void)h;
            } else if (pick == 1 && counter) {
                tx = transfer(alice, alice_nonce, counter, 0, 100'000);
                ++calls;
            } else if (pick == 2 && i == 0 && height % 5 == 0) {
                // alice stakes with a fresh key, later unbonds part of it
                tessaril::Bytes key(32, 0);
                key[0] = 9;
                tx = transfer(alice, alice_nonce, tessaril_evm::STAKING_ADDRESS, ether(1200), 60'000, key);
                ++staking;
            } else if (pick == 3 && i == 0 && height % 3 == 0) {
                tessaril::Bytes amount(32, 0);
                amount[31] = 1;
                amount[30] = 0x10;
                tx = transfer(alice, alice_nonce, tessaril_evm::STAKING_ADDRESS, 0, 60'000, amount);
                ++staking;
            } else if (pick == 4) {
                tx = transfer(bob, bob_nonce, carol.address, Uint256(rng() % 1000 + 1));
                ASSERT_TRUE(a.chain->submit_transaction(tx));
                ++bob_nonce;
                ++transfers;
                continue;
            } else {
                tx = transfer(alice, alice_nonce, carol.address, Uint256(rng() % 1000 + 1));
                ++transfers;
            }
            auto r = a.chain->submit_transaction(tx);
            ASSERT_TRUE(r) << r.error().message();
            ++alice_nonce;
        }
    };
    auto note_contract = [&](const std::vector<Receipt>& receipts) {
        for (const auto& r : receipts) {
            if (r.contract_address && !counter) counter = r.contract_address;
        }
    };
    auto same_roots = [&](const Block& block) {
        EXPECT_EQ(*b.chain->head_number(), block.header.number);
        EXPECT_EQ(*a.db.state.compute_state_root(), *b.db.state.compute_state_root());
        EXPECT_EQ(*a.db.state.compute_staking_root(), *b.db.state.compute_staking_root());
        EXPECT_EQ(block.header.state_root, *b.db.state.compute_state_root());
    };

    // Legacy part: the lottery picks v1 or v2 each slot.
    const std::uint64_t legacy_blocks = 60;
    for (std::uint64_t i = 0; i < legacy_blocks; ++i) {
        submit(i + 1);
        const Block head = *a.chain->head_block();
        const std::uint64_t round = rng() % 3 == 0 ? 1 : 0;
        const auto proposer = *a.chain->proposer_at_round(round);
        ASSERT_TRUE(proposer);
        // Staking makes alice a validator too.
        const Key& k = *proposer == v1.address ? v1 : *proposer == v2.address ? v2 : alice;
        const std::uint64_t ts = head.header.timestamp + 6 * round + rng() % 6;
        auto block = a.chain->produce_block(k.seal(), ts, round);
        ASSERT_TRUE(block) << block.error().message();
        txs += block->transactions.size();
        auto receipts = b.chain->import_block_at(*block, ts);
        ASSERT_TRUE(receipts) << receipts.error().message();
        note_contract(*receipts);
        same_roots(*block);
    }

    // BFT part: v1 proposes and signs every commit; v2's key never signs.
    tessaril_types::Bytes32 v1_key{};
    v1_key.bytes[0] = 1;
    for (std::uint64_t i = 0; i < 50; ++i) {
        submit(legacy_blocks + i + 1);
        BftData bft;
        bft.last_commit = tessaril_types::ByteString(tessaril::Bytes{0x01, static_cast<std::uint8_t>(i)});
        bft.last_commit_signers = {v1_key};
        const std::uint64_t ts = *a.chain->head_timestamp() + 1 + rng() % 4;
        auto block = a.chain->bft_build_block(v1.address, ts, 0, bft);
        ASSERT_TRUE(block) << block.error().message();
        ASSERT_TRUE(b.chain->bft_verify_block(*block, v1.address, true, ts));
        const tessaril::Bytes cert{0x0a, static_cast<std::uint8_t>(i)};
        auto on_a = a.chain->bft_commit_block(*block, v1.address, cert);
        ASSERT_TRUE(on_a) << on_a.error().message();
        auto on_b = b.chain->bft_commit_block(*block, v1.address, cert);
        ASSERT_TRUE(on_b) << on_b.error().message();
        txs += block->transactions.size();
        note_contract(*on_b);
        same_roots(*block);
    }

    const auto v2_stake = **b.db.state.get_stake(v2.address);
    EXPECT_TRUE(v2_stake.jailed) << "v2 signed nothing in its windows";
    EXPECT_LT(v2_stake.staked, ether(3000)) << "and was slashed";
    EXPECT_FALSE((**b.db.state.get_stake(v1.address)).jailed);
    EXPECT_GT((**b.db.state.get_account(tessaril_evm::ECOSYSTEM_FUND)).balance, Uint256{});
    EXPECT_TRUE(counter.has_value());
    EXPECT_GT(transfers, 20u);
    EXPECT_GT(calls, 3u);
    EXPECT_GT(staking, 1u);
    std::printf("110 blocks, %zu transactions (%zu transfers, %zu calls, %zu staking)\n", txs, transfers, calls,
                staking);
}

}  // namespace
}  // namespace tessaril_consensus::chain
