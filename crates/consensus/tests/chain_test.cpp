// The chain handle: queries, submission and the work notifier, production,
// each validation refusal with its text, commit accounting and an injected
// batch failure.

#include <gtest/gtest.h>

#include "chain_support.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/json/writer.hpp"
#include "tessaril/log.hpp"
#include "tessaril/runtime/select.hpp"

namespace tessaril_consensus::chain {
namespace {

using namespace tessaril_consensus::testing;
using genesis::GenesisConfig;

const Key V(1);       // the only legacy validator
const Key OTHER(2);   // holds no stake
const Key ALICE(3);   // funded

constexpr std::uint64_t T0 = 1'700'000'000;

// Funds ALICE and gives V a stake of 5000 ether with a consensus key. There is no BFT section, so
// Node falls back to default staking parameters. The substr call just yields the "0x" prefix of
// ALICE's address.
GenesisConfig genesis_with_validator() {
    auto g = GenesisConfig::from_json(
        "{\"chain_id\":" + std::to_string(tessaril_types::constants::runtime_chain_id()) +
        ",\"timestamp\":" + std::to_string(T0) + ",\"alloc\":{\"" + hex(Bytes32{}).substr(0, 2) +
        tessaril::hex::encode(ALICE.address.bytes) + "\":\"1000000000000000000000000\"},\"stakes\":{\"0x" +
        tessaril::hex::encode(V.address.bytes) + "\":" + stake_json(ether(5000), 1) + "}}");
    TESSARIL_CHECK(g.has_value());
    return *g;
}

TEST(ChainQueries, OnAnEmptyDatabase) {
    TestDb t;
    auto pool = std::make_shared<Mempool>(account_source(t.state));
    Chain chain(t.state, t.blocks, pool, {}, {});
    auto head = chain.head_block();
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().message(), "chain not initialized (no genesis)");
    // An empty database still answers head_number with 0, while head_block and proposer_at_round
    // report the missing genesis.
    EXPECT_EQ(*chain.head_number(), 0u);
    auto proposer = chain.proposer_at_round(0);
    ASSERT_FALSE(proposer);
    EXPECT_EQ(proposer.error().kind, ConsensusError::Kind::NotInitialized);
}

TEST(ChainQueries, RangesCertificatesAndProposers) {
    Node a(genesis_with_validator());
    for (std::uint64_t i = 1; i <= 4; ++i) ASSERT_TRUE(a.chain->produce_block(V.seal(), T0 + i, 0));
    // Blocks one second apart are all in round 0, and V as sole validator wins each draw.
    struct Case {
        std::uint64_t from, to;
        std::size_t count;
    };
    // The cases cover a reversed range, an end beyond the head, the genesis block alone and an
    // inner range whose two ends are both included.
    for (const Case& c : {Case{5, 3, 0}, Case{1, 10, 4}, Case{0, 0, 1}, Case{2, 3, 2}}) {
        SCOPED_TRACE(c.from);
        EXPECT_EQ(a.chain->blocks_in_range(c.from, c.to).size(), c.count);
    }
    // The call succeeds but holds an empty optional, since blocks made by produce_block carry no
    // commit certificate.
    EXPECT_FALSE(*a.chain->commit_certificate(2));
    EXPECT_EQ(*a.chain->proposer_at_round(0), V.address);
    // With the set emptied, the query still succeeds but names no proposer.
    a.chain->set_validators({});
    EXPECT_FALSE(*a.chain->proposer_at_round(0));
    EXPECT_EQ(*a.chain->head_timestamp(), T0 + 4);
}

TEST(ChainSubmit, PoolsForwardsAndWakes) {
    Node a(genesis_with_validator());
    tessaril::runtime::Runtime rt({.worker_threads = 1});
    const Transaction tx = transfer(ALICE, 0, OTHER.address, 1);
    const Transaction bad = transfer(ALICE, 0, OTHER.address, 1, 21'000);
    EXPECT_TRUE(a.chain->submit_transaction(tx)) << "before any sender: pooled, not forwarded";
    auto [first, first_rx] = tessaril::runtime::mpsc::unbounded_channel<Transaction>();
    auto [second, second_rx] = tessaril::runtime::mpsc::unbounded_channel<Transaction>();
    a.chain->set_tx_sender(first);
    // The first sender stays in place: the checks below find the transaction in its channel and
    // nothing in the second.
    a.chain->set_tx_sender(second);
    const Transaction next = transfer(ALICE, 1, OTHER.address, 1);
    ASSERT_TRUE(a.chain->submit_transaction(next));
    auto refused = a.chain->submit_transaction(next);
    ASSERT_FALSE(refused) << "a duplicate is refused and not forwarded";
    EXPECT_TRUE(first_rx.try_recv().has_value());
    // One message in the first channel shows two things: the transaction pooled before a sender
    // existed is not sent later, and the refused duplicate is not sent either.
    EXPECT_FALSE(first_rx.try_recv().has_value());
    EXPECT_FALSE(second_rx.try_recv().has_value());
    (void)bad;

    // The notifications above stored one permit: the next wait completes at once.
    auto waited = rt.block_on([](Chain c) -> tessaril::runtime::Task<bool> {
        using namespace tessaril::runtime;
        // A select that takes another branch leaves the permit for the next wait.
        auto r = co_await select(on_sleep(std::chrono::seconds(0)), on_notified(c.work()));
        const bool took_notifier = r && r->index() == 1;
        // Either branch of the select may win. If the timer did, the permit is still stored and
        // this wait returns at once; a lost permit would leave the test hanging.
        if (!took_notifier) co_await c.wait_for_work();
        co_return true;
    }(*a.chain));
    ASSERT_TRUE(waited);
    EXPECT_TRUE(*waited);
}

TEST(ChainSubmit, AnAbandonedWaitKeepsThePermit) {
    Node a(genesis_with_validator());
    tessaril::runtime::Runtime rt({.worker_threads = 1});
    auto done = rt.block_on([](Chain c) -> tessaril::runtime::Task<bool> {
        using namespace tessaril::runtime;
        // Nobody notified yet: the sleep wins and the wait is abandoned.
        auto r = co_await select(on_sleep(std::chrono::milliseconds(5)), on_notified(c.work()));
        // The sleep must be the branch that completes; otherwise a permit existed before the
        // notifications and the test would prove nothing.
        if (!r || r->index() != 0) co_return false;
        c.work().notify_one();
        c.work().notify_one();  // two notifications, one permit
        co_await c.wait_for_work();
        // The wait above used the single stored permit, so a further try_take has to fail.
        co_return !c.work().try_take();
    }(*a.chain));
    ASSERT_TRUE(done);
    EXPECT_TRUE(*done);
}

TEST(ChainCheckpoint, CopiesTheDatabaseAtTheHead) {
    Node a(genesis_with_validator());
    ASSERT_TRUE(a.chain->produce_block(V.seal(), T0 + 1, 0));
    const auto dir = a.db.dir.path() / "cp";
    auto n = a.chain->checkpoint(dir);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 1u);
    // Opening the directory as a database of its own shows that the checkpoint can be read without
    // the source chain.
    const Database copy = TestDb::open(dir);
    EXPECT_EQ(*BlockStore(copy).head_number(), 1u);
    // The directory exists by now, so a second checkpoint to the same path must fail and not
    // overwrite the first.
    auto again = a.chain->checkpoint(dir);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message().rfind("storage error: rocksdb error: ", 0), 0u);
    // The explicit length 8 keeps the zero byte and the text after it in the string; a plain
    // literal would stop at "bad".
    auto nul = a.chain->checkpoint(std::string("bad\0path", 8));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().message().rfind("storage error: rocksdb error: ", 0), 0u) << nul.error().message();
}

