// eth_feeHistory: the parameter reading and its texts, the range, the number
// form of the ratios, and the answer over a real chain.

#include "tessaril/rpc/fees.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessaril/check.hpp"
#include "tessaril/storage/blockstore.hpp"
#include "tessaril/storage/database.hpp"
#include "tessaril/storage/state.hpp"
#include "tessaril/testing/scratch_dir.hpp"

namespace {

namespace fees = tessaril_rpc::fees;
namespace server = tessaril_rpc::server;
namespace json = tessaril::json;

// A text that is not JSON records a non-fatal failure and yields a default value, so the caller
// goes on. An ASSERT would not compile here, because it needs a function that returns void.
json::Value parse(std::string_view text) {
    auto v = json::Value::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(v).value() : json::Value();
}

// One 0 followed by a hundred 1s: the values stay within 0 to 100 and never decrease, so the
// length is the one part of the rule this list breaks.
std::string hundred_and_one() {
    std::string s = "[1,\"latest\",[";
    for (int i = 0; i < 101; ++i) s += i == 0 ? "0" : ",1";
    return s + "]]";
}

// The third member of `expect` is how many percentiles were given, not their values: [25,75] gives
// 2. No list or null gives nullopt, while an empty list gives 0; the answer then has no "reward"
// member in the first case and empty rows in the second.
struct QueryCase {
    std::string_view name;
    std::string params;  // JSON text of "params"
    fees::FeeHistoryQuery expect;
};

TEST(FeeHistoryQuery, ReadsCountsBlocksAndPercentiles) {
    // A count given as a string is read as hex with or without "0x", so "10" is 16. A count given
    // as a JSON number is never refused: a negative, fractional or exponent form becomes 0, and so
    // does 2^64, one above the largest value that fits.
    const QueryCase cases[] = {
        {"number count", R"([10,"latest"])", {10, "latest", std::nullopt}},
        {"string count is hex", R"(["10","latest"])", {16, "latest", std::nullopt}},
        {"prefixed string count", R"(["0x400","0x5"])", {1024, "0x5", std::nullopt}},
        {"negative count is 0", R"([-1,"latest"])", {0, "latest", std::nullopt}},
        {"fractional count is 0", R"([1.5,"latest"])", {0, "latest", std::nullopt}},
        {"exponent count is 0", R"([1e2,"latest"])", {0, "latest", std::nullopt}},
        {"count above 64 bits is 0", R"([18446744073709551616,"latest"])", {0, "latest", std::nullopt}},
        {"largest 64-bit count", R"([18446744073709551615,"latest"])",
         {std::numeric_limits<std::uint64_t>::max(), "latest", std::nullopt}},
        {"null percentiles", R"([1,"latest",null])", {1, "latest", std::nullopt}},
        {"empty percentiles", R"([1,"latest",[]])", {1, "latest", 0}},
        {"two percentiles", R"([1,"latest",[25,75]])", {1, "latest", 2}},
        {"equal neighbours", R"([1,"latest",[50,50]])", {1, "latest", 2}},
        {"fractions and both ends", R"([1,"latest",[0,0.5,99.5,100]])", {1, "latest", 4}},
        {"a tiny percentile is 0", R"([1,"latest",[1e-400]])", {1, "latest", 1}},
        {"later parameters are not read", R"([1,"latest",[1],"junk"])", {1, "latest", 1}},
        {"block text is kept for the tag rule", R"([1,"LATEST"])", {1, "LATEST", std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = fees::read_query(parse(c.params));
        // Stops the test on a refusal, since the next line dereferences the result.
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, c.expect);
    }
}

struct RefusalCase {
    std::string_view name;
    std::string params;
    std::string_view text;
};

// Several rows hold two mistakes, and the text shows which is met first. A missing count is named
// before anything else, but a count of the wrong type is reported after the percentiles:
// [true,"latest",[75,25]] gives the rule text. Within the list, the type of each element comes
// before order and bounds, so [75,25,"x"] gives the bare parameter name.
TEST(FeeHistoryQuery, RefusesInTheOrderOfReading) {
    constexpr std::string_view RULE = "rewardPercentiles: at most 100 increasing values between 0 and 100";
    // A string count of 2^64 is an error here, whereas the same value as a JSON number is read as
    // 0.
    const RefusalCase cases[] = {
        {"no params", "null", "blockCount"},
        {"named params", R"({"blockCount":1})", "blockCount"},
        {"empty array", "[]", "blockCount"},
        {"no newest block", "[1]", "newestBlock"},
        {"newest block as a number", "[1,5]", "newestBlock"},
        {"newest block null", "[1,null]", "newestBlock"},
        {"percentiles as a string", R"([1,"latest","25"])", "rewardPercentiles"},
        {"percentile as a string", R"([1,"latest",["25"]])", "rewardPercentiles"},
        {"decreasing", R"([1,"latest",[75,25]])", RULE},
        {"above 100", R"([1,"latest",[101]])", RULE},
        {"below 0", R"([1,"latest",[-1]])", RULE},
        {"101 percentiles", hundred_and_one(), RULE},
        {"percentile type before the rule", R"([1,"latest",[75,25,"x"]])", "rewardPercentiles"},
        {"percentiles before the count's type", R"([true,"latest",[75,25]])", RULE},
        {"count of another type", R"([true,"latest"])", "blockCount"},
        {"count null", R"([null,"latest"])", "blockCount"},
        {"empty count string", R"(["","latest"])", "cannot parse integer from empty string"},
        {"bad count digit", R"(["0xg","latest"])", "invalid digit found in string"},
        {"count above 64 bits as a string", R"(["0x10000000000000000","latest"])",
         "number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = fees::read_query(parse(c.params));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, server::INVALID_PARAMS_CODE);
        EXPECT_EQ(r.error().message, "invalid params: " + std::string(c.text));
    }
}

// The count is first brought into 1 to 1024, then the range starts count − 1 blocks below the
// newest, but not below 0. For 2000 and 5000 that is 5000 − 1023 = 3977; for 10 and 3 the start
// would be negative and becomes 0.
TEST(FeeHistoryRange, CutsTheCountAndStopsAtZero) {
    constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::string_view name;
        std::uint64_t count, newest;
        fees::BlockRange expect;
    };
    // The last row guards the arithmetic at the top of the range: newest + 1 would wrap to 0
    // there.
    const Case cases[] = {
        {"count above 1024 is cut", 2000, 5000, {3977, 5000}},
        {"range clipped at 0", 10, 3, {0, 3}},
        {"count 0 covers the newest", 0, 7, {7, 7}},
        {"count 1", 1, 7, {7, 7}},
        {"exactly from 0", 1024, 1023, {0, 1023}},
        {"largest numbers", MAX, MAX, {MAX - 1023, MAX}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fees::block_range(c.count, c.newest), c.expect);
    }
}

// The digits are the fewest that read back as the same double, hence 0.1 + 0.2 keeps its trailing
// 4. Whole numbers in plain form carry ".0".
TEST(AppendDouble, WritesShortestDigitsWithTheCommonLayout) {
    struct Case {
        double value;
        std::string_view text;
    };
    // Pairs of rows pin the switch between layouts: 1e-5 is still written plainly and 1e-6 is not;
    // 1e15 is plain and 1e16 is not. Exponents carry no plus sign and no padding zero.
    const Case cases[] = {
        {0.0, "0.0"},
        {0.5, "0.5"},
        {1.0, "1.0"},
        {21'000.0 / 30'000'000.0, "0.0007"},
        {0.1 + 0.2, "0.30000000000000004"},
        {2.0 / 3.0, "0.6666666666666666"},
        {123.456, "123.456"},
        {1e-5, "0.00001"},
        {1.25e-5, "0.0000125"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e17, "1.5e17"},
        {-0.25, "-0.25"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        std::string out;
        fees::append_double(out, c.value);
        EXPECT_EQ(out, c.text);
    }
}

// --- over stored blocks ---------------------------------------------------

using tessaril_storage::blockstore::BlockStore;
using tessaril_storage::db::Database;
using tessaril_storage::state::StateDb;
using tessaril_types::Bytes32;
using tessaril_types::block::Block;

// With the default limit, 3,000,000 gas used is a block 10 per cent full.
struct HeaderSpec {
    std::uint64_t number;
    unsigned __int128 base_fee;
    std::uint64_t gas_used;
    std::uint64_t gas_limit = 30'000'000;
};

// A chain over a throw-away database whose canonical blocks are written
// straight into the store: fee history reads only headers, so the headers
// can carry any base fee and fullness, and numbers may be missing.
class FeeChain {
public:
    // Specs must come in ascending order: the head moves with each block written, so the last one
    // is what "latest" means. Any failed write aborts through TESSARIL_CHECK.
    explicit FeeChain(const std::vector<HeaderSpec>& specs) {
        auto db = Database::open(m_dir / "db", Database::Options{.sync_commits = false});
        TESSARIL_CHECK(db.has_value());
        m_db.emplace(std::move(*db));
        StateDb state(*m_db);
        BlockStore blocks(*m_db);
        auto pool = std::make_shared<tessaril_mempool::Mempool>(tessaril_consensus::chain::account_source(state));
        chain.emplace(state, blocks, pool, tessaril_consensus::validator::ValidatorSet{},
                      tessaril_types::StakingParams{});
        for (const auto& spec : specs) {
            Block b;
            b.header.number = spec.number;
            b.header.base_fee_per_gas = spec.base_fee;
            b.header.gas_used = spec.gas_used;
            b.header.gas_limit = spec.gas_limit;
            b.header.timestamp = 1'000 + spec.number;
            // Taken after the last header field is set, because the hash covers them; a later
            // change would leave the number index and the head naming a different block.
            const Bytes32 hash = b.header.hash();
            TESSARIL_CHECK(blocks.put_block(b).has_value());
            const auto key = tessaril_storage::blockstore::number_key(spec.number);
            // The canonical entry maps the number to the hash. It is written by hand, so numbers
            // need not start at 0 or be linked by parent hashes.
            TESSARIL_CHECK(m_db->put(tessaril_storage::blockstore::CANONICAL_CF, key, hash.bytes).has_value());
            TESSARIL_CHECK(blocks.set_head(spec.number, hash).has_value());
            m_hashes.push_back(hash);
        }
    }
    // The chain works over stores built on `*m_db`, so it has to go first. Left to member order,
    // the database would be destroyed before it, as `chain` is declared earlier.
    ~FeeChain() {
        chain.reset();
        m_db.reset();
    }
    FeeChain(const FeeChain&) = delete;
    FeeChain& operator=(const FeeChain&) = delete;

    /// Replaces the stored bytes of the i-th block with text that does not decode.
    void damage_block(std::size_t i) {
        // `i` is the position in the specs, which equals the block number only when they start at
        // 0 without gaps. The number index and the head stay as they were, so a lookup still finds
        // the row and fails on decoding it, unlike a block that is absent.
        const std::string junk = "not a block";
        TESSARIL_CHECK(m_db->put(tessaril_storage::blockstore::BLOCKS_CF, m_hashes[i].bytes,
                                 {reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()})
                           .has_value());
    }

    /// {"result": …} or {"error": {"code", "message"}} as one text.
    [[nodiscard]] std::string history(std::string_view params_json) const {
        auto r = fees::eth_fee_history(*chain, tessaril::jsonrpc::Params(parse(params_json)));
        if (!r) return R"({"error":{"code":)" + std::to_string(r.error().code) + R"(,"message":")" +
                        r.error().message + "\"}}";
        // A result held as a JSON value instead of raw text yields a marker that matches no
        // expected answer, so the row fails without dereferencing null.
        const auto* raw = std::get_if<tessaril::jsonrpc::RawJson>(&*r);
        if (raw == nullptr) return "not raw JSON";
        return R"({"result":)" + raw->text + "}";
    }

    std::optional<tessaril_consensus::chain::Chain> chain;

private:
    // `m_dir` is initialised from `m_scratch` and must stay below it.
    tessaril::testing::ScratchDir m_scratch{"tessaril-fees"};
    std::filesystem::path m_dir = m_scratch.path();
    std::optional<Database> m_db;
    std::vector<Bytes32> m_hashes;
};

constexpr std::uint64_t GWEI = 1'000'000'000;

// Base fees of 1 to 6 gwei; 0, 10, 20, 30, 50 and 100 per cent full.
std::vector<HeaderSpec> six_blocks() {
    // Position and block number agree here, which lets damage_block(4) hit block 4.
    return {{0, 1 * GWEI, 0},          {1, 2 * GWEI, 3'000'000},  {2, 3 * GWEI, 6'000'000},
            {3, 4 * GWEI, 9'000'000},  {4, 5 * GWEI, 15'000'000}, {5, 6 * GWEI, 30'000'000}};
}

struct HistoryCase {
    std::string_view name;
    std::string_view params;
    std::string_view answer;
};

// The fee list is one longer than the ratios: its last entry is computed from the newest block in
// the range. Block 5 is full at 6 gwei, so 6 + 6/8 = 6.75 gwei, 0x19254d380. Block 3 uses
// 9,000,000 gas, 40 per cent under a 15,000,000 target, so 4 − 4 × 0.4 / 8 = 3.8 gwei, 0xe27f6600,
// even though stored block 4 carries 5 gwei.
TEST(FeeHistory, AnswersTheRangeWithTheFeeAfterIt) {
    FeeChain c(six_blocks());
    // For [3,"0x7"] the range is worked out from the number asked for, 5 to 7, and then ends at
    // head 5. One block remains, not the three below the head.
    const HistoryCase cases[] = {
        {"last three blocks; a full block raises the next fee by an eighth", R"([3,"latest"])",
         R"({"result":{"baseFeePerGas":["0xee6b2800","0x12a05f200","0x165a0bc00","0x19254d380"],)"
         R"("gasUsedRatio":[0.3,0.5,1.0],"oldestBlock":"0x3"}})"},
        {"range clipped at block 0; a 30 % block lowers the next fee", R"([10,"0x3"])",
         R"({"result":{"baseFeePerGas":["0x3b9aca00","0x77359400","0xb2d05e00","0xee6b2800","0xe27f6600"],)"
         R"("gasUsedRatio":[0.0,0.1,0.2,0.3],"oldestBlock":"0x0"}})"},
        {"count 0 is the newest block alone", R"([0,"latest"])",
         R"({"result":{"baseFeePerGas":["0x165a0bc00","0x19254d380"],"gasUsedRatio":[1.0],"oldestBlock":"0x5"}})"},
        {"newest above the head ends at the head", R"([3,"0x7"])",
         R"({"result":{"baseFeePerGas":["0x165a0bc00","0x19254d380"],"gasUsedRatio":[1.0],"oldestBlock":"0x5"}})"},
        {"percentiles give one gwei each; an empty block lowers the fee by an eighth", R"([2,"earliest",[25,75]])",
         R"({"result":{"baseFeePerGas":["0x3b9aca00","0x342770c0"],"gasUsedRatio":[0.0],"oldestBlock":"0x0",)"
         R"("reward":[["0x3b9aca00","0x3b9aca00"]]}})"},
        {"empty percentile list gives empty rows", R"([2,"latest",[]])",
         R"({"result":{"baseFeePerGas":["0x12a05f200","0x165a0bc00","0x19254d380"],"gasUsedRatio":[0.5,1.0],)"
         R"("oldestBlock":"0x4","reward":[[],[]]}})"},
        {"string count is hex", R"(["10","latest",null])",
         R"({"result":{"baseFeePerGas":["0x3b9aca00","0x77359400","0xb2d05e00","0xee6b2800","0x12a05f200",)"
         R"("0x165a0bc00","0x19254d380"],"gasUsedRatio":[0.0,0.1,0.2,0.3,0.5,1.0],"oldestBlock":"0x0"}})"},
        {"a block tag in capitals is a bad quantity", R"([1,"Latest"])",
         R"({"error":{"code":-32602,"message":"invalid params: invalid digit found in string"}})"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(c.history(row.params), row.answer);
    }
}

TEST(FeeHistory, MissingBlocksShortenTheAnswer) {
    // Blocks below 3 are not held (as after a state sync); block 3 has a zero gas limit.
    FeeChain c({{3, GWEI, 7, 0}, {4, GWEI, 15'000'000}, {5, GWEI, 15'000'000}});
    // Six blocks up to 5 start at 0, which is not held, so the answer is empty although 3 to 5
    // exist. In the second row the ratio is 7 / 1, while the next fee still follows a 15,000,000
    // gas target: the drop is 10^9 × 14,999,993 / 15,000,000 / 8, rounded down to 124,999,941,
    // leaving 875,000,059 wei, 0x342770fb.
    const HistoryCase cases[] = {
        {"a range starting below the earliest block is empty", R"([6,"latest",[50]])",
         R"({"result":{"baseFeePerGas":[],"gasUsedRatio":[],"oldestBlock":"0x0","reward":[]}})"},
        {"a zero gas limit counts as 1", R"([1,"0x3"])",
         R"({"result":{"baseFeePerGas":["0x3b9aca00","0x342770fb"],"gasUsedRatio":[7.0],"oldestBlock":"0x3"}})"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(c.history(row.params), row.answer);
    }
}

// An undecodable block inside the range is an error, where an absent one merely shortens the
// answer.
TEST(FeeHistory, AStorageErrorFailsTheWholeCall) {
    FeeChain c(six_blocks());
    c.damage_block(4);
    const std::string answer = c.history(R"([3,"latest"])");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the rest of the message is left open.
    EXPECT_EQ(answer.rfind(R"({"error":{"code":-32603,"message":"internal error: )", 0), 0u) << answer;
    // Block 3 alone still answers with block 4 damaged, because the fee after the range is derived
    // from block 3 and not read from its successor.
    EXPECT_EQ(c.history(R"([1,"0x3"])"),
              R"({"result":{"baseFeePerGas":["0xee6b2800","0xe27f6600"],"gasUsedRatio":[0.3],"oldestBlock":"0x3"}})");
}

}  // namespace
