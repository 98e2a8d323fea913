// eth_call and eth_estimateGas: the call object's reading, the estimate's
// search against scripted executions, and both methods over a real chain
// with a contract compiled by solc (tools/oracles/rpc_contracts.mjs).

#include "tessaril/rpc/call.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "chain_fixture.hpp"
#include "tessaril/evm/constants.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/rpc/hexfmt.hpp"
#include "tessaril/testing/scratch_dir.hpp"
#include "tessaril/types/constants.hpp"

namespace {

namespace call = tessaril_rpc::call;
namespace server = tessaril_rpc::server;
namespace json = tessaril::json;
namespace evm = tessaril::evm;
namespace hexfmt = tessaril_rpc::hexfmt;
using tessaril::Uint256;
using tessaril_evm::EvmError;

// Text that is not JSON fails the test but does not stop it: the caller goes on with a default
// value.
json::Value parse(std::string_view text) {
    auto v = json::Value::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(v).value() : json::Value();
}

// Accepts hex with or without the prefix. The decoded result is dereferenced unchecked, so pass
// only valid hex with an even number of digits.
tessaril::Bytes bytes(std::string_view hex) { return *tessaril::hex::decode(tessaril::hex::strip_prefix(hex)); }

// Nineteen zero bytes and then `last`, so address(0xbb) is the address written as 38 zeros
// followed by bb.
tessaril_types::AccountAddress address(std::uint8_t last) {
    tessaril_types::AccountAddress a{};
    a.bytes[19] = last;
    return a;
}

// --- the call object ---------------------------------------------------------

call::CallObject object(tessaril::Bytes data = {}, Uint256 value = {}, std::optional<std::uint64_t> gas = {},
                        tessaril_types::AccountAddress from = {},
                        std::optional<tessaril_types::AccountAddress> to = {}) {
    // The arguments run from the most to the least used in the tables below. object({},
    // Uint256(16)) is thus a call with a value of 16, no data, no gas limit, the zero sender and
    // no recipient.
    call::CallObject c;
    c.from = from;
    c.to = to;
    c.gas = gas;
    c.value = value;
    c.data = std::move(data);
    return c;
}

// `expect` is compared as a whole object, so a row also checks that the fields it does not mention
// keep their defaults.
struct CallObjectCase {
    std::string_view name;
    std::string_view json;
    call::CallObject expect;
};

// The lenient side of the reader. A value or gas of the wrong JSON type is passed over instead of
// refused, while a data key that is present, even as null, keeps input from being read. The value
// reader tolerates repeated prefixes and underscores: 0x0x10 and 0x1_0 both give 16. The gas text
// 0x5208 is 21,000.
TEST(ParseCallObject, ReadsFieldsAndDefaults) {
    const CallObjectCase cases[] = {
        {"a string is no object: all defaults", R"("0x12")", {}},
        {"null: all defaults", "null", {}},
        {"an array: all defaults", R"([{"to":"0x00"}])", {}},
        {"empty object: all defaults", "{}", {}},
        {"data wins over input", R"({"data":"0x01","input":"0x02"})", object({0x01})},
        {"input alone", R"({"input":"0xabcd"})", object({0xab, 0xcd})},
        {"data null stops input", R"({"data":null,"input":"0x12"})", {}},
        {"data as a number stops input", R"({"data":5,"input":"0x12"})", {}},
        {"data with the prefix twice", R"({"data":"0x0x12"})", object({0x12})},
        {"value 0x is zero", R"({"value":"0x"})", {}},
        {"value with its prefix twice", R"({"value":"0x0x10"})", object({}, Uint256(16))},
        {"value with an underscore", R"({"value":"0x1_0"})", object({}, Uint256(16))},
        {"value without a prefix is hex", R"({"value":"10"})", object({}, Uint256(16))},
        {"value as a JSON number is ignored", R"({"value":16})", {}},
        {"gas as a quantity", R"({"gas":"0x5208"})", object({}, {}, 21000)},
        {"gas as a JSON number is ignored", R"({"gas":21000})", {}},
        {"from and to",
         R"({"from":"0x00000000000000000000000000000000000000bb","to":"0x00000000000000000000000000000000000000aa"})",
         object({}, {}, {}, address(0xbb), address(0xaa))},
        {"fee and nonce keys have no effect",
         R"({"gasPrice":"zz","maxFeePerGas":"zz","maxPriorityFeePerGas":"zz","nonce":"zz","type":"zz"})", {}},
    };
    // The trace puts the row's name in a failure message. A refusal ends the whole test at that
    // row, since there is no object to compare.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call::parse_call_object(parse(c.json));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, c.expect);
    }
}