TEST(ChainProduce, ChecksTheSlotAndTheLottery) {
    Node a(genesis_with_validator());
    struct Case {
        const char* name;
        const Key* key;
        std::uint64_t dt, round;
        const char* message;
    };
    const std::string v = checksum_address(V.address), o = checksum_address(OTHER.address);
    // Rounds last six seconds, so 13 seconds after the parent is round 13 / 6 = 2, and rounds 1
    // and 3 are both refused. The valid case comes last because it moves the head on which the
    // others are measured.
    const Case cases[] = {
        {"13 s after the parent is round 2", &V, 13, 1, "invalid proposer: round 1 does not match timestamp"},
        {"round 3 too", &V, 13, 3, "invalid proposer: round 3 does not match timestamp"},
        {"not the proposer", &OTHER, 1, 0, "invalid proposer: expected "},
        {"right slot", &V, 13, 2, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Read inside the loop, so each offset is taken from the current head.
        const std::uint64_t parent_ts = *a.chain->head_timestamp();
        auto r = a.chain->produce_block(c.key->seal(), parent_ts + c.dt, c.round);
        if (!c.message) {
            ASSERT_TRUE(r) << r.error().message();
            // The header's nonce field carries the round.
            EXPECT_EQ(r->header.nonce, c.round);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message().rfind(c.message, 0), 0u) << r.error().message();
        }
    }
    // The head is now at T0 + 13, so timestamp 5 lies before its parent.
    auto early = a.chain->produce_block(V.seal(), 5, 0);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message(), fmt::format("invalid proposer: timestamp 5 before parent {}", T0 + 13));
    // One second after the parent, round 0 is the right slot, so the refusal comes from the
    // proposer check alone.
    auto wrong = a.chain->produce_block(OTHER.seal(), T0 + 14, 0);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), fmt::format("invalid proposer: expected {}, got {} (round 0)", v, o));
}

