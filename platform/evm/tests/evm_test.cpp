/*
 * Runs small hand-assembled bytecode programs and whole transactions through `execute` and checks
 * the outcome, the gas figures and the resulting change set. A test fills an in-memory database
 * with accounts, starts from a valid default environment, changes what it is about, and calls the
 * fixture's `run`, which passes on the fixture's own execution context. Programs usually leave
 * their answer in storage slot 0 of the called contract, so the test reads it back from the change
 * set instead of from return data. Table-driven tests build a new database for each row but share
 * one context across rows, so state surviving from an earlier row would show up as a wrong answer
 * in a later one. The last two tests check naming and blob pricing functions directly and need no
 * fixture.
 */
#include <gtest/gtest.h>

#include <string>

#include "tessaril/evm_engine/evm.hpp"
#include "test_support.hpp"

namespace tessaril::evm {
namespace {

using testing::address_of;
using testing::from_hex;
using testing::TestDatabase;

// The addresses differ only in one low byte, so bytecode can name an account with a two-byte
// PUSH1, as `60ca` or `6077` do in the programs below.
const Address SENDER = address_of(0xee);
const Address CONTRACT = address_of(0xcc);
const Address COINBASE = address_of(0xcb);

// A transaction that passes validation once SENDER holds at least 1,000,000 * 10 = 10,000,000 for
// gas. The gas price equals the base fee, so COINBASE earns no tip unless a test raises the price.
// Some code cases depend on these numbers: CHAINID expects 7, and the blockhash case computes 100
// - 1 = 99 to ask for the parent block.
Env base_env() {
    Env env;
    env.cfg.chain_id = 7;
    env.block.number = 100;
    env.block.coinbase = COINBASE;
    env.block.gas_limit = 30'000'000;
    env.block.base_fee = 10;
    env.tx.caller = SENDER;
    env.tx.gas_limit = 1'000'000;
    env.tx.gas_price = 10;
    env.tx.to = CONTRACT;
    env.tx.nonce = 0;
    return env;
}

// Linear search; the pointer refers into `cs` and is valid only while that change set lives. A
// null answer means the execution reported nothing for the account.
const AccountChange* find(const ChangeSet& cs, const Address& a) {
    for (const auto& c : cs)
        if (c.address == a) return &c;
    return nullptr;
}

// Answers zero when the account is absent, when the slot is absent and when the slot holds zero,
// which matches how the EVM reads unset storage. A test expecting zero therefore has to check the
// execution's outcome separately.
Uint256 slot_value(const ChangeSet& cs, const Address& a, const Uint256& key) {
    const AccountChange* c = find(cs, a);
    if (c == nullptr) return {};
    for (const auto& s : c->slots)
        if (s.slot == key) return s.present;
    return {};
}

/// Every engine test runs on both dispatch variants, each through a context
/// kept for the whole test so reuse is exercised too.
class EngineTest : public ::testing::TestWithParam<Dispatch> {
protected:
    Result<ExecutionOutput, InterpreterError> run(Database& db, const Env& env, const PrecompileTable& table) {
        return execute(db, env, table, nullptr, m_context);
    }

private:
    // GoogleTest builds a new fixture for each test and parameter, so the context is shared by the
    // runs inside one test body but not between tests or dispatch variants.
    ExecutionContext m_context{ExecutionContext::Options{.dispatch = GetParam()}};
};
// TEST_P takes the fixture class as the suite name, so these empty subclasses let one fixture
// serve three separately named suites.
class Interpreter : public EngineTest {};
class Transaction : public EngineTest {};
class Precompiles : public EngineTest {};

// GoogleTest puts this text into the test's name, so it must be unique per parameter and free of
// spaces and punctuation. A further dispatch variant would need its own name here, since
// everything but Switch is called ComputedGoto.
std::string dispatch_name(const ::testing::TestParamInfo<Dispatch>& info) {
    return info.param == Dispatch::Switch ? "Switch" : "ComputedGoto";
}
// TEST_P only defines a pattern; without an instantiation its tests do not run. A new suite
// derived from EngineTest needs its own use of this macro.
#define TESSARIL_ON_BOTH_DISPATCHES(suite)                                                                  \
    INSTANTIATE_TEST_SUITE_P(Dispatch, suite, ::testing::Values(Dispatch::Switch, Dispatch::ComputedGoto), \
                             dispatch_name)
TESSARIL_ON_BOTH_DISPATCHES(Interpreter);
TESSARIL_ON_BOTH_DISPATCHES(Transaction);
TESSARIL_ON_BOTH_DISPATCHES(Precompiles);

// 2^256 - 1, the word with every bit set, which is also -1 in two's complement. Sign-extending
// 0xff from byte 0 gives this value.
constexpr std::string_view MAX_WORD = "115792089237316195423570985008687907853269984665640564039457584007913129639935";

// One program and the word it should leave in slot 0. As an example, the mcopy case stores 42 at
// memory byte 31, then copies two bytes from offset 31 to offset 30; byte 30 becomes 0x2a and byte
// 31 becomes 0, so the word reads 0x2a00 = 10752.
struct CodeCase {
    std::string_view name;
    std::string_view code;  ///< runs at CONTRACT; most store their answer in slot 0
    std::string_view expect_slot0;
    // Covers the whole transaction. For the exp case the exponent 256 takes two bytes, hence 50 *
    // 2, and storing the result 0 over 0 costs only the cold slot plus 100: 23,319 in total.
    std::uint64_t expect_gas = 0;  ///< 0: not checked
};

// Gas figures are 21000 + the code's own cost (20000 for a fresh SSTORE,
// 2100 for its cold slot).
constexpr CodeCase CODE_CASES[] = {
    {"add wraps modulo 2^256", "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff600201600055", "1", 0},
    {"div by zero is zero", "6000600a04600055", "0", 0},
    {"sdiv of min by -1 wraps", "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f800000000000000000000000000000000000000000000000000000000000000005600055",
     "57896044618658097711785492504343953926634992332820282019728792003956564819968", 0},
    {"exp charges per exponent byte", "61010060020a600055", "0", 21000 + 3 + 3 + 10 + 50 * 2 + 3 + 2100 + 100},
    {"sar keeps the sign", "7f800000000000000000000000000000000000000000000000000000000000000060ff1d600055", MAX_WORD, 0},
    {"signextend of byte 0", "60ff60000b60005500", MAX_WORD, 0},
    {"push32 past the end reads zeros", "60016000557f01", "1", 0},
    {"push0 pushes zero", "5f5f55600160005500", "1", 0},
    {"byte picks from the top", "7f112200000000000000000000000000000000000000000000000000000000000060011a600055", "34", 0},
    {"mstore then mload round trips", "602a60205260205160005500", "42", 0},
    {"msize rounds to words", "600160215359600055", "64", 0},
    {"mcopy moves overlapping ranges", "602a6000526002601f601e5e600051600055", "10752", 0},
    {"tload sees tstore", "602a60015d60015c600055", "42", 21000 + 3 + 3 + 100 + 3 + 100 + 3 + 20000 + 2100},
    {"calldatasize of empty input", "36600055600160015500", "0", 0},
    {"prevrandao is the supplied value", "44600055", "1234", 0},
    {"blob base fee is 1 at zero excess", "4a600055", "1", 0},
    {"blockhash reads the adapter", "606360014303406000550000", "0", 0},
    {"chainid is the configuration's", "46600055", "7", 0},
};

TEST_P(Interpreter, RunsCodeCases) {
    for (const auto& c : CODE_CASES) {
        SCOPED_TRACE(std::string(c.name));
        TestDatabase db;
        db.put(SENDER, Uint256(1'000'000'000'000ULL));
        db.put(CONTRACT, 0, from_hex(c.code));
        Env env = base_env();
        // Set here since `base_env` leaves it alone; the prevrandao case expects 1234 back. The
        // field is big-endian bytes, so the number has to be converted first.
        env.block.prevrandao = Uint256(1234).to_be_bytes();
        auto out = run(db, env, PrecompileTable{});
        ASSERT_TRUE(out) << out.error().message();
        const auto* s = std::get_if<Success>(&out->result);
        // A halt or revert fails here, before the slot check, which matters for the rows expecting
        // 0: an undone or unfinished program would also read as 0.
        ASSERT_NE(s, nullptr) << out->result.index();
        EXPECT_EQ(slot_value(out->changes, CONTRACT, 0), *Uint256::from_decimal(c.expect_slot0));
        if (c.expect_gas != 0) {
            EXPECT_EQ(s->gas_used, c.expect_gas);
        }
    }
}

// Inputs for the shift and sign extension comparisons. The 0x80 pattern has the top bit of each
// byte set and the 0x7f pattern has it clear, so sign extension meets both signs at each position.
// The two mixed patterns have differing 64-bit limbs, so bits taken from the wrong limb change the
// answer.
const Uint256 BIT_PATTERNS[] = {
        Uint256{},
        Uint256::max(),
        *Uint256::from_hex("8080808080808080808080808080808080808080808080808080808080808080"),
        *Uint256::from_hex("7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f"),
        *Uint256::from_hex("0123456789abcdeffedcba98765432100f1e2d3c4b5a69788796a5b4c3d2e1f0"),
        *Uint256::from_hex("fedcba98765432100123456789abcdef8796a5b4c3d2e1f00f1e2d3c4b5a6978"),
};

/// Runs PUSH32 value, PUSH32 operand, `op`, PUSH1 0, SSTORE and answers slot 0.
template <class Run>
Uint256 binary_op(Run&& run, std::uint8_t op, const Uint256& operand, const Uint256& value) {
    // 0x7f is PUSH32. `value` is pushed first and `operand` second, leaving `operand` on top of
    // the stack, where the shifts look for their count and SIGNEXTEND for its byte index. Swapping
    // the two pushes would swap the arguments.
    Bytes code{0x7f};
    const auto v = value.to_be_bytes();
    code.insert(code.end(), v.begin(), v.end());
    code.push_back(0x7f);
    const auto o = operand.to_be_bytes();
    code.insert(code.end(), o.begin(), o.end());
    // The result is already on the stack when PUSH1 0 puts the slot number above it, the order
    // SSTORE takes: key on top, value below.
    code.insert(code.end(), {op, 0x60, 0x00, 0x55});
    TestDatabase db;
    db.put(SENDER, Uint256(1'000'000'000'000ULL));
    db.put(CONTRACT, 0, code);
    auto out = run(db, base_env(), PrecompileTable{});
    // Non-fatal, because ASSERT macros need a function returning void. The return below therefore
    // has to cope with a failed run and answers zero for it.
    EXPECT_TRUE(out && std::holds_alternative<Success>(out->result));
    return out ? slot_value(out->changes, CONTRACT, 0) : Uint256{};
}

// The shifts against the word library's own, over every count up to past
// the word and counts beyond 64 bits.
TEST_P(Interpreter, ShiftsMatchTheWordLibrary) {
    std::vector<Uint256> counts;
    for (std::uint64_t i = 0; i <= 257; ++i) counts.emplace_back(i);
    // The low 64 bits of 2^64 are zero, so code that looked only at the lowest limb of the count
    // would shift by 0 and return the value unchanged instead of shifting everything out.
    counts.push_back(Uint256(1) << 64);
    counts.push_back(Uint256::max());
    // `run` is a protected member of the fixture, so the free function `binary_op` gets it wrapped
    // in a lambda that captures `this`.
    auto run_it = [this](Database& db, const Env& env, const PrecompileTable& t) { return run(db, env, t); };
    for (const Uint256& value : BIT_PATTERNS) {
        for (const Uint256& count : counts) {
            SCOPED_TRACE(value.to_hex() + " by " + count.to_hex());
            // 0x1b is SHL, 0x1c SHR and 0x1d SAR. With 6 values and 260 counts this makes 4,680
            // executions per dispatch variant, all through the same context.
            EXPECT_EQ(binary_op(run_it, 0x1b, count, value), value << count);
            EXPECT_EQ(binary_op(run_it, 0x1c, count, value), value >> count);
            EXPECT_EQ(binary_op(run_it, 0x1d, count, value), sar(count, value));
        }
    }
}

// SIGNEXTEND against the word library's own, over every byte position
// (and indexes past the word) and values whose sign bit is set or clear
// at each one, stored in slot 0.
TEST_P(Interpreter, SignextendMatchesTheWordLibrary) {
    std::vector<Uint256> indexes;
    // Positions 0 to 30 can alter the value. Index 31 already names the top byte, so from there
    // on, including 2^64 and the maximum, the value must come back unchanged.
    for (std::uint64_t i = 0; i <= 33; ++i) indexes.emplace_back(i);
    indexes.push_back(Uint256(1) << 64);
    indexes.push_back(Uint256::max());
    auto run_it = [this](Database& db, const Env& env, const PrecompileTable& t) { return run(db, env, t); };
    for (const Uint256& value : BIT_PATTERNS) {
        for (const Uint256& index : indexes) {
            SCOPED_TRACE(value.to_hex() + " at " + index.to_hex());
            EXPECT_EQ(binary_op(run_it, 0x0b, index, value), signextend(index, value));
        }
    }
}

// One program that must end in an exceptional halt, with the exact reason expected.
struct HaltCase {
    std::string_view name;
    std::string_view code;
    HaltReason reason;
};

// In the first row the jump goes to offset 4, which holds 0x5b, the JUMPDEST byte, but as the
// operand of the PUSH1 at offset 3. The "1025 pushes" row is a loop that leaves one extra word per
// pass at 14 gas, so it fills the 1024-word stack after about 14,000 gas, long before gas could
// run out. The last row keeps its stack level and so ends on gas instead.
constexpr HaltCase HALT_CASES[] = {
    {"jump into push data", "600456605b00", HaltReason::InvalidJump},
    {"jump past the end", "60ff56", HaltReason::InvalidJump},
    {"pop on an empty stack", "50", HaltReason::StackUnderflow},
    {"1025 pushes", "5b5f600056", HaltReason::StackOverflow},
    {"the designated invalid opcode", "fe", HaltReason::InvalidFEOpcode},
    {"an unassigned opcode", "0c", HaltReason::OpcodeNotFound},
    {"returndatacopy beyond the buffer", "600160006000" "3e", HaltReason::OutOfOffset},
    {"memory beyond any gas", "64ffffffffff51", HaltReason::OutOfGasMemory},
    {"infinite loop runs out of gas", "5b600056", HaltReason::OutOfGasBasic},
};

TEST_P(Interpreter, HaltsWithTheReason) {
    for (const auto& c : HALT_CASES) {
        SCOPED_TRACE(std::string(c.name));
        TestDatabase db;
        db.put(SENDER, Uint256(1'000'000'000'000ULL));
        db.put(CONTRACT, 0, from_hex(c.code));
        auto out = run(db, base_env(), PrecompileTable{});
        ASSERT_TRUE(out);
        const auto* h = std::get_if<Halt>(&out->result);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->reason, c.reason) << name(h->reason);
        EXPECT_EQ(h->gas_used, 1'000'000u);  // a halt consumes everything
    }
}

// Separates a revert from a halt: output is returned, unspent gas is kept, and the earlier store
// is undone.
TEST_P(Interpreter, RevertKeepsGasAndUndoesStorage) {
    TestDatabase db;
    db.put(SENDER, Uint256(1'000'000'000'000ULL));
    // sstore(0, 1); mstore(0, 0xab); revert(31, 1)
    db.put(CONTRACT, 0, from_hex("600160005560ab6000526001601ffd"));
    auto out = run(db, base_env(), PrecompileTable{});
    ASSERT_TRUE(out);
    const auto* r = std::get_if<Revert>(&out->result);
    ASSERT_NE(r, nullptr);
    // MSTORE writes a full 32-byte big-endian word, so 0xab lands in memory byte 31, the single
    // byte the program returns.
    EXPECT_EQ(r->output, Bytes{0xab});
    // The program spends about 43,000, mostly the 21,000 base and 22,100 for the fresh cold store.
    // A halt would have reported the whole limit of 1,000,000.
    EXPECT_LT(r->gas_used, 60'000u);
    EXPECT_EQ(slot_value(out->changes, CONTRACT, 0), Uint256{});
}

// The CONTRACT program continues after its callee reverts and copies transient slot 1 into storage
// slot 0. It then does the same round trip with transient slot 2 and storage slot 1 in its own
// frame; the 42 there shows that transient storage works, so the zero in slot 0 comes from the
// revert.
TEST_P(Interpreter, TransientStorageRevertsWithItsFrame) {
    TestDatabase db;
    db.put(SENDER, Uint256(1'000'000'000'000ULL));
    // Callee: tstore(1, 42) then revert. Caller: call callee, then sstore(0, tload(1)).
    const Address callee = address_of(0xca);
    db.put(callee, 0, from_hex("602a60015d60006000fd"));
    db.put(CONTRACT, 0, from_hex("60006000600060006000" "60ca" "5af1" "50" "60015c600055" "602a60025d60025c600155"));
    auto out = run(db, base_env(), PrecompileTable{});
    ASSERT_TRUE(out);
    ASSERT_TRUE(std::holds_alternative<Success>(out->result));
    EXPECT_EQ(slot_value(out->changes, CONTRACT, 0), Uint256{});
    EXPECT_EQ(slot_value(out->changes, CONTRACT, 1), Uint256(42));
}

// `gas_used` is the figure after the refund is taken off. Clearing 1 to 0 spends 26,006, whose
// fifth is 5,201, so the 4,800 refund applies in full. Setting and restoring spends 43,212 and
// earns 19,900, which is cut to 43,212 / 5 = 8,642.
struct SstoreCase {
    std::string_view name;
    std::uint64_t original;
    std::string_view code;  ///< writes slot 0
    std::uint64_t gas_used;
    std::uint64_t refund;
};

// EIP-2200 with EIP-2929 and EIP-3529 prices; each push costs 3.
constexpr SstoreCase SSTORE_CASES[] = {
    {"0 -> 1: set", 0, "6001600055", 21000 + 6 + 2100 + 20000, 0},
    {"1 -> 0: clear refunds 4800", 1, "6000600055", 21000 + 6 + 2100 + 2900 - 4800, 4800},
    {"0 -> 1 -> 0: restore refunds, capped at a fifth", 0, "60016000556000600055", 43212 - 43212 / 5, 43212 / 5},
    {"1 -> 1: no-op", 1, "6001600055", 21000 + 6 + 2100 + 100, 0},
};

TEST_P(Interpreter, PricesSstore) {
    for (const auto& c : SSTORE_CASES) {
        SCOPED_TRACE(std::string(c.name));
        TestDatabase db;
        db.put(SENDER, Uint256(1'000'000'000'000ULL));
        db.put(CONTRACT, 0, from_hex(c.code));
        // Written straight into the database so that it counts as the slot's value from before the
        // transaction, which SSTORE pricing compares against. A store made by the program itself
        // would be priced as a change within the transaction.
        if (c.original != 0) db.accounts[CONTRACT].storage[0] = c.original;
        auto out = run(db, base_env(), PrecompileTable{});
        ASSERT_TRUE(out);
        const auto* s = std::get_if<Success>(&out->result);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->gas_refunded, c.refund);
        EXPECT_EQ(s->gas_used, c.gas_used);
    }
}

// With a base fee of 10, a fee cap of 13 and a tip of 2, the price paid is min(13, 10 + 2) = 12.
// SENDER ends with 1,000,000 - 252,000 - 5 = 747,995, while COINBASE gets only the tip part,
// 42,000; the base fee part is credited to nobody.
TEST_P(Transaction, ChargesSenderAndPaysCoinbaseTheTip) {
    TestDatabase db;
    db.put(SENDER, Uint256(1'000'000));
    Env env = base_env();
    env.tx.to = address_of(0x77);
    env.tx.type = TxType::Eip1559;
    env.tx.gas_limit = 30'000;
    env.tx.gas_price = 13;
    env.tx.priority_fee = 2;
    env.tx.value = 5;
    auto out = run(db, env, PrecompileTable{});
    ASSERT_TRUE(out);
    ASSERT_EQ(std::get<Success>(out->result).gas_used, 21'000u);
    EXPECT_EQ(find(out->changes, SENDER)->info.balance, Uint256(1'000'000 - 21'000 * 12 - 5));
    EXPECT_EQ(find(out->changes, SENDER)->info.nonce, 1u);
    EXPECT_EQ(find(out->changes, COINBASE)->info.balance, Uint256(21'000 * 2));
    EXPECT_EQ(find(out->changes, address_of(0x77))->info.balance, Uint256(5));
}

// The call carries no value and the target has no code, so nothing about the account changes;
// being touched is the sole reason it is reported.
TEST_P(Transaction, TouchedEmptyAccountAppearsInTheChangeSet) {
    TestDatabase db;
    db.put(SENDER, Uint256(1'000'000'000));
    Env env = base_env();
    env.tx.to = address_of(0x55);  // never used before
    auto out = run(db, env, PrecompileTable{});
    ASSERT_TRUE(out);
    const AccountChange* c = find(out->changes, address_of(0x55));
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->touched);
    EXPECT_FALSE(c->self_destructed);
    EXPECT_TRUE(c->info.is_empty());
}

TEST_P(Transaction, CreatesAContractWithItsCode) {
    TestDatabase db;
    db.put(SENDER, Uint256(1'000'000'000));
    Env env = base_env();
    // A transaction without a recipient is a creation, and its data runs as init code whose return
    // value becomes the contract's code.
    env.tx.to.reset();
    env.tx.data = from_hex("600b6000526001601ff3");  // returns the one byte 0x0b
    auto out = run(db, env, PrecompileTable{});
    ASSERT_TRUE(out);
    const auto& s = std::get<Success>(out->result);
    ASSERT_TRUE(s.created_address.has_value());
    // keccak(rlp([0x00..ee, 0]))[12:]
    const AccountChange* c = find(out->changes, *s.created_address);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->info.code, Bytes{0x0b});
    // A new contract starts at nonce 1, not 0, since EIP-161.
    EXPECT_EQ(c->info.nonce, 1u);
    EXPECT_TRUE(c->created);
}

// Under EIP-6780 an account is removed only if it self-destructs in the transaction that created
// it. Here the init code does so itself, and the 9 it was sent goes to the beneficiary.
TEST_P(Transaction, SelfDestructInTheCreatingTransactionRemovesTheAccount) {
    TestDatabase db;
    db.put(SENDER, Uint256(1'000'000'000));
    Env env = base_env();
    env.tx.to.reset();
    env.tx.value = 9;
    env.tx.data = from_hex("6077ff");  // selfdestruct to 0x77 during creation
    auto out = run(db, env, PrecompileTable{});
    ASSERT_TRUE(out);
    const auto& s = std::get<Success>(out->result);
    const AccountChange* c = find(out->changes, *s.created_address);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->self_destructed);
    EXPECT_EQ(find(out->changes, address_of(0x77))->info.balance, Uint256(9));
}

// The counterpart: the contract was in the database beforehand, so SELFDESTRUCT sends its 50 away
// but leaves the account in place.
TEST_P(Transaction, SelfDestructOfAnOlderContractOnlyMovesTheBalance) {
    TestDatabase db;
    db.put(SENDER, Uint256(1'000'000'000));
    db.put(CONTRACT, 50, from_hex("6077ff"), 1);
    auto out = run(db, base_env(), PrecompileTable{});
    ASSERT_TRUE(out);
    const AccountChange* c = find(out->changes, CONTRACT);
    EXPECT_FALSE(c->self_destructed);
    EXPECT_EQ(c->info.balance, Uint256{});
    EXPECT_EQ(find(out->changes, address_of(0x77))->info.balance, Uint256(50));
}

struct RefusalCase {
    std::string_view name;
    // A plain function pointer, which the table's lambdas convert to only because they capture
    // nothing. It may change the environment, the database or both.
    void (*edit)(Env&, TestDatabase&);
    InvalidTransaction::Kind kind;
};

// Each row should break a single rule, so that no other check answers first. For the nonce at its
// maximum, state and transaction are both raised, as otherwise the mismatch would be reported. The
// value row asks for exactly SENDER's whole balance, which falls short once gas is added. The
// initcode row is one byte over the 49,152 limit.
const RefusalCase REFUSALS[] = {
    {"nonce ahead", [](Env& e, TestDatabase&) { e.tx.nonce = 1; }, InvalidTransaction::Kind::NonceTooHigh},
    {"nonce behind", [](Env& e, TestDatabase& d) { d.accounts[SENDER].info.nonce = 3; (void)e; }, InvalidTransaction::Kind::NonceTooLow},
    {"nonce at its maximum", [](Env& e, TestDatabase& d) { d.accounts[SENDER].info.nonce = ~0ULL; e.tx.nonce = ~0ULL; }, InvalidTransaction::Kind::NonceOverflow},
    {"other chain", [](Env& e, TestDatabase&) { e.tx.chain_id = 8; }, InvalidTransaction::Kind::InvalidChainId},
    {"gas limit above the block", [](Env& e, TestDatabase&) { e.tx.gas_limit = 30'000'001; }, InvalidTransaction::Kind::CallerGasLimitMoreThanBlock},
    {"gas limit below intrinsic", [](Env& e, TestDatabase&) { e.tx.gas_limit = 20'999; }, InvalidTransaction::Kind::CallGasCostMoreThanGasLimit},
    {"fee cap below base fee", [](Env& e, TestDatabase&) { e.tx.gas_price = 9; }, InvalidTransaction::Kind::GasPriceLessThanBasefee},
    {"tip above fee cap", [](Env& e, TestDatabase&) { e.tx.type = TxType::Eip1559; e.tx.priority_fee = 11; }, InvalidTransaction::Kind::PriorityFeeGreaterThanMaxFee},
    {"gas times price overflows", [](Env& e, TestDatabase&) { e.tx.gas_price = Uint256::max(); }, InvalidTransaction::Kind::GasLimitPriceOverflow},
    {"balance short of value", [](Env& e, TestDatabase&) { e.tx.value = Uint256(1'000'000'000'000ULL); }, InvalidTransaction::Kind::LackOfFundForMaxFee},
    {"sender with code", [](Env&, TestDatabase& d) { d.put(SENDER, Uint256(1'000'000'000'000ULL), Bytes{0x00}); }, InvalidTransaction::Kind::RejectCallerWithCode},
    {"initcode too long", [](Env& e, TestDatabase&) { e.tx.to.reset(); e.tx.data.assign(49153, 0); e.tx.gas_limit = 10'000'000; }, InvalidTransaction::Kind::CreateInitCodeSizeLimit},
    {"blob tx without blobs", [](Env& e, TestDatabase&) { e.tx.type = TxType::Blob; }, InvalidTransaction::Kind::EmptyBlobs},
    {"seven blobs", [](Env& e, TestDatabase&) { e.tx.type = TxType::Blob; e.tx.blob_hashes.assign(7, Bytes32{0x01}); e.tx.max_fee_per_blob_gas = 1; }, InvalidTransaction::Kind::TooManyBlobs},
    {"blob hash version 2", [](Env& e, TestDatabase&) { e.tx.type = TxType::Blob; e.tx.blob_hashes.assign(1, Bytes32{0x02}); e.tx.max_fee_per_blob_gas = 1; }, InvalidTransaction::Kind::BlobVersionNotSupported},
    {"blob creation", [](Env& e, TestDatabase&) { e.tx.type = TxType::Blob; e.tx.to.reset(); e.tx.blob_hashes.assign(1, Bytes32{0x01}); }, InvalidTransaction::Kind::BlobCreateTransaction},
    {"blob fee cap too low", [](Env& e, TestDatabase&) { e.tx.type = TxType::Blob; e.tx.blob_hashes.assign(1, Bytes32{0x01}); e.tx.max_fee_per_blob_gas = 0; }, InvalidTransaction::Kind::BlobGasPriceGreaterThanMax},
};

TEST_P(Transaction, RefusesInvalidTransactions) {
    for (const auto& c : REFUSALS) {
        SCOPED_TRACE(std::string(c.name));
        TestDatabase db;
        db.put(SENDER, Uint256(1'000'000'000'000ULL));
        Env env = base_env();
        // Runs after the defaults are in place, so that a row can replace the sender's account or
        // nonce as well as the transaction fields.
        c.edit(env, db);
        auto out = run(db, env, PrecompileTable{});
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind, InterpreterError::Kind::Transaction);
        EXPECT_EQ(out.error().transaction.kind, c.kind) << out.error().message();
    }
}

TEST_P(Transaction, RefusalTextsAreStable) {
    TestDatabase db;
    // The last argument is the account's nonce, the "state 2" in the expected message.
    db.put(SENDER, Uint256(1'000'000'000'000ULL), {}, 2);
    Env env = base_env();
    env.tx.nonce = 5;
    auto out = run(db, env, PrecompileTable{});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "invalid transaction: nonce too high: tx 5, state 2");
}

// An unset nonce or chain id is not compared with the state or the configuration, so the account's
// nonce of 9 does not matter. With the base fee and gas price both zero, a sender holding nothing
// can still pay.
TEST_P(Transaction, UncheckedNonceAndChainIdAndFreeGas) {
    TestDatabase db;
    db.put(SENDER, Uint256(0), {}, 9);
    Env env = base_env();
    env.block.base_fee = 0;
    env.tx.gas_price = 0;
    env.tx.nonce.reset();
    env.tx.chain_id.reset();
    auto out = run(db, env, PrecompileTable{});
    ASSERT_TRUE(out) << out.error().message();
}

TEST_P(Transaction, StorageFailureIsAnErrorNotAZero) {
    TestDatabase db;
    db.put(SENDER, Uint256(1'000'000'000'000ULL));
    // PUSH1 0, SLOAD, POP: the loaded value is thrown away, so the failed read can only show up as
    // an error of the whole execution.
    db.put(CONTRACT, 0, from_hex("60005450"));
    db.fail_storage = true;
    auto out = run(db, base_env(), PrecompileTable{});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, InterpreterError::Kind::Database);
    EXPECT_EQ(out.error().message(), "database error: disk on fire");
}

// The result of a test precompile: how it ended, the gas it reports and its output bytes.
struct StandInResult {
    enum class Status : std::uint8_t { Success, OutOfGas, Failure } status;
    std::uint64_t gas_used;
    Bytes output;
};
// An address paired with a plain function taking the input and the gas available, the form the
// tests hand to `PrecompileTable::install`.
struct StandInEntry {
    std::array<std::uint8_t, 20> address;
    StandInResult (*run)(ByteView, std::uint64_t);
};
// Charges a flat 15 gas and returns its input. The call in the hook test passes no input, so had
// this entry run there, memory would have stayed zero.
StandInResult echo(ByteView in, std::uint64_t gas) {
    if (gas < 15) return {StandInResult::Status::OutOfGas, 0, {}};
    return {StandInResult::Status::Success, 15, Bytes(in.begin(), in.end())};
}
StandInResult answer_seven(ByteView, std::uint64_t) { return {StandInResult::Status::Success, 1, Bytes{7}}; }
// Reports zero gas used, so the full charge expected by the failure test must come from how the
// engine treats a failed precompile, not from this figure.
StandInResult always_fails(ByteView, std::uint64_t) { return {StandInResult::Status::Failure, 0, {}}; }

TEST_P(Precompiles, HookEntriesReplaceStandardOnesAndAllAreWarm) {
    const StandInEntry standard[] = {{address_of(4), &echo}, {address_of(5), &always_fails}};
    const StandInEntry hook[] = {{address_of(4), &answer_seven}};
    PrecompileTable table;
    table.install(std::span<const StandInEntry>(standard));
    table.install(std::span<const StandInEntry>(hook));
    // Address 4 was installed twice but counts once, so the later entry took the place of the
    // earlier one.
    EXPECT_EQ(table.addresses().size(), 2u);

    TestDatabase db;
    db.put(SENDER, Uint256(1'000'000'000'000ULL));
    // call(gas, 4, 0, 0, 0, 0, 32); sstore(0, mload(0)); sstore(1, balance(5) gas use via GAS diff)
    db.put(CONTRACT, 0, from_hex("6020600060006000600060045af150600051600055" "5a" "6005" "31" "50" "5a" "90" "03" "600155"));
    auto out = run(db, base_env(), table);
    ASSERT_TRUE(out);
    ASSERT_TRUE(std::holds_alternative<Success>(out->result));
    // The single output byte 7 is copied to memory byte 0, the most significant byte of the word
    // MLOAD reads, hence the shift by 248 bits.
    EXPECT_EQ(slot_value(out->changes, CONTRACT, 0), Uint256(7) << 248);
    // GAS, PUSH1, BALANCE (warm: 100), POP, GAS: 2 + 3 + 100 + 2 + 2 between the readings, minus the first GAS.
    EXPECT_EQ(slot_value(out->changes, CONTRACT, 1), Uint256(3 + 100 + 2 + 2));
}

// A precompile first read inside a frame that then reverts is still warm
// afterwards: it was warm from the start, not made so by that frame.
TEST_P(Precompiles, StayWarmAfterAFrameThatReadThemReverts) {
    // Had the callee's BALANCE been what warmed address 5, its revert would have made the account
    // cold again and the second reading would cost 2,600 in place of 100, giving 2,607 in slot 1
    // instead of 107.
    const StandInEntry standard[] = {{address_of(5), &always_fails}};
    PrecompileTable table;
    table.install(std::span<const StandInEntry>(standard));
    TestDatabase db;
    db.put(SENDER, Uint256(1'000'000'000'000ULL));
    // The callee reads balance(5) and reverts.
    db.put(address_of(0xca), 0, from_hex("600531" "50" "60006000fd"));
    // call(gas, 0xca, 0, 0, 0, 0, 0); then slot 1 = the gas of PUSH1 5, BALANCE, POP between two GAS readings.
    db.put(CONTRACT, 0, from_hex("6000600060006000600060ca5af150" "5a" "6005" "31" "50" "5a" "90" "03" "600155"));
    auto out = run(db, base_env(), table);
    ASSERT_TRUE(out);
    ASSERT_TRUE(std::holds_alternative<Success>(out->result));
    EXPECT_EQ(slot_value(out->changes, CONTRACT, 1), Uint256(3 + 100 + 2 + 2));
}

TEST_P(Precompiles, FailureConsumesTheGasItWasGiven) {
    const StandInEntry standard[] = {{address_of(5), &always_fails}};
    PrecompileTable table;
    table.install(std::span<const StandInEntry>(standard));
    TestDatabase db;
    db.put(SENDER, Uint256(1'000'000'000'000ULL));
    Env env = base_env();
    // The transaction calls the precompile directly, so the gas it was given is everything left
    // after the intrinsic cost, and losing it brings the total to the full limit.
    env.tx.to = address_of(5);
    auto out = run(db, env, table);
    ASSERT_TRUE(out);
    const auto* h = std::get_if<Halt>(&out->result);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->reason, HaltReason::PrecompileError);
    EXPECT_EQ(h->gas_used, env.tx.gas_limit);
}

// Plain TEST, since these lookups do not depend on the dispatch variant. Byte 0x0c has no
// instruction assigned and must still give a printable name.
TEST(Names, HaltReasonsAndOpcodes) {
    EXPECT_EQ(name(HaltReason::OutOfGasBasic), "OutOfGas(Basic)");
    EXPECT_EQ(name(HaltReason::OutOfGasPrecompile), "OutOfGas(Precompile)");
    EXPECT_EQ(name(HaltReason::CallTooDeep), "CallTooDeep");
    EXPECT_EQ(opcode_name(0x5f), "PUSH0");
    EXPECT_EQ(opcode_name(0x44), "PREVRANDAO");
    EXPECT_EQ(opcode_name(0x0c), "UNDEFINED");
}

// The price is e^(excess / 3338477) rounded down, starting from 1 at zero excess. Ten times the
// divisor gives e^10 = 22026.47, so 22026; all the steps are integer arithmetic, which makes exact
// comparison possible.
TEST(BlobGasPrice, FollowsTheFakeExponential) {
    EXPECT_EQ(blob_gas_price(0), Uint256(1));
    EXPECT_EQ(blob_gas_price(3338477), Uint256(2));   // e^1 rounded down
    EXPECT_EQ(blob_gas_price(10 * 3338477), Uint256(22026));
}

}  // namespace
}  // namespace tessaril::evm