// `message` is the full text sent to the client, with the "invalid params: " prefix, and is
// matched exactly.
struct CallObjectRefusal {
    std::string_view name;
    std::string_view json;
    std::string_view message;
};

// Rows with two bad fields pin the reading order by whose text comes back: a gas of zz beside a
// value of 0xg answers with the value's complaint. The value is scanned from its end, so 0xg1h is
// refused for the h and not for the g before it. Changing the order of the field readers changes
// what clients see.
TEST(ParseCallObject, RefusesWithTheFieldReadersText) {
    const CallObjectRefusal cases[] = {
        {"odd data", R"({"data":"0x123"})", "invalid params: odd number of digits"},
        {"bad data character", R"({"data":"0x12g4"})", "invalid params: invalid character 'g' at position 2"},
        {"bad input is read when data is absent", R"({"input":"0xzz"})",
         "invalid params: invalid character 'z' at position 0"},
        {"bad input is not read when data is present", R"({"data":"0x","input":"0xzz","value":"0xg1h"})",
         "invalid params: value: invalid digit: h"},
        {"value read from its last character", R"({"value":"0xg1h"})", "invalid params: value: invalid digit: h"},
        {"value above 256 bits", R"({"value":"0x10000000000000000000000000000000000000000000000000000000000000000"})",
         "invalid params: value: the value is too large to fit the target type"},
        {"gas with an upper-case prefix", R"({"gas":"0X10"})", "invalid params: invalid digit found in string"},
        {"gas above 64 bits", R"({"gas":"0x10000000000000000"})",
         "invalid params: number too large to fit in target type"},
        {"short from", R"({"from":"0x1234"})", "invalid params: address must be 20 bytes"},
        {"short to", R"({"to":"0x00000000000000000000000000000000000000"})",
         "invalid params: address must be 20 bytes"},
        {"data is read before value", R"({"value":"0xg","data":"0x1"})", "invalid params: odd number of digits"},
        {"value is read before gas", R"({"gas":"zz","value":"0xg"})", "invalid params: value: invalid digit: g"},
        {"gas is read before from", R"({"from":"0x12","gas":"zz"})", "invalid params: invalid digit found in string"},
        {"from is read before to", R"({"to":"0x12","from":"0x1234"})", "invalid params: address must be 20 bytes"},
    };
    // Code, text and the missing data member are checked apart from each other, so a failure tells
    // which part of the error changed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call::parse_call_object(parse(c.json));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, server::INVALID_PARAMS_CODE);
        EXPECT_EQ(r.error().message, c.message);
        // A field refusal carries no data; that member is used for the bytes of a revert.
        EXPECT_FALSE(r.error().data);
    }
}