// A block built on A's head by V (unsealed), to be mutated and offered to B.
Block build_on(const Node& a, std::uint64_t dt, std::uint64_t round, bool with_tx = true) {
    // Node a stays at its own head, because build_stage returns the block without committing it.
    // Repeated calls therefore build on the same parent.
    const Block parent = *a.chain->head_block();
    // The result is dropped on purpose, as a repeated call offers a transaction the pool may
    // already hold.
    if (with_tx) (void)a.chain->submit_transaction(transfer(ALICE, 0, OTHER.address, 7));
    auto built = a.chain->build_stage(parent, V.address, parent.header.timestamp + dt, round, std::nullopt);
    TESSARIL_CHECK(built.has_value());
    return std::move(built->block);
}

TEST(ChainImport, RefusesEachFaultWithItsText) {
    const GenesisConfig g = genesis_with_validator();
    // Both nodes start from the same genesis and so share its hash, which lets a block built on
    // a's head extend b's.
    Node a(g);
    Node b(g);
    const Block parent = *b.chain->head_block();
    const std::string parent_hash = hex(parent.header.hash());
    const std::string v = checksum_address(V.address), o = checksum_address(OTHER.address);
    const Block good = build_on(a, 3, 0);
    struct Case {
        const char* name;
        std::function<void(Block&)> mutate;
        // False where the seal itself is under test: the block then stays unsealed or has been
        // signed by the mutation.
        bool seal_with_v;
        // The clock handed to import_block_at, fixed for each case so that the check on future
        // timestamps does not depend on real time.
        std::uint64_t now;
        std::string message;
        const char* warn = nullptr;
    };
    // Each mutation has to pass the checks that run before the one it targets. The "future" case,
    // for example, also sets nonce 2, because 16 / 6 = 2 is the round that fits its timestamp. The
    // expected texts are prefixes, so some stop before a computed value.
    std::vector<Case> cases = {
        {"number", [](Block& x) { x.header.number = 2; }, true, T0, "non-sequential block number: expected 1, got 2"},
        {"parent", [](Block& x) { x.header.parent_hash = Bytes32{}; }, true, T0,
         "parent hash mismatch: header says " + hex(Bytes32{}) + ", chain head is " + parent_hash},
        {"time order", [](Block& x) { x.header.timestamp = T0 - 1; }, true, T0,
         fmt::format("invalid proposer: timestamp {} before parent {}", T0 - 1, T0)},
        {"future", [](Block& x) { x.header.timestamp = T0 + 16; x.header.nonce = 2; }, true, T0,
         fmt::format("invalid proposer: timestamp {} too far in the future (now {})", T0 + 16, T0)},
        {"bft on a legacy block comes before the lottery",
         [](Block& x) { x.bft = tessaril_types::block::BftData{}; x.header.nonce = 9; }, true, T0 + 3,
         "invalid header bft: header present, expected absent on PoS blocks"},
        {"round", [](Block& x) { x.header.nonce = 1; }, true, T0 + 3,
         fmt::format("invalid proposer: round 1 does not match timestamp {} (parent ts {})", T0 + 3, T0)},
        {"beneficiary", [](Block& x) { x.header.beneficiary = OTHER.address; }, true, T0 + 3,
         fmt::format("invalid proposer: expected {}, got {}", v, o)},
        {"static header", [](Block& x) { x.header.gas_limit = 29'999'999; }, true, T0 + 3,
         "invalid header gas_limit: header 29999999, expected 30000000"},
        {"unsealed", [](Block&) {}, false, T0 + 3, "invalid seal: invalid signature: block is not sealed"},
        {"sealed by another key", [](Block& x) { (void)x.sign(OTHER.seal()); }, false, T0 + 3,
         fmt::format("invalid seal: sealed by {}, beneficiary is {}", o, v)},
        {"execution",
         [](Block& x) {
             // ALICE's next nonce is 0, so 5 fails in execution.
             x.transactions[0] = transfer(ALICE, 5, OTHER.address, 7);
             // Without a new root the static header check would refuse the block before it is
             // executed.
             x.header.transactions_root = compute_transactions_root(x.transactions);
         },
         true, T0 + 3, "evm error: invalid transaction: tx "},
        {"gas used", [](Block& x) { x.header.gas_used += 1; }, true, T0 + 3,
         "gas used mismatch: header 21001, computed 21000"},
        {"receipts root", [](Block& x) { x.header.receipts_root = Bytes32{}; }, true, T0 + 3,
         "invalid header receipts_root: header " + hex(Bytes32{})},
        {"logs bloom", [](Block& x) { x.header.logs_bloom.bytes[0] = 1; }, true, T0 + 3,
         "invalid header logs_bloom: header 0x01"},
        {"staking root first",
         [](Block& x) {
             // Both roots are wrong here, and the expected text names the value from mix_hash,
             // which shows that it is compared before state_root.
             x.header.mix_hash = Bytes32{};
             x.header.state_root = Bytes32{};
         },
         true, T0 + 3, "state root mismatch: header " + hex(Bytes32{}) + ", computed " + hex(good.header.mix_hash),
         "STAKING root mismatch blk=1"},
        {"state root", [](Block& x) { x.header.state_root = Bytes32{}; }, true, T0 + 3,
         "state root mismatch: header " + hex(Bytes32{}) + ", computed " + hex(good.header.state_root),
         "STATE root mismatch blk=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case mutates a fresh copy, so changes do not add up.
        Block x = good;
        c.mutate(x);
        // Sealing has to follow the mutation, because a seal made earlier would no longer match
        // the changed header.
        if (c.seal_with_v) {
            ASSERT_TRUE(x.sign(V.seal()));
        }
        // The filter keeps warnings and above, so the two root mismatches must log exactly one
        // record and the other refusals none.
        auto capture = std::make_shared<tessaril::log::CaptureSubscriber>(*tessaril::log::Filter::parse("warn"));
        tessaril::log::ScopedSubscriber scoped(capture);
        auto r = b.chain->import_block_at(x, c.now);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message().rfind(c.message, 0), 0u) << r.error().message();
        const auto records = capture->records();
        if (c.warn) {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].message.rfind(c.warn, 0), 0u) << records[0].message;
        } else {
            EXPECT_TRUE(records.empty());
        }
        // A refused import must leave the head at genesis; the later cases also rely on this,
        // since they all offer block 1.
        EXPECT_EQ(*b.chain->head_number(), 0u);
    }
    // The unchanged block is accepted after all the refusals, which shows that none of them left
    // something behind in b.
    Block sealed = good;
    ASSERT_TRUE(sealed.sign(V.seal()));
    auto ok = b.chain->import_block_at(sealed, T0 + 3);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->size(), 1u);
    // The head has moved to 1, so the same block now fails the number check, before its parent
    // hash is looked at.
    auto twice = b.chain->import_block_at(sealed, T0 + 3);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(), "non-sequential block number: expected 2, got 1");
}

