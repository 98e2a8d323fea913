/*
 * Checks log filters from their JSON form to the finished log list: reading a filter, matching it
 * against single logs, collecting a block's logs with their indexes, and the limits on results and
 * block range. Blocks are plain vectors of receipts built in memory, so no chain or database is
 * needed. The last test holds the bloom check against exact matching over random blocks, since a
 * bloom may let through a block without a match but must not hide one that has it.
 */
#include "tessaril/rpc/logs.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tessaril/json/value.hpp"
#include "tessaril/rpc/bloom.hpp"
#include "tessaril/testing/seed.hpp"

namespace {

namespace json = tessaril::json;
namespace logs = tessaril_rpc::logs;
using tessaril_types::AccountAddress;
using tessaril_types::Bytes32;
using tessaril_types::Log;
using tessaril_types::Receipt;

// Uses EXPECT and falls back to a default value because gtest's ASSERT macros return without a
// value, which does not compile in a function that returns one. A bad text is therefore reported
// while the caller carries on.
json::Value parse(const std::string& text) {
    auto v = json::Value::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(v).value() : json::Value{};
}

// The quotes belong to the result, so it can be pasted straight into JSON text. The prefix is not
// counted in digits: 40 make an address and 64 a topic.
std::string quoted_hex(std::size_t digits, char c = 'a') {
    std::string s = "\"0x";
    s.append(digits, c);
    s += '"';
    return s;
}

// The comma goes before every item but the first, so n = 0 gives an empty array and n = 1 has no
// comma.
std::string list_of(std::size_t n, const std::string& item) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) {
        if (i != 0) s += ',';
        s += item;
    }
    s += ']';
    return s;
}

// For an accepted filter only the sizes are compared. Wildcards count as positions, so four nulls
// give 4, and rows that leave out the counts expect 0.
struct ParseCase {
    std::string name;
    std::string filter;
    std::string error;  // empty: accepted
    std::size_t addresses = 0;
    std::size_t positions = 0;
};