// The price is a base of 21,000 plus 16 for each non-zero byte and 4 for each zero byte. 32 bytes
// of 0xab add 32 * 16 = 512; the bytes 00 ff 00 add 16 for the middle one and 2 * 4 = 8 for the
// others.
TEST(StakingGas, CountsZeroAndNonZeroBytes) {
    EXPECT_EQ(call::staking_gas({}), 21'000u);
    EXPECT_EQ(call::staking_gas(std::vector<std::uint8_t>(32, 0xab)), 21'000u + 512u);
    EXPECT_EQ(call::staking_gas(bytes("00ff00")), 21'000u + 16u + 8u);
}

// --- the estimate's search over scripted executions ------------------------

evm::ExecutionResult success(std::uint64_t gas_used) {
    // Only the gas used is filled in, since a scripted run has no output or logs to report.
    evm::Success s;
    s.gas_used = gas_used;
    return s;
}

// A call that succeeds from `need` gas on and reports `reported` gas used;
// below `need` it fails with `below`.
struct Scripted {
    // Lowest limit that succeeds, itself included.
    std::uint64_t need = 0;
    // May be smaller than `need`, as with a real transaction whose refund is taken off after the
    // run. That gap is what forces a search.
    std::uint64_t reported = 0;
    evm::ExecutionResult below = evm::Halt{evm::HaltReason::OutOfGasBasic, 0};
    // Every limit the search tried, in order, so that tests can check both the path and the number
    // of runs.
    std::vector<std::uint64_t> limits;

    // The closure writes to this object through a pointer, so the script has to outlive the search
    // and stay where it is.
    call::RunAt runner() {
        return [this](std::uint64_t gas) -> tessaril::Result<evm::ExecutionResult, EvmError> {
            limits.push_back(gas);
            if (gas >= need) return success(reported);
            return below;
        };
    }
};

// The short path: the run at the cap reports 21,000, a second run with just that limit succeeds,
// and this is the answer without further narrowing.
TEST(SearchGas, AnswersTheGasUsedWhenItIsEnough) {
    Scripted s{21'000, 21'000, evm::Halt{}, {}};
    auto r = call::search_gas(30'000'000, s.runner());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 21'000u);
    // Exactly two runs, the cap first. A third entry would mean the search went on after it had
    // its answer.
    EXPECT_EQ(s.limits, (std::vector<std::uint64_t>{30'000'000, 21'000}));
}

// In each row the reported gas lies below the need, so the second run fails and the answer has to
// be found between that gas and the cap. With a need equal to the cap only the cap itself is left
// as an answer.
TEST(SearchGas, SearchesWhenTheGasUsedIsNotEnough) {
    struct Case {
        std::string_view name;
        std::uint64_t cap, need, reported;
        evm::ExecutionResult below;
    };
    // The rows vary where the need lies and how the runs below it fail. A revert has to count as
    // too little gas just as a halt does, or the search would give up on contracts that revert
    // when gas is short.
    const Case cases[] = {
        {"refund netted out, halts below", 30'000'000, 26'500, 21'700, evm::Halt{evm::HaltReason::OutOfGasBasic, 0}},
        {"reverts below count as failures", 30'000'000, 1'000'000, 900'000, evm::Revert{0, {}}},
        {"need just under the cap", 30'000'000, 29'999'999, 21'000, evm::Halt{evm::HaltReason::OutOfGasBasic, 0}},
        {"small cap", 25'000, 24'000, 21'000, evm::Halt{evm::HaltReason::OutOfGasBasic, 0}},
        {"need equals the cap", 50'000, 50'000, 49'000, evm::Halt{evm::HaltReason::OutOfGasBasic, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new script for each row, so the recorded limits start empty and the count below
        // belongs to this row alone.
        Scripted s{c.need, c.reported, c.below, {}};
        auto r = call::search_gas(c.cap, s.runner());
        ASSERT_TRUE(r) << r.error().message;
        const std::uint64_t answer = *r;
        EXPECT_GE(answer, c.need);  // a limit that succeeds
        // An answer may exceed the need by less than 1/64 of itself. For an answer of 50,000 the
        // tolerance is 781, so the need must be above 49,219. The floor of 1 keeps the check
        // meaningful for answers under 64, where the division gives 0.
        EXPECT_LT(answer - std::max<std::uint64_t>(answer / 64, 1), c.need);  // within the tolerance
        EXPECT_LE(answer, c.cap);
        // Bounds the cost of one request. The count takes in the first run at the cap and the one
        // at the reported gas.
        EXPECT_LE(s.limits.size(), 19u);
    }
}

// A failure at the cap is final, since no larger limit is allowed, and its kind decides the error:
// a revert keeps its data, a halt names the allowance and the reason, and an executor error passes
// its own text on.
TEST(SearchGas, FailuresAtTheCapAndExecutorErrors) {
    const tessaril::Bytes revert_data = bytes("08c379a0");
    struct Case {
        std::string_view name;
        std::uint64_t cap;
        std::function<tessaril::Result<evm::ExecutionResult, EvmError>(std::uint64_t)> run;
        server::RpcError expect;
    };
    // The first closure refers to revert_data, which is declared before the table and so outlives
    // it.
    const Case cases[] = {
        {"revert at the cap",
         30'000'000,
         [&](std::uint64_t) { return evm::ExecutionResult{evm::Revert{500, revert_data}}; },
         server::revert_error(revert_data)},
        {"halt at the cap",
         25'000,
         [](std::uint64_t) { return evm::ExecutionResult{evm::Halt{evm::HaltReason::OutOfGasBasic, 25'000}}; },
         {server::SERVER_CODE, "gas required exceeds allowance (25000): OutOfGas(Basic)", std::nullopt}},
        {"another halt reason",
         30'000'000,
         [](std::uint64_t) { return evm::ExecutionResult{evm::Halt{evm::HaltReason::InvalidJump, 1}}; },
         {server::SERVER_CODE, "gas required exceeds allowance (30000000): InvalidJump", std::nullopt}},
        {"executor error at the cap is a server error, not an internal one",
         30'000'000,
         [](std::uint64_t) -> tessaril::Result<evm::ExecutionResult, EvmError> {
             // The executor's error text gets its category in front: "lack of funds" becomes
             // "execution error: lack of funds".
             return EvmError::execution("lack of funds");
         },
         {server::SERVER_CODE, "execution error: lack of funds", std::nullopt}},
        {"executor error in the search",
         30'000'000,
         [](std::uint64_t gas) -> tessaril::Result<evm::ExecutionResult, EvmError> {
             // Succeeds at the cap with 40,000 used, then halts at 40,000, which sends the search
             // into its narrowing phase. The next limit, whatever it is, meets a storage error.
             // That must end the search with an error and not be read as too little gas.
             if (gas == 30'000'000) return success(40'000);
             if (gas == 40'000) return evm::ExecutionResult{evm::Halt{evm::HaltReason::OutOfGasBasic, 40'000}};
             return EvmError::storage("disk gone");
         },
         {server::SERVER_CODE, "storage error: disk gone", std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call::search_gas(c.cap, c.run);
        // Whole errors are compared, so a row also checks the data member, which only the revert
        // fills.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.expect);
    }
}

// --- over a real chain ----------------------------------------------------

using tessaril_rpc::testing::ChainFixture;
using tessaril_rpc::testing::error_text;
using tessaril_types::Receipt;
using tessaril_types::block::Block;

// The contract of tools/oracles/rpc_contracts.mjs, deployed by alice with the
// estimate of its creation as the gas limit.
class CallChain : public ::testing::Test {
protected:
    // Runs before each test, so every test has a chain of its own with the contract already
    // deployed in a mined block. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        std::ifstream in(std::string(TESSARIL_TEST_DATA_DIR) + "/rpc_contracts.json");
        ASSERT_TRUE(in) << "missing fixture";
        std::stringstream ss;
        ss << in.rdbuf();
        auto parsed = json::Value::parse(ss.str());
        ASSERT_TRUE(parsed) << parsed.error().to_string();
        m_fixture = std::move(parsed).value();

        const std::string code = *m_fixture.find("creation_code")->as_string();
        // The object has no recipient, so the estimate prices a contract creation.
        auto estimate = estimate_gas(R"({"from":")" + f.alice.hex() + R"(","data":")" + code + R"("})");
        ASSERT_TRUE(estimate) << estimate.error().message;
        // The limit is the estimate with nothing added, so an estimate that is too low shows up
        // here as a failed deployment.
        ASSERT_TRUE(f.submit(ChainFixture::create_tx(f.alice, 0, bytes(code), *estimate)));
        const Receipt r = produce_one();
        ASSERT_TRUE(r.success);
        ASSERT_TRUE(r.contract_address);
        // The creation's estimate is exactly what the deployment used.
        EXPECT_EQ(r.gas_used, *estimate);
        // Kept with its prefix because it is pasted into JSON call objects as it stands.
        m_contract = tessaril::hex::encode_prefixed(r.contract_address->bytes);
        // The deployment used alice's nonce 0.
        m_nonce = 1;
    }

    // The lookups are not checked, so `fn` must be listed under the fixture's calls member.
    [[nodiscard]] std::string calldata(std::string_view fn) const {
        return *m_fixture.find("calls")->find(fn)->find("calldata")->as_string();
    }
    // `key` is "result" for what a call returns or "revert" for the data it reverts with.
    [[nodiscard]] std::string expected(std::string_view fn, std::string_view key) const {
        return *m_fixture.find("calls")->find(fn)->find(key)->as_string();
    }
    // A call object from alice to the contract running `fn`, with `extra`
    // members (",\"gas\":\"0x…\"") appended.
    [[nodiscard]] std::string to_contract(std::string_view fn, std::string_view extra = {}) const {
        // The quote that closes the data text is added before `extra`, so `extra` must start with
        // a comma. Left empty, the object simply closes.
        return R"({"from":")" + f.alice.hex() + R"(","to":")" + m_contract + R"(","data":")" + calldata(fn) + "\"" +
               std::string(extra) + "}";
    }

    // The method's answer as one text: the result's JSON or the error object's.
    static std::string answer(const tessaril::jsonrpc::MethodResult& r) {
        if (!r) return error_text(r.error());
        return tessaril_rpc::testing::value_text(*r);
    }
    // `params` is the text of the whole parameter array. The handler is called directly, without
    // the method table, so only its own reading of the parameters is at work.
    [[nodiscard]] std::string eth_call(std::string_view params) const {
        return answer(call::eth_call(*f.chain, tessaril::jsonrpc::Params(parse(params))));
    }
    [[nodiscard]] std::string estimate(std::string_view params) const {
        return answer(call::eth_estimate_gas(*f.chain, tessaril::jsonrpc::Params(parse(params))));
    }
    // The estimate of one call object as a number, or the error object.
    [[nodiscard]] tessaril::Result<std::uint64_t, tessaril::jsonrpc::ErrorObject> estimate_gas(
        std::string_view object) const {
        // Parameters are positional, so the single object is wrapped in an array.
        auto r = call::eth_estimate_gas(*f.chain, tessaril::jsonrpc::Params(parse("[" + std::string(object) + "]")));
        // An error is handed back and not recorded as a failure; the caller decides whether it was
        // expected.
        if (!r) return r.error();
        // The estimate comes back as a JSON value holding a quantity text such as "0x5208";
        // std::get throws if the answer is of the other, raw form.
        const json::Text* text = std::get<json::Value>(*r).as_string();
        auto n = tessaril_rpc::hexfmt::parse_quantity(*text);
        EXPECT_TRUE(n);
        return *n;
    }

    // Produces a block holding exactly one transaction; returns its receipt.
    Receipt produce_one() {
        // Checks here use EXPECT with early returns because the ASSERT macros need a function that
        // returns void. After a failure the caller gets an empty receipt and the test is already
        // marked as failed.
        auto produced = f.try_produce();
        EXPECT_TRUE(produced) << produced.error().message();
        if (!produced) return Receipt{};
        const Block& b = *produced;
        // Callers take the first receipt as that of the transaction they just submitted, which
        // holds only if the block has no other.
        EXPECT_EQ(b.transactions.size(), 1u);
        auto receipts = f.chain->blocks().get_receipts(b.header.hash());
        EXPECT_TRUE(receipts && receipts->size() == 1);
        return receipts && !receipts->empty() ? receipts->front() : Receipt{};
    }
    // Sends `fn` from alice with `gas` as its limit and mines it.
    Receipt send(std::string_view fn, std::uint64_t gas) {
        // The nonce advances with each send, accepted or not, so a refused transaction leaves a
        // gap that stops the later ones.
        const auto tx = ChainFixture::eip1559_tx(f.alice, m_nonce++, *tessaril_rpc::hexfmt::parse_address(m_contract),
                                                 Uint256(0), gas, bytes(calldata(fn)));
        EXPECT_TRUE(f.submit(tx));
        return produce_one();
    }

    // The fixture owns the chain and its accounts, and gtest builds a new one for every test, so
    // blocks mined by one test are not seen by another.
    ChainFixture f;
    json::Value m_fixture;
    std::string m_contract;
    // Alice's next nonce. It is advanced by send alone, so a test that submits for alice in
    // another way has to keep it in step.
    std::uint64_t m_nonce = 0;
};

// The answers are compared as JSON text, which is why the expected hex is wrapped in quotes.
TEST_F(CallChain, ViewCallsAnswerTheAbiEncodedResult) {
    EXPECT_EQ(eth_call("[" + to_contract("get") + "]"), '"' + expected("get", "result") + '"');
    EXPECT_EQ(eth_call("[" + to_contract("add") + R"(,"latest"])"), '"' + expected("add", "result") + '"');
    // Any block names the head: the call sees the same state.
    EXPECT_EQ(eth_call("[" + to_contract("get") + R"(,"0x1"])"), '"' + expected("get", "result") + '"');
    // A null in the block's place is taken like a missing one.
    EXPECT_EQ(eth_call("[" + to_contract("get") + ",null]"), '"' + expected("get", "result") + '"');
    // "input" serves when "data" is absent.
    const std::string with_input =
        R"({"to":")" + m_contract + R"(","input":")" + calldata("add") + R"(","gasPrice":"0xffffffffffffffff"})";
    // No sender is named and the gas price is far beyond any balance, yet the call answers,
    // because fee fields are not read.
    EXPECT_EQ(eth_call("[" + with_input + "]"), '"' + expected("add", "result") + '"');
    // A call to an account without code answers no output.
    EXPECT_EQ(eth_call(R"([{"to":")" + f.bob.hex() + R"("}])"), R"("0x")");
}

// The contract's env function returns five 32-byte words, rebuilt here in its order: block number,
// timestamp, chain id, the head's hash and the caller.
TEST_F(CallChain, CallsRunInTheBlockAfterTheHeadAndCommitNothing) {
    auto head = f.chain->head_block();
    ASSERT_TRUE(head);
    std::string words;
    auto word = [&](const Uint256& v) { words += tessaril::hex::encode(v.to_be_bytes()); };
    // The number is one past the head, but the timestamp in the next word is the head's own.
    word(Uint256(head->header.number + 1));
    word(Uint256(head->header.timestamp));
    word(Uint256(tessaril_types::constants::runtime_chain_id()));
    word(Uint256::from_be_bytes32(head->header.hash().bytes.data()));
    // An address fills only 20 of a word's 32 bytes, so 12 zero bytes go in front of it.
    tessaril::Bytes caller(12, 0);
    caller.insert(caller.end(), f.alice.address.bytes.begin(), f.alice.address.bytes.end());
    words += tessaril::hex::encode(caller);
    EXPECT_EQ(eth_call("[" + to_contract("env") + "]"), "\"0x" + words + '"');

    // The state change of a call is dropped with its overlay.
    EXPECT_EQ(eth_call("[" + to_contract("set") + "]"), R"("0x")");
    // The set above succeeded, yet get still answers the fixture's value.
    EXPECT_EQ(eth_call("[" + to_contract("get") + "]"), '"' + expected("get", "result") + '"');
    EXPECT_EQ(*f.chain->head_number(), head->header.number);
}

// The environment is remembered per thread by head hash: each new head must
// replace it, and a call after a block sees that block's successor.
TEST_F(CallChain, TheEnvironmentFollowsEveryNewHead) {
    // Each round ends by mining a block, so the next one starts from a different head.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto head = f.chain->head_block();
        ASSERT_TRUE(head);
        const call::CallEnv want{head->header.hash(), head->header.number + 1, head->header.timestamp};
        // The second read finds the head unchanged and must give the same environment as the
        // first.
        for (int again = 0; again < 2; ++again) {
            auto env = call::call_env(*f.chain);
            ASSERT_TRUE(env);
            EXPECT_EQ(*env, want);
        }
        // 67 characters are the opening quote, the two of the prefix and 64 hex digits, which make
        // up the first word, the block number.
        EXPECT_EQ(eth_call("[" + to_contract("env") + "]").substr(0, 67),
                  "\"0x" + tessaril::hex::encode(Uint256(want.number).to_be_bytes()));
        // Moves the head for the next round. The limit of 200,000 is only meant to be ample for
        // one storage write.
        EXPECT_TRUE(send("set", 200'000).success);
    }
}

// Both methods must give the identical error object, so a client can decode a custom error the
// same way from a call and from an estimate.
TEST_F(CallChain, ACustomErrorRevertIsCode3WithItsData) {
    const std::string want =
        R"({"code":3,"message":"execution reverted","data":")" + expected("refuse", "revert") + R"("})";
    EXPECT_EQ(eth_call("[" + to_contract("refuse") + "]"), want);
    EXPECT_EQ(estimate("[" + to_contract("refuse") + "]"), want);
}

// The same failure is reported differently by the two methods: a refusal by the executor is -32603
// for a call and -32000 for an estimate. In the gas fields 0x61a8 is 25,000, used as given, and
// 0x5f5e100 is 100,000,000, which is cut to the cap of 30,000,000 that the estimate's message
// names.
TEST_F(CallChain, HaltsAndExecutorErrors) {
    struct Case {
        std::string_view name;
        bool estimate;
        std::string params;
        std::string answer;  // a prefix of the answer when `prefix`
        bool prefix = false;
    };
    // An account without funds, so sending it with a value of 1 is refused before the contract
    // runs.
    const std::string nobody = "0x00000000000000000000000000000000000000ee";
    const std::string unfunded_pay = R"([{"from":")" + nobody + R"(","to":")" + m_contract + R"(","data":")" +
                                     calldata("pay") + R"(","value":"0x1"}])";
    const Case cases[] = {
        {"call out of gas", false, "[" + to_contract("spin", R"(,"gas":"0x61a8")") + "]",
         R"j({"code":-32000,"message":"execution halted: OutOfGas(Basic)"})j"},
        {"call gas above the cap runs at the cap", false, "[" + to_contract("spin", R"(,"gas":"0x5f5e100")") + "]",
         R"j({"code":-32000,"message":"execution halted: OutOfGas(Basic)"})j"},
        {"estimate out of gas within its allowance", true, "[" + to_contract("spin", R"(,"gas":"0x61a8")") + "]",
         R"j({"code":-32000,"message":"gas required exceeds allowance (25000): OutOfGas(Basic)"})j"},
        {"estimate allowance above the cap is the cap", true,
         "[" + to_contract("spin", R"(,"gas":"0x5f5e100")") + "]",
         R"j({"code":-32000,"message":"gas required exceeds allowance (30000000): OutOfGas(Basic)"})j"},
        {"call refused by the executor is internal", false, unfunded_pay,
         R"({"code":-32603,"message":"internal error: execution error: )", true},
        {"estimate refused by the executor is a server error", true, unfunded_pay,
         R"({"code":-32000,"message":"execution error: )", true},
        {"call gas below the intrinsic cost", false, "[" + to_contract("get", R"(,"gas":"0x1")") + "]",
         R"({"code":-32603,"message":"internal error: execution error: )", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = c.estimate ? estimate(c.params) : eth_call(c.params);
        // rfind with position 0 can match only at the start, which makes it a prefix test. The
        // rest of such a message is the executor's own wording and is left open.
        if (c.prefix) EXPECT_EQ(got.rfind(c.answer, 0), 0u) << got;
        else EXPECT_EQ(got, c.answer);
    }
}

// A call object with a short address next to a block of true is refused for the block, which shows
// that the block is checked first.
TEST_F(CallChain, ParameterRefusals) {
    struct Case {
        std::string_view name;
        std::string params;  // empty: no params
        std::string_view call_text;
        std::string_view estimate_text;
    };
    const Case cases[] = {
        {"no params", "", "expected [callObject, block?]", "expected [callObject, block?]"},
        {"empty array", "[]", "expected [callObject, block?]", "expected [callObject, block?]"},
        {"named params", R"({"to":"0x00"})", "expected [callObject, block?]", "expected [callObject, block?]"},
        {"block as a number", "[{},5]", "block", "block"},
        {"block checked before the call object", R"([{"to":"0x12"},true])", "block", "block"},
        {"a bad field", R"([{"to":"0x12"}])", "address must be 20 bytes", "address must be 20 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty text stands for a request without parameters, which is different from an empty
        // array; both get the same refusal.
        const tessaril::jsonrpc::Params params =
            c.params.empty() ? tessaril::jsonrpc::Params() : tessaril::jsonrpc::Params(parse(c.params));
        auto r1 = call::eth_call(*f.chain, params);
        ASSERT_FALSE(r1);
        EXPECT_EQ(r1.error(), tessaril::jsonrpc::ErrorObject(-32602, "invalid params: " + std::string(c.call_text)));
        auto r2 = call::eth_estimate_gas(*f.chain, params);
        ASSERT_FALSE(r2);
        EXPECT_EQ(r2.error(),
                  tessaril::jsonrpc::ErrorObject(-32602, "invalid params: " + std::string(c.estimate_text)));
    }
    // Only the call needs a recipient: without one the estimate prices a creation.
    EXPECT_EQ(eth_call("[{}]"), R"({"code":-32602,"message":"invalid params: missing 'to'"})");
    // 0xcf08 is 53,000: the base of 21,000 plus 32,000 for creating a contract, with no data to
    // pay for.
    EXPECT_EQ(estimate(R"([{"from":")" + f.alice.hex() + R"("}])"), R"("0xcf08")");
}

TEST_F(CallChain, EstimatesAreLimitsRealTransactionsSucceedWith) {
    // A plain transfer: the first run uses 21,000 and the run at 21,000 succeeds.
    EXPECT_EQ(estimate(R"([{"from":")" + f.alice.hex() + R"(","to":")" + f.bob.hex() + R"(","value":"0x1"}])"),
              R"("0x5208")");

    // A storage write: the estimate is exactly the gas the transaction uses.
    auto set_gas = estimate_gas(to_contract("set"));
    // Without an estimate there is no limit to send with, so the test stops here.
    ASSERT_TRUE(set_gas);
    // The estimate is the whole limit, with no margin, so success shows that it was enough.
    const Receipt set = send("set", *set_gas);
    EXPECT_TRUE(set.success);
    EXPECT_EQ(set.gas_used, *set_gas);

    // Clearing the slot earns a refund, so the run at the gas it reports
    // fails and the search finds a limit within 1/64 of the least that works.
    auto clear_gas = estimate_gas(to_contract("clear"));
    // The estimate is taken after the set was mined and no block comes between it and the clear
    // below, so both run on the same state.
    ASSERT_TRUE(clear_gas);
    // The same tolerance as the search uses. An estimate of 26,400, for example, gives 412, and
    // the call below would run with 25,988.
    const std::uint64_t tolerance = std::max<std::uint64_t>(*clear_gas / 64, 1);
    const std::string below = hexfmt::quantity(*clear_gas - tolerance);
    // Running out of gas here shows that the least working limit is above this one, so the
    // estimate is not too generous.
    EXPECT_EQ(eth_call("[" + to_contract("clear", R"(,"gas":")" + below + "\"") + "]"),
              R"j({"code":-32000,"message":"execution halted: OutOfGas(Basic)"})j");
    const Receipt clear = send("clear", *clear_gas);
    EXPECT_TRUE(clear.success);
    // The receipt counts gas after the refund, so it stays below the limit the transaction needed
    // while running.
    EXPECT_LT(clear.gas_used, *clear_gas);
}

// 0x5408 is 21,512: the base of 21,000 plus 32 non-zero data bytes at 16 each. The gas of 1 in the
// request would fail any execution, so getting the price back shows that nothing was run and the
// limit was not applied.
TEST_F(CallChain, StakingEstimateExecutesNothing) {
    const std::string data = "0x" + std::string(64, 'a');
    EXPECT_EQ(estimate(R"([{"to":"0x00000000000000000000000000000000000000ff","gas":"0x1","data":")" + data +
                       R"("}])"),
              R"("0x5408")");
}

// A store without a genesis block has no head to build the call's environment from. Both methods
// must answer with an error and not run on an empty environment.
TEST(CallWithoutHead, TheHeadBlockMustBeReadable) {
    const tessaril::testing::ScratchDir scratch("tessaril-call");
    const std::filesystem::path& dir = scratch.path();
    {
        // Opened in an inner block, so the database is closed before the scratch directory goes
        // out of scope.
        auto db = tessaril_storage::db::Database::open(
            dir / "db", tessaril_storage::db::Database::Options{.sync_commits = false});
        ASSERT_TRUE(db);
        tessaril_storage::state::StateDb state(*db);
        tessaril_storage::blockstore::BlockStore blocks(*db);
        auto pool = std::make_shared<tessaril_mempool::Mempool>(tessaril_consensus::chain::account_source(state));
        const tessaril_consensus::chain::Chain chain(state, blocks, pool, tessaril_consensus::validator::ValidatorSet{},
                                                     tessaril_types::StakingParams{});
        // The call object is valid, so the error can come only from the missing head and not from
        // the parameters.
        const tessaril::jsonrpc::Params params(parse(R"([{"to":"0x00000000000000000000000000000000000000aa"}])"));
        // The estimate also reports this as internal, although it gives executor errors the server
        // code.
        const tessaril::jsonrpc::ErrorObject want(-32603, "internal error: chain not initialized (no genesis)");
        auto r1 = call::eth_call(chain, params);
        ASSERT_FALSE(r1);
        EXPECT_EQ(r1.error(), want);
        auto r2 = call::eth_estimate_gas(chain, params);
        ASSERT_FALSE(r2);
        EXPECT_EQ(r2.error(), want);
    }
}

}  // namespace