TEST(ChainImport, EmptyLegacySetSkipsTheRoundAndTheSeal) {
    const GenesisConfig g = genesis_with_validator();
    Node a(g);
    Node b(g);
    b.chain->set_validators({});
    // Round 7 does not fit a block three seconds after its parent, and the block carries no seal.
    // It is imported because an empty set has no proposer to check against.
    Block x = build_on(a, 3, 7, false);
    EXPECT_TRUE(b.chain->import_block_at(x, T0 + 3));
}

TEST(ChainBft, VerifiesAndCommitsWithTheCertificate) {
    const GenesisConfig g = genesis_with_validator();
    Node a(g);
    Node b(g);
    // The requested time lies ten seconds before the parent, and the builder raises it to the
    // parent's timestamp.
    auto proposal = a.chain->bft_build_block(V.address, T0 - 10, 0, {});
    ASSERT_TRUE(proposal) << proposal.error().message();
    EXPECT_EQ(proposal->header.timestamp, T0) << "never older than the parent";
    EXPECT_EQ(*a.chain->head_number(), 0u) << "building commits nothing";

    // This block is valid apart from its time, so the same block can be refused with the clock
    // check and accepted without it.
    Block future = *a.chain->bft_build_block(V.address, T0 + 16, 0, {});
    auto refused = b.chain->bft_verify_block(future, V.address, true, T0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), fmt::format("invalid proposer: timestamp {} too far in the future (now {})",
                                                     T0 + 16, T0));
    // With the third argument false, the clock value of 0 plays no part; otherwise T0 + 16 would
    // be far in the future.
    EXPECT_TRUE(b.chain->bft_verify_block(future, V.address, false, 0)) << "synced values skip the clock";

    // The beneficiary must equal the staker that the caller names as proposer, even though the
    // block itself is unchanged.
    auto wrong = b.chain->bft_verify_block(*proposal, OTHER.address, true, T0);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(),
              fmt::format("invalid proposer: beneficiary {} is not the proposer's staker {}",
                          checksum_address(V.address), checksum_address(OTHER.address)));
    Block bare = *proposal;
    // Removing the BFT data is the reverse of the legacy case in the import test, where its
    // presence is the fault.
    bare.bft.reset();
    auto absent = b.chain->bft_verify_block(bare, V.address, true, T0);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().message(), "invalid header bft: header absent, expected BFT consensus data");

    // Arbitrary bytes are enough, as the test checks that the certificate is stored and read back
    // unchanged.
    const tessaril::Bytes cert{0x0a, 0x01, 0x02};
    auto capture = std::make_shared<tessaril::log::CaptureSubscriber>();
    // The subscriber has to be in place before the commit, or its log line would be missed.
    tessaril::log::ScopedSubscriber scoped(capture);
    ASSERT_TRUE(b.chain->bft_commit_block(*proposal, V.address, cert));
    // The first dereference opens the result and the second the optional inside it.
    EXPECT_EQ(**b.chain->commit_certificate(1), cert);
    bool logged = false;
    for (const auto& r : capture->records()) {
        logged |= r.message == fmt::format("BFT commit height=1 hash={} txs=0", hex(proposal->header.hash()));
    }
    EXPECT_TRUE(logged);
}