// The rows also fix which error wins. Addresses are read before topics, and elements are checked
// before their number. A null address means no condition, while null topics are refused.
TEST(FilterParse, ReadsAndRefusesByTheTable) {
    const std::string addr = quoted_hex(40);
    const std::string topic = quoted_hex(64);
    // In the row where a bad element wins, replace swaps the opening bracket for one followed by
    // 5. That makes 101 elements, so both errors apply and the one about the element is expected.
    const ParseCase cases[] = {
        {"not an object has no conditions", R"("x")", ""},
        {"empty object", "{}", ""},
        {"empty address list", R"({"address":[]})", ""},
        {"null address", R"({"address":null})", ""},
        {"one address", "{\"address\":" + addr + "}", "", 1},
        {"address list", "{\"address\":[" + addr + "," + addr + "]}", "", 2},
        {"address as number", R"({"address":5})", "expected a string or an array"},
        {"short address", R"({"address":["0x12"]})", "address: invalid string length"},
        {"41-character address", "{\"address\":" + quoted_hex(39) + "}", "address: odd number of digits"},
        {"number inside address list", "{\"address\":[" + addr + ",1]}", "expected a string"},
        {"100 addresses", "{\"address\":" + list_of(100, addr) + "}", "", 100},
        {"101 addresses", "{\"address\":" + list_of(101, addr) + "}", "at most 100 addresses per filter"},
        {"a bad element wins over the count", "{\"address\":" + list_of(100, addr).replace(0, 1, "[5,") + "}", "expected a string"},
        {"null topics", R"({"topics":null})", "topics must be an array"},
        {"topics as string", "{\"topics\":" + topic + "}", "topics must be an array"},
        {"five topic positions", R"({"topics":[null,null,null,null,null]})", "at most 4 topics"},
        {"four wildcards", R"({"topics":[null,null,null,null]})", "", 0, 4},
        {"empty position", R"({"topics":[[]]})", "", 0, 1},
        {"odd topic", "{\"topics\":[" + quoted_hex(63) + "]}", "topic: odd number of digits"},
        {"topic as number", R"({"topics":[7]})", "expected a string or an array"},
        {"number inside a position", "{\"topics\":[[" + topic + ",true]]}", "expected a string"},
        {"101 values in a position", "{\"topics\":[" + list_of(101, topic) + "]}", "at most 100 values per topic position"},
        {"address read before topics", R"({"topics":null,"address":5})", "expected a string or an array"},
        {"upper-case prefix", "{\"address\":\"0X" + std::string(40, 'b') + "\"}", "", 1},
        {"unknown keys ignored", R"({"foo":1,"blockHash":2})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = logs::Filter::parse(parse(c.filter));
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->addresses.size(), c.addresses);
            EXPECT_EQ(r->topics.size(), c.positions);
        } else {
            ASSERT_FALSE(r);
            // The error here is the bare text. In the LogQuery test the same text comes back with
            // a code and a prefix in front.
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

// Makes values told apart by their first byte. Equal arguments have to give equal results, because
// filters and logs build theirs separately.
Bytes32 t(std::uint8_t b) {
    Bytes32 x;
    x.bytes[0] = b;
    return x;
}
AccountAddress a(std::uint8_t b) {
    AccountAddress x;
    x.bytes[0] = b;
    return x;
}

// Trying a filter on a log with two topics and on one with none tells a wildcard from a position
// that needs a topic to be there.
struct MatchCase {
    std::string_view name;
    logs::Filter filter;
    bool with_two_topics, with_no_topics;  // logs: (a1, [t1, t2]) and (a2, [])
};

TEST(FilterMatch, AddressesAndPositions) {
    using Pos = std::optional<std::vector<Bytes32>>;
    // A Pos without a value is a wildcard and asks nothing, not even that the log has a topic
    // there. A Pos holding an empty list admits no value, so it matches no log.
    const MatchCase cases[] = {
        {"no conditions", {}, true, true},
        {"address listed", {{a(1)}, {}}, true, false},
        {"one of several addresses", {{a(9), a(2)}, {}}, false, true},
        {"first topic", {{}, {Pos{{t(1)}}}}, true, false},
        {"second topic behind a wildcard", {{}, {Pos{}, Pos{{t(2)}}}}, true, false},
        {"second topic mismatched", {{}, {Pos{}, Pos{{t(1)}}}}, false, false},
        {"OR list in a position", {{}, {Pos{{t(5), t(1)}}}}, true, false},
        {"empty position matches nothing", {{}, {Pos{std::vector<Bytes32>{}}}}, false, false},
        {"wildcards beyond the log's topics", {{}, {Pos{}, Pos{}, Pos{}}}, true, true},
        {"third position needs a third topic", {{}, {Pos{}, Pos{}, Pos{{t(3)}}}}, false, false},
    };
    const Log two{a(1), {t(1), t(2)}, {}};
    const Log none{a(2), {}, {}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.filter.matches(two), c.with_two_topics);
        EXPECT_EQ(c.filter.matches(none), c.with_no_topics);
    }
}

// Makes one receipt for each count. The k-th receipt, counted from 1, has hash t(k) and logs from
// address a(k), whose topics are t(0), t(1) and so on. So {3, 0, 2} gives three logs of a(1), an
// empty receipt and two logs of a(3).
std::vector<Receipt> receipts_with(std::initializer_list<std::size_t> log_counts) {
    std::vector<Receipt> out;
    std::uint8_t n = 0;
    for (std::size_t count : log_counts) {
        Receipt r;
        r.tx_hash = t(++n);
        for (std::size_t i = 0; i < count; ++i) r.logs.push_back(Log{a(n), {t(static_cast<std::uint8_t>(i))}, {}});
        out.push_back(std::move(r));
    }
    return out;
}

TEST(BlockLogs, IndexesCountEveryLogOfTheBlock) {
    const auto receipts = receipts_with({3, 0, 2});
    logs::Filter only_third;
    only_third.addresses = {a(3)};
    logs::LogList list;
    ASSERT_TRUE(logs::block_logs(only_third, receipts, t(0xbb), 7, list));
    ASSERT_EQ(list.size(), 2u);
    const auto arr = parse(list.to_json());
    const auto& second = arr.as_array()->at(1);
    // Logs that the filter leaves out still count: three of the first receipt come before, so the
    // two matches have indexes 3 and 4. The empty receipt likewise keeps its place, which makes
    // the transaction index 2.
    EXPECT_EQ(*second.find("logIndex")->as_string(), "0x4");
    EXPECT_EQ(*second.find("transactionIndex")->as_string(), "0x2");
    EXPECT_EQ(*second.find("blockNumber")->as_string(), "0x7");
    EXPECT_EQ(second.find("removed")->dump(), "false");

    const auto two = receipts_with({3, 2});
    // No filter is passed here, so all five logs come back, each with its address and topics
    // beside the JSON text.
    auto items = logs::block_log_items(two, t(0xbb), 7);
    ASSERT_EQ(items.size(), 5u);
    // The second log of the second receipt behind a receipt of three logs.
    const auto item = parse(items[4].log);
    EXPECT_EQ(*item.find("logIndex")->as_string(), "0x4");
    EXPECT_EQ(*item.find("transactionIndex")->as_string(), "0x1");
    EXPECT_EQ(items[4].address, a(2));
    EXPECT_EQ(items[4].topics, (std::vector<Bytes32>{t(1)}));

    // The index of a receipt's first log is the sum of the log counts before it: 0, then 3, then 3
    // + 2 = 5. A position past the end gives the total rather than an error.
    EXPECT_EQ(logs::first_log_index(two, 0), 0u);
    EXPECT_EQ(logs::first_log_index(two, 1), 3u);
    EXPECT_EQ(logs::first_log_index(two, 2), 5u);
    EXPECT_EQ(logs::first_log_index(two, 9), 5u);
    EXPECT_TRUE(logs::has_logs(two));
    // Receipts alone are not enough; at least one of them must hold a log.
    EXPECT_FALSE(logs::has_logs(receipts_with({0, 0})));
    EXPECT_EQ(logs::LogList{}.to_json(), "[]");
}

TEST(BlockLogs, TenThousandResultsAnsweredOneMoreRefused) {
    Receipt big;
    big.logs.assign(logs::MAX_RESULTS, Log{a(1), {}, {}});
    const std::vector<Receipt> block{big};
    logs::LogList list;
    ASSERT_TRUE(logs::block_logs({}, block, t(1), 1, list));
    EXPECT_EQ(list.size(), 10'000u);
    const std::vector<Receipt> one_more = receipts_with({1});
    // The list from the first call is passed on, so the limit covers the whole query and not one
    // block. It already holds 10,000 logs, and the single log of this block is one too many.
    auto r = logs::block_logs({}, one_more, t(2), 2, list);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, -32005);
    EXPECT_EQ(r.error().message, "query returned more than 10000 results; narrow the block range or the filter");
}

// Both ends count, so 0 to 9,999 is exactly 10,000 blocks. A reversed range such as 16 to 5 is not
// refused here. The last row guards the arithmetic: to - from + 1 would wrap to 0 for the full
// 64-bit range and look small.
TEST(CheckRange, TenThousandBlocksAnsweredOneMoreRefused) {
    struct Row {
        std::uint64_t from, to;
        bool ok;
    };
    const Row rows[] = {{0, 9'999, true}, {0, 10'000, false}, {5, 10'004, true},
                        {5, 10'005, false}, {16, 5, true}, {0, UINT64_MAX, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.from << ".." << row.to);
        auto r = logs::check_range(row.from, row.to);
        EXPECT_EQ(r.has_value(), row.ok);
        if (!r) {
            EXPECT_EQ(r.error().code, -32005);
            EXPECT_EQ(r.error().message, "block range larger than 10000; split the query");
        }
    }
}

// The ends default to latest because that is how a missing or non-string end is read; the row with
// a block hash expects the same.
struct QueryCase {
    std::string name;
    std::string filter;
    std::string error;  // empty: accepted
    bool by_hash = false;
    std::string from = "latest", to = "latest";
};

// A null blockHash counts as absent, but a null fromBlock beside a hash still counts as given and
// is refused. The ends are kept as text and not compared, so 0x10 to 0x5 is accepted. Filter
// conditions are read before the hash, so their error comes first.
TEST(LogQuery, BlockHashOrRange) {
    const std::string h = quoted_hex(64, '1');
    const QueryCase cases[] = {
        {"empty object is latest..latest", "{}", ""},
        {"not an object", R"("x")", ""},
        {"range", R"({"fromBlock":"0x10","toBlock":"0x5"})", "", false, "0x10", "0x5"},
        {"non-string ends read as latest", R"({"fromBlock":1,"toBlock":null})", ""},
        {"hash", "{\"blockHash\":" + h + "}", "", true},
        {"hash with null fromBlock", "{\"blockHash\":" + h + ",\"fromBlock\":null}",
         "invalid params: blockHash cannot be combined with fromBlock/toBlock"},
        {"hash with toBlock", "{\"toBlock\":\"latest\",\"blockHash\":" + h + "}",
         "invalid params: blockHash cannot be combined with fromBlock/toBlock"},
        {"null hash is a range query", R"({"blockHash":null,"fromBlock":"0x1"})", "", false, "0x1"},
        {"short hash", R"({"blockHash":"0x12"})", "invalid params: hash must be 32 bytes"},
        {"filter error first", R"({"blockHash":"0x12","address":5})", "invalid params: expected a string or an array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = logs::parse_log_query(parse(c.filter));
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(r->block_hash.has_value(), c.by_hash);
            EXPECT_EQ(r->from_block, c.from);
            EXPECT_EQ(r->to_block, c.to);
        } else {
            ASSERT_FALSE(r);
            // Refusals of the query's form carry JSON-RPC's code for invalid params, unlike the
            // limit errors above with -32005.
            EXPECT_EQ(r.error().code, -32602);
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

// The pre-check may only skip blocks that hold no match: over random blocks
// and filters, a block with a matching log always passes it.
TEST(BloomPrecheck, NeverSkipsABlockWithAMatch) {
    std::mt19937_64 rng(tessaril::testing::test_seed("BloomPrecheck"));
    // Gives a number from 0 to n - 1. n must not be 0, and it has to stay small enough for the
    // result to fit in 8 bits.
    auto pick = [&](std::uint64_t n) { return static_cast<std::uint8_t>(rng() % n); };
    std::size_t matched = 0, skipped = 0;
    for (int round = 0; round < 400; ++round) {
        std::vector<Receipt> receipts(1 + pick(3));
        for (auto& r : receipts) {
            const auto count = pick(4);
            for (std::uint8_t i = 0; i < count; ++i) {
                // Addresses and topics come from only six values, in the logs as in the filter, so
                // that chance matches are frequent enough to test.
                Log log{a(pick(6)), {}, {}};
                const auto topics = pick(4);
                for (std::uint8_t k = 0; k < topics; ++k) log.topics.push_back(t(pick(6)));
                r.logs.push_back(log);
            }
        }
        logs::Filter f;
        for (std::uint8_t i = 0, n = pick(3); i < n; ++i) f.addresses.push_back(a(pick(6)));
        for (std::uint8_t i = 0, n = pick(3); i < n; ++i) {
            // About one position in three becomes a wildcard.
            if (pick(3) == 0) {
                f.topics.emplace_back(std::nullopt);
                continue;
            }
            std::vector<Bytes32> values;
            // When m is 0 the position keeps an empty list, so conditions that nothing can meet
            // are tried as well.
            for (std::uint8_t k = 0, m = pick(3); k < m; ++k) values.push_back(t(pick(6)));
            f.topics.emplace_back(std::move(values));
        }
        const auto bloom = logs::block_bloom(receipts);
        // The exact answer, found by trying the filter on the block's logs one by one; the bloom
        // check is measured against it.
        bool any = false;
        for (const auto& r : receipts)
            for (const auto& l : r.logs) any = any || f.matches(l);
        // A block that passes the check without holding a match is a permitted false positive, so
        // neither counter records it.
        if (any) {
            ++matched;
            EXPECT_TRUE(logs::bloom_may_match(bloom, f));
        } else if (!logs::bloom_may_match(bloom, f)) {
            ++skipped;
        }
    }
    // Without these two counts the test could pass while proving nothing: the rounds might hold no
    // match, or the check might let every block through.
    EXPECT_GT(matched, 0u);
    EXPECT_GT(skipped, 0u);  // the check does skip blocks
}

}  // namespace
