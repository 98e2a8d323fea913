// Admission: the order of the checks and their texts, replacement, the sender
// limit, removal, and a copy pooled between the duplicate check and the lock.

#include <functional>
#include <utility>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "pool_fixture.hpp"

namespace tessaril_mempool::testing {
namespace {

using Kind = PoolError::Kind;
// The primary std::numeric_limits template returns a zero value for a type it has no
// specialization for, so this constant depends on the standard library specializing it for u128.
// The saturation rows in the two fee tests below are built from it.
constexpr u128 U128_MAX = std::numeric_limits<u128>::max();

// A PoolError is built either from a bare Kind or from a factory that takes the numbers its text
// shows. The expected strings spell out the pool's limits (64, 122880, 1 gwei, 10%) as literals,
// so changing a limit or its wording means changing its row here as well.
TEST(PoolError, DisplayTexts) {
    struct Row {
        PoolError error;
        std::string text;
    };
    const Row rows[] = {
        {Kind::InvalidSignature, "invalid signature / cannot recover signer"},
        {Kind::WrongChainId, "wrong chain id"},
        {PoolError::nonce_too_low(5, 4), "nonce too low: account is at 5, tx has 4"},
        {Kind::InsufficientBalance, "insufficient balance for value + max gas cost"},
        {PoolError::intrinsic_gas_too_low(20'999, 21'000), "gas limit 20999 below intrinsic gas 21000"},
        {Kind::ExceedsBlockGasLimit, "gas limit exceeds block gas limit"},
        {Kind::AlreadyKnown, "transaction already known"},
        {Kind::ReplacementUnderpriced, "replacement transaction underpriced (needs a 10% fee bump)"},
        {Kind::PoolFull, "transaction pool is full"},
        {Kind::SenderLimit, "sender already has 64 pooled transactions"},
        {PoolError::storage_failure("io error: disk gone"), "storage error: io error: disk gone"},
        {Kind::FeeTooLow, "max fee per gas below the minimum of 1 gwei"},
        {Kind::TooLarge, "transaction too large (calldata above 122880 bytes)"},
        {PoolError::nonce_too_far_ahead(5, 70), "nonce too far ahead: account is at 5, tx has 70"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.error.message(), row.text);
    }
}

// One row per check boundary and per pair of checks whose order matters.
// The sender's account is at nonce 5 with the given balance unless the row
// says otherwise.
TEST(MempoolAdmission, ChecksRunInOrder) {
    // One above the id in force at run time, so it is a wrong chain id whatever the configuration
    // is.
    const std::uint64_t other_chain = tessaril_types::constants::runtime_chain_id() + 1;
    struct Row {
        const char* name;
        TxSpec spec;
        std::optional<PoolError> expect;  // none: admitted
        bool break_signature = false;
        // Funded puts the account at nonce 5 through the rig, Absent leaves the address without an
        // entry, and Failing makes the account read return an error. Exact sets the balance to the
        // computed cost and ExactMinusOne to one wei less, so the pair pins the balance check to
        // the wei.
        enum class Account { Funded, Absent, Failing, Exact, ExactMinusOne } account = Account::Funded;
    };
    using A = Row::Account;
    // An order row gives a transaction that fails at least two checks and expects the error of the
    // earlier one. Boundary rows sit on either side of a limit: ten nonzero bytes need 21,000 + 10
    // × 16 = 21,160 gas, so 21,159 is refused, while ten zero bytes need 21,040 and pass with
    // exactly that. With the account at nonce 5, nonce 69 (64 ahead) is admitted and 70 is not.
    const Row rows[] = {
        {"a plain call", {.nonce = 5}, std::nullopt},
        {"wrong chain id comes before every other check",
         {.nonce = 0, .fee_cap = 1, .gas_limit = 40'000'000, .input_len = 122'881, .chain_id = other_chain},
         Kind::WrongChainId, true},
        {"size comes before the fee floor", {.nonce = 5, .fee_cap = 1, .input_len = 122'881}, Kind::TooLarge},
        {"input of exactly 122880 bytes passes the size test",
         {.nonce = 5, .gas_limit = 21'000 + 4 * 122'880, .input_len = 122'880}, std::nullopt},
        {"the fee floor comes before signer recovery", {.nonce = 5, .fee_cap = GWEI - 1}, Kind::FeeTooLow, true},
        {"a fee cap of exactly 1 gwei passes", {.nonce = 5, .fee_cap = GWEI}, std::nullopt},
        {"an EIP-1559 fee cap one wei below 1 gwei", {.nonce = 5, .fee_cap = GWEI - 1, .tip = 0}, Kind::FeeTooLow},
        {"the floor reads the fee cap, not the tip", {.nonce = 5, .fee_cap = GWEI, .tip = 0}, std::nullopt},
        {"signer recovery comes before the gas ceiling", {.nonce = 5, .gas_limit = 30'000'001},
         Kind::InvalidSignature, true},
        {"a gas limit above 30,000,000", {.nonce = 5, .gas_limit = 30'000'001}, Kind::ExceedsBlockGasLimit},
        {"a gas limit of exactly 30,000,000 passes", {.nonce = 5, .gas_limit = 30'000'000}, std::nullopt},
        {"the gas ceiling comes before the account read", {.nonce = 5, .gas_limit = 30'000'001},
         Kind::ExceedsBlockGasLimit, false, A::Failing},
        {"a call below 21,000 gas", {.nonce = 5, .gas_limit = 20'999}, PoolError::intrinsic_gas_too_low(20'999, 21'000)},
        {"a creation with empty input needs 53,000 gas", {.nonce = 5, .gas_limit = 52'999, .create = true},
         PoolError::intrinsic_gas_too_low(52'999, 53'000)},
        {"a creation at exactly 53,000 gas passes", {.nonce = 5, .gas_limit = 53'000, .create = true}, std::nullopt},
        {"nonzero input bytes cost 16", {.nonce = 5, .gas_limit = 21'159, .input_len = 10, .input_byte = 7},
         PoolError::intrinsic_gas_too_low(21'159, 21'160)},
        {"zero input bytes cost 4", {.nonce = 5, .gas_limit = 21'040, .input_len = 10}, std::nullopt},
        {"intrinsic gas comes before the account read", {.nonce = 5, .gas_limit = 20'999},
         PoolError::intrinsic_gas_too_low(20'999, 21'000), false, A::Failing},
        {"a storage failure carries its text", {.nonce = 5}, PoolError::storage_failure("io error: disk gone"),
         false, A::Failing},
        {"nonce one below the account nonce", {.nonce = 4}, PoolError::nonce_too_low(5, 4)},
        {"nonce 69 is the last open nonce", {.nonce = 69}, std::nullopt},
        {"nonce 70 is too far ahead", {.nonce = 70}, PoolError::nonce_too_far_ahead(5, 70)},
        {"the nonce floor comes before the balance", {.nonce = 4, .value = rich() << 10},
         PoolError::nonce_too_low(5, 4)},
        {"the nonce window comes before the balance", {.nonce = 70, .value = rich() << 10},
         PoolError::nonce_too_far_ahead(5, 70)},
        {"an absent account has no balance", {.nonce = 0}, Kind::InsufficientBalance, false, A::Absent},
        {"an absent account is at nonce 0", {.nonce = 65}, PoolError::nonce_too_far_ahead(0, 65), false, A::Absent},
        {"a balance equal to gas × fee cap + value passes", {.nonce = 5, .value = 77}, std::nullopt, false, A::Exact},
        {"a balance one wei short", {.nonce = 5, .value = 77}, Kind::InsufficientBalance, false, A::ExactMinusOne},
        {"the cost uses the fee cap, not the tip", {.nonce = 5, .fee_cap = 3 * GWEI, .tip = GWEI, .value = 77},
         std::nullopt, false, A::Exact},
        {"a value that overflows the cost", {.nonce = 5, .value = tessaril::Uint256::max()},
         Kind::InsufficientBalance},
    };
    const Key sender = key(1);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new rig for each row keeps one row's pooled transaction, balance or injected failure
        // from reaching the next, and lets the checks below expect absolute sizes.
        PoolRig rig;
        // Evaluated for every row, including the one whose value is the Uint256 maximum, but read
        // only by the Exact and ExactMinusOne cases.
        const Uint256 cost = Uint256(row.spec.gas_limit) * Uint256::from_u128(row.spec.fee_cap) + row.spec.value;
        switch (row.account) {
        case A::Funded: rig.fund(sender, 5); break;
        case A::Absent: break;
        case A::Failing: rig.accounts->fail(sender.address, "io error: disk gone"); break;
        case A::Exact: rig.accounts->set(sender.address, {5, cost}); break;
        case A::ExactMinusOne: rig.accounts->set(sender.address, {5, cost - 1}); break;
        }
        Transaction tx = make_tx(sender, row.spec);
        // Zero lies outside the valid range of a signature's r, so no signer can be recovered. It
        // must be cleared after make_tx, which produces the signature.
        if (row.break_signature) tx.signature.r = 0;
        auto r = rig.pool->add_transaction(tx);
        if (!row.expect) {
            // ASSERT leaves the whole test on failure, so the dereferences of r below are reached
            // only when it holds a hash. It also means that the remaining rows do not run after
            // such a failure.
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, tx.hash());
            EXPECT_EQ(rig.pool->get(*r), tx);
            // The pool's byte count covers calldata alone, not the other fields, so a plain call
            // with empty input adds 0.
            EXPECT_EQ(rig.pool->total_bytes(), tx.input.size());
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *row.expect) << r.error().message();
            // A refusal at any stage must leave nothing behind in the pool.
            EXPECT_EQ(rig.pool->size(), 0u);
        }
    }
}

TEST(MempoolAdmission, ResubmissionIsAlreadyKnown) {
    PoolRig rig;
    const Key k = key(1);
    rig.fund(k);
    const Transaction tx = make_tx(k, {});
    rig.admit(tx);
    // The copy has the same sender, nonce and fees as the pooled one, so it would also fail the
    // fee bump. The expected text shows that the duplicate check is the one that answers.
    auto again = rig.pool->add_transaction(tx);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "transaction already known");
}

// A signature over other bytes recovers some other address: the transaction
// is then judged as that address's, never as the signer's.
TEST(MempoolAdmission, ForeignSignatureActsForTheRecoveredAddress) {
    PoolRig rig;
    const Key k = key(1);
    // Funding the signer is what gives the test its meaning: judged as k's, the transaction could
    // be paid for. The recovered address has no account in this rig, hence no balance, and the
    // refusal shows which address was used.
    rig.fund(k);
    Transaction tx = make_tx(k, {});
    tx.value = 1;  // the signature no longer covers the fields
    auto r = rig.pool->add_transaction(tx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PoolError(Kind::InsufficientBalance));
}

TEST(FeeBump, ThresholdIsTenPercentSaturating) {
    struct Row {
        const char* name;
        u128 x;
        u128 threshold;
    };
    // The expected values follow x × 110 / 100, with the product capped at the u128 maximum before
    // the division. For 9 that is 990 / 100 = 9, so at such tiny prices an equal fee already
    // reaches the threshold. From U128_MAX / 110 + 1 upward the product is capped and the
    // threshold stays at U128_MAX / 100, which for the largest prices is below the price itself.
    const Row rows[] = {
        {"zero", 0, 0},
        {"rounds down", 9, 9},
        {"1 gwei", GWEI, 1'100'000'000},
        {"largest unsaturated", U128_MAX / 110, (U128_MAX / 110) * 110 / 100},
        {"first saturated", U128_MAX / 110 + 1, U128_MAX / 100},
        {"maximum", U128_MAX, U128_MAX / 100},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(bump_threshold(row.x) == row.threshold);
    }
}

TEST(MempoolReplacement, NeedsTenPercentOnFeeCapAndTip) {
    struct Row {
        const char* name;
        TxSpec old_fees;
        TxSpec new_fees;
        bool replaces;
    };
    // Exactly bump_threshold(GWEI), so BUMPED - 1 is the largest fee that must still be refused
    // against a 1 gwei predecessor.
    const u128 BUMPED = 1'100'000'000;
    // Fee cap and tip must each reach the threshold of the old value, and a legacy price stands
    // for both. Against a cap of 5 gwei and a tip of 1 gwei, a legacy 5.5 gwei meets 5.5 and 1.1.
    // Against a legacy 2 gwei the tip must reach 2.2 gwei, so 2,199,999,999 fails despite a cap of
    // 3 gwei. In the row with the same fees, the value of 1 gives the newcomer a different hash;
    // otherwise it would be refused as a duplicate.
    const Row rows[] = {
        {"both bumped by 10%", {.fee_cap = GWEI, .tip = GWEI}, {.fee_cap = BUMPED, .tip = BUMPED}, true},
        {"fee cap one wei short", {.fee_cap = GWEI, .tip = GWEI}, {.fee_cap = BUMPED - 1, .tip = BUMPED}, false},
        {"tip one wei short", {.fee_cap = GWEI, .tip = GWEI}, {.fee_cap = BUMPED, .tip = BUMPED - 1}, false},
        {"same fees", {.fee_cap = GWEI, .tip = GWEI}, {.fee_cap = GWEI, .tip = GWEI, .value = 1}, false},
        {"legacy by legacy", {.fee_cap = GWEI}, {.fee_cap = BUMPED}, true},
        {"legacy price counts as the tip of an EIP-1559 predecessor", {.fee_cap = 5 * GWEI, .tip = GWEI},
         {.fee_cap = 5'500'000'000}, true},
        {"EIP-1559 tip must reach a legacy predecessor's price", {.fee_cap = 2 * GWEI},
         {.fee_cap = 3 * GWEI, .tip = 2'199'999'999}, false},
        {"EIP-1559 replacing legacy", {.fee_cap = 2 * GWEI}, {.fee_cap = 3 * GWEI, .tip = 2'200'000'000}, true},
        {"saturated threshold at the u128 maximum", {.fee_cap = U128_MAX, .tip = U128_MAX},
         {.fee_cap = U128_MAX / 100, .tip = U128_MAX / 100, .value = 1}, true},
    };
    const Key k = key(1);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PoolRig rig;
        // The saturated row has a fee cap of U128_MAX, and multiplied by the gas limit that
        // exceeds 128 bits. The largest balance keeps the funds check from answering before the
        // replacement rule.
        rig.accounts->set(k.address, {0, Uint256::max()});
        const Transaction old_tx = make_tx(k, row.old_fees);
        rig.clock.advance(std::chrono::seconds(1));
        const Transaction new_tx = make_tx(k, row.new_fees);
        const Bytes32 old_hash = rig.admit(old_tx);
        // The fee rule is asked directly as well as through the pool, so a failure shows whether
        // the rule itself or its use during admission has changed.
        EXPECT_EQ(is_fee_bump(Pooled{old_tx, k.address, {}}, new_tx), row.replaces);
        auto r = rig.pool->add_transaction(new_tx);
        if (row.replaces) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_FALSE(rig.pool->contains(old_hash));
            EXPECT_EQ(rig.pool->get(*r), new_tx);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), "replacement transaction underpriced (needs a 10% fee bump)");
            EXPECT_TRUE(rig.pool->contains(old_hash));
        }
        // Holds for both outcomes: a replacement takes its predecessor's place, and a refused one
        // leaves the predecessor alone.
        EXPECT_EQ(rig.pool->size(), 1u);
    }
}

TEST(MempoolReplacement, KeepsByteCountExact) {
    PoolRig rig;
    const Key k = key(1);
    rig.fund(k);
    rig.admit(make_tx(k, {.gas_limit = 100'000, .input_len = 1000}));
    rig.admit(make_tx(k, {.fee_cap = 2 * GWEI, .gas_limit = 100'000, .input_len = 10}));
    // The old input's 1000 bytes must be subtracted when the new 10 are added; a replacement that
    // only added would report 1010.
    EXPECT_EQ(rig.pool->total_bytes(), 10u);
    EXPECT_EQ(rig.pool->size(), 1u);
}

TEST(MempoolAdmission, SenderLimitAt64) {
    PoolRig rig;
    const Key k = key(1);
    rig.fund(k);
    for (std::uint64_t n = 0; n < 64; ++n) rig.admit(make_tx(k, {.nonce = n}));
    // With the account at nonce 0, nonce 64 is still inside the nonce window, so the refusal comes
    // from the sender limit and not from the distance.
    auto r = rig.pool->add_transaction(make_tx(k, {.nonce = 64}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "sender already has 64 pooled transactions");
    // A replacement still passes with 64 pooled.
    EXPECT_TRUE(rig.pool->add_transaction(make_tx(k, {.nonce = 10, .fee_cap = 2 * GWEI})));
    // The replacement at nonce 10 reuses its slot, so the count stays at 64.
    EXPECT_EQ(rig.pool->size(), 64u);
}

TEST(MempoolRemoval, RemovesListedAndIgnoresUnknown) {
    PoolRig rig;
    const Key a = key(1);
    const Key b = key(2);
    rig.fund(a);
    rig.fund(b);
    const Bytes32 a0 = rig.admit(make_tx(a, {.nonce = 0, .gas_limit = 30'000, .input_len = 3}));
    const Bytes32 a1 = rig.admit(make_tx(a, {.nonce = 1, .gas_limit = 30'000, .input_len = 5}));
    // The three inputs have different lengths, 3, 5 and 7, so the byte total tells which
    // transactions are left.
    const Bytes32 b0 = rig.admit(make_tx(b, {.nonce = 0, .gas_limit = 30'000, .input_len = 7}));

    const Bytes32 unknown{{0xab}};
    rig.pool->remove_hashes(std::vector<Bytes32>{unknown});
    EXPECT_EQ(rig.pool->size(), 3u);
    EXPECT_EQ(rig.pool->total_bytes(), 15u);

    // Listing a0 twice checks that its bytes are subtracted once: 15 - 7 - 3 = 5, where a second
    // subtraction would give 2. The unknown hash in the middle must not stop the ones after it
    // from being removed.
    rig.pool->remove_hashes(std::vector<Bytes32>{b0, unknown, a0, a0});
    EXPECT_EQ(rig.pool->hashes(), std::vector<Bytes32>{a1});
    EXPECT_EQ(rig.pool->total_bytes(), 5u);
    // b's only transaction is gone, so b must no longer count as a sender, while a remains through
    // a1.
    EXPECT_EQ(rig.pool->sender_count(), 1u);
    // With nothing pooled for b, the answer falls back to the account nonce passed in.
    EXPECT_EQ(rig.pool->next_nonce(b.address, 0), 0u);

    rig.pool->remove_hashes(std::vector<Bytes32>{a1});
    EXPECT_EQ(rig.pool->size(), 0u);
    EXPECT_EQ(rig.pool->sender_count(), 0u);
    EXPECT_EQ(rig.pool->total_bytes(), 0u);
}

/// Accounts that run a hook inside one read: the moment between admission's
/// duplicate check and its write lock.
class HookedAccounts final : public AccountSource {
public:
    explicit HookedAccounts(std::shared_ptr<InMemoryAccounts> inner) : m_inner(std::move(inner)) {}
    tessaril::Result<AccountView, std::string> account(const AccountAddress& address) const override {
        // The hook is taken out before it is called. It submits a transaction to the same pool,
        // which reads an account through this method again; a hook still in place would call
        // itself without end.
        if (auto hook = std::exchange(m_hook, nullptr)) hook();
        return m_inner->account(address);
    }
    // Mutable because account() is const and yet has to clear the hook. No lock guards it, so it
    // must be set and consumed on one thread.
    mutable std::function<void()> m_hook;

private:
    std::shared_ptr<InMemoryAccounts> m_inner;
};

// The other thread is imitated on this one: the hook runs a complete nested add_transaction while
// the outer call is reading the account. This works only as long as admission does not hold the
// pool's write lock during that read.
TEST(MempoolAdmission, CopyPooledMeanwhileIsAlreadyKnown) {
    struct Row {
        const char* name;
        TxSpec first;  // pooled by "another thread" while the second is being checked
        PoolError expect;
    };
    // Both rows pass the outer call's first duplicate check, since the pool is still empty then,
    // so the state has to be examined again under the lock. The identical transaction must be
    // reported as a duplicate there, not as an underpriced replacement. A value of 1 changes the
    // hash but not the fees, so that row fails the bump.
    const Row rows[] = {
        {"the identical transaction", {.nonce = 0}, Kind::AlreadyKnown},
        {"another transaction at the same nonce and fees", {.nonce = 0, .value = 1}, Kind::ReplacementUnderpriced},
    };
    const Key k = key(1);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto accounts = std::make_shared<InMemoryAccounts>();
        accounts->set(k.address, {0, rich()});
        auto hooked = std::make_shared<HookedAccounts>(accounts);
        Mempool pool(hooked);
        const Transaction tx = make_tx(k, {.nonce = 0});
        const Transaction first = make_tx(k, row.first);
        // Installed last, so that the next account read, the one made for tx, sets it off. It
        // captures pool and first by reference, and both outlive the call in which it runs.
        hooked->m_hook = [&] { EXPECT_TRUE(pool.add_transaction(first)); };
        auto r = pool.add_transaction(tx);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), row.expect) << r.error().message();
        // The transaction that entered through the hook stays pooled, and the outer one neither
        // joins nor displaces it.
        EXPECT_EQ(pool.hashes(), std::vector<Bytes32>{first.hash()});
    }
}

}  // namespace
}  // namespace tessaril_mempool::testing