// Zero-byte calldata is the cheapest size per gas (512,520 gas for the
// largest input), so a block of such transactions is the largest JSON a pool
// can hand the builder. A byte budget keeps the longest prefix of the
// candidates that fits, in nonce order, and leaves the rest in the pool.
TEST(ChainBft, TheByteBudgetKeepsTheLongestFittingPrefix) {
    const GenesisConfig g = genesis_with_validator();
    Node a(g);
    // The gas of 58 such transactions is 58 * 512,520 = 29,726,160, within the block limit of
    // 30,000,000; a 59th would exceed it.
    constexpr std::size_t N = 58;
    for (std::uint64_t n = 0; n < N; ++n) {
        auto tx = transfer(ALICE, n, OTHER.address, 1, 512'520, tessaril::Bytes(tessaril_mempool::MAX_TX_INPUT_BYTES, 0));
        ASSERT_TRUE(a.chain->submit_transaction(std::move(tx)));
    }
    // Serializes the block with the types' own JSON writer, so the test measures the real text
    // length and does not estimate it.
    const auto json_size = [](const Block& b) {
        std::string text;
        tessaril::json::Writer w(text);
        tessaril_types::block::write_value(w, b);
        return text.size();
    };
    // Built without a budget, this block gives the full candidate list that the shorter ones are
    // compared with.
    auto whole = a.chain->bft_build_block(V.address, T0, 0, {});
    ASSERT_TRUE(whole) << whole.error().message();
    const std::size_t candidates = whole->transactions.size();
    ASSERT_GT(candidates, 2u);

    // The budgets include 4 MiB less 64 KiB (4,128,768 bytes), the exact size of the whole block,
    // one byte less, and 10 bytes, which is too small for even an empty block.
    for (const std::size_t budget : {std::size_t{(4u << 20) - (64u << 10)}, json_size(*whole), json_size(*whole) - 1,
                                     std::size_t{600'000}, std::size_t{2'000}, std::size_t{10}}) {
        auto block = a.chain->bft_build_block(V.address, T0, 0, {}, budget);
        ASSERT_TRUE(block) << block.error().message();
        const std::size_t k = block->transactions.size();
        // An empty block may be larger than the budget, so the size limit is checked just for
        // blocks with transactions.
        if (k > 0) {
            EXPECT_LE(json_size(*block), budget) << budget;
        }
        for (std::size_t i = 0; i < k; ++i) EXPECT_EQ(block->transactions[i].nonce, i) << "a prefix in nonce order";
        if (k < candidates) {
            // Adding the next candidate back must break the budget; without this check, a builder
            // that stops too early would pass.
            Block more = *block;
            more.transactions.push_back(whole->transactions[k]);
            // The header is measured with the widest gas figure (20 digits).
            EXPECT_GT(json_size(more) + 20, budget) << "one more candidate would not fit " << budget;
        }
    }
    EXPECT_EQ(a.chain->bft_build_block(V.address, T0, 0, {}, (4u << 20) - (64u << 10))->transactions.size(), candidates)
        << "every candidate the pool offers fits the pub/sub budget";
    EXPECT_EQ(a.chain->bft_build_block(V.address, T0, 0, {}, std::size_t{600'000})->transactions.size(), 2u);
    EXPECT_EQ(a.pool->size(), N) << "building takes nothing out of the pool";
}

TEST(ChainCommit, CountsMissedSlotsAndJails) {
    // Two validators; V2 sits at 199 missed slots. Rounds that V2 would have
    // had and skipped count against it.
    const Key V2(4);
    auto g = genesis_with_validator();
    StakeInfo s;
    // The stake equals V's, so both validators are drawn equally often on average.
    s.staked = ether(5000);
    // One more miss brings the count to 200, at which V2 is jailed.
    s.missed_blocks = 199;
    g.stakes[V2.address] = s;
    StakeInfo vs = g.stakes[V.address];
    // V starts with a count above zero, so the reset checked after its first block is visible.
    vs.missed_blocks = 3;
    g.stakes[V.address] = vs;
    Node a(g);
    // V produces every block; the first one at a round above 0 skipped V2's slot.
    bool jailed = false;
    // The draw depends on block hashes, so it is not known in advance when V2 gets round 0. The
    // loop goes on until that happens, with 40 blocks as its bound.
    for (int attempt = 0; attempt < 40 && !jailed; ++attempt) {
        const Block head = *a.chain->head_block();
        const auto set = a.chain->validators();
        std::uint64_t round = 0;
        while (*set.proposer_for(head.header.number + 1, head.header.hash(), round) != V.address) ++round;
        // Six seconds per skipped round make the timestamp match the round. At round 0 it equals
        // the parent's, which is allowed.
        ASSERT_TRUE(a.chain->produce_block(V.seal(), head.header.timestamp + 6 * round, round));
        EXPECT_EQ((**a.db.state.get_stake(V.address)).missed_blocks, 0u) << "the producer's count resets";
        // When V wins round 0, no slot of V2 was skipped and its count has nothing to show yet.
        if (round == 0) continue;
        EXPECT_TRUE((**a.db.state.get_stake(V2.address)).jailed);
        EXPECT_EQ((**a.db.state.get_stake(V2.address)).missed_blocks, 200u) << "counted once however many rounds";
        // Jailing takes V2 out of the chain's live set with the same block, so it cannot be drawn
        // for the next one.
        EXPECT_FALSE(a.chain->validators().stakes().contains(V2.address));
        jailed = true;
    }
    EXPECT_TRUE(jailed);
    const std::uint64_t head = *a.chain->head_number();
    // A commit stores validator snapshots up to two heights ahead of the head and no further.
    EXPECT_TRUE(*a.chain->validator_snapshot(head + 2));
    EXPECT_FALSE(*a.chain->validator_snapshot(head + 3));
}

TEST(ChainCommit, AFailedBatchChangesNothing) {
    const GenesisConfig g = genesis_with_validator();
    Chain::Options failing;
    // Replaces the final database write of a commit with an error. Node initializes the genesis
    // before it builds the chain, so that step is not affected.
    failing.write_batch = [](const Database&) -> tessaril::Result<void, StorageError> {
        return StorageError::rocksdb("injected");
    };
    Node a(g, failing);
    ASSERT_TRUE(a.chain->submit_transaction(transfer(ALICE, 0, OTHER.address, 7)));
    // Taken before the attempt, so that the set can be compared after the failure.
    const auto set_before = a.chain->validators();
    auto r = a.chain->produce_block(V.seal(), T0 + 1, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "storage error: rocksdb error: injected");
    // The head, the validator set, the pool and the block store are each checked, because a commit
    // changes all four. The transaction has to remain pooled so that a later block can still
    // include it.
    EXPECT_EQ(*a.chain->head_number(), 0u);
    EXPECT_EQ(a.chain->validators(), set_before);
    EXPECT_EQ(a.pool->size(), 1u);
    EXPECT_FALSE(*a.db.blocks.get_block_by_number(1));
}

}  // namespace
}  // namespace tessaril_consensus::chain
