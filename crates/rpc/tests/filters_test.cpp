// eth_getLogs and the polling filters through their method table, over a
// chain whose blocks and receipts are written straight into the block store.

#include "tessaril/rpc/filters.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "chain_fixture.hpp"
#include "log_chain.hpp"
#include "tessaril/rpc/hexfmt.hpp"

namespace {

using namespace tessaril_rpc::testing;
namespace filters = tessaril_rpc::filters;
namespace hexfmt = tessaril_rpc::hexfmt;
using namespace std::chrono_literals;

/// Concatenation by appending (gcc 12 warns falsely on `"x" + str` chains).
template <class... P>
std::string cat(const P&... parts) {
    // The fold turns each part into a string_view, so numbers have to go through std::to_string
    // first; parts are appended from left to right.
    std::string s;
    (s.append(std::string_view(parts)), ...);
    return s;
}

// A text that does not parse is recorded as a non-fatal failure and replaced by a default Value.
// ASSERT_TRUE cannot be used here because it needs a function returning void.
json::Value parse(const std::string& text) {
    auto v = json::Value::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : json::Value();
}

// "block:logIndex" of every log object in the answer, or the error text.
std::vector<std::string> positions(const std::string& answer) {
    const auto v = parse(answer);
    const auto* result = v.find("result");
    // An error answer, or a result that is no array, comes back whole as the one element. A
    // comparison with expected positions then fails and shows the server's text, but a caller that
    // only looks at size() sees 1.
    if (result == nullptr || result->as_array() == nullptr) return {answer};
    std::vector<std::string> out;
    for (const auto& log : *result->as_array()) {
        // The block number is turned into decimal while the log index keeps its hex text, so
        // blockNumber "0x270f" with logIndex "0x0" becomes "9999:0x0".
        const auto block = hexfmt::parse_quantity(*log.find("blockNumber")->as_string());
        out.push_back(cat(std::to_string(*block), ":", *log.find("logIndex")->as_string()));
    }
    return out;
}

// Gives the bare string of a string result, which is how the tests get a filter id. For anything
// else, such as an error or a boolean result, the whole answer is returned, so a failed install
// shows up in the next comparison that uses the id.
std::string result_text(const std::string& answer) {
    const auto v = parse(answer);
    const auto* result = v.find("result");
    return result != nullptr && result->as_string() != nullptr ? result->as_string()->str() : answer;
}

// Nothing is escaped, which suits the hex texts and ids passed here; a value holding a quote or a
// backslash would give broken JSON.
std::string quoted(const std::string& s) { return cat("\"", s, "\""); }
std::string id_params(const std::string& id) { return cat("[", quoted(id), "]"); }
std::string hash_text(const Bytes32& h) { return hexfmt::data(h.bytes); }
// Builds the complete error answer, because the tests compare it as text, including the order of
// the keys. The message is inserted unescaped.
std::string error_json(int code, const std::string& message) {
    return cat(R"({"error":{"code":)", std::to_string(code), R"(,"message":")", message, R"("}})");
}

// A fake monotonic clock and a scripted id source for the registry.
struct Controls {
    // Starts at the clock's epoch and moves only when a test adds to it, so idle times in the
    // tests are exact sums rather than real waiting.
    std::chrono::steady_clock::time_point now{};
    std::vector<std::uint64_t> ids;  // handed out in order, then counting on
    // Ids count up from 0x100 when nothing is scripted, which keeps them apart from the small
    // literal ids the tests write out.
    std::uint64_t counter = 0x100;
    filters::Options options() {
        // Both callbacks capture this, so the Controls object must stay at its address for as long
        // as the registered methods can run.
        return {[this] { return now; },
                [this] {
                    // Each scripted id is used up by one draw. A redraw after a collision takes
                    // the next one too, so a script needs an entry for every draw and not for
                    // every filter.
                    if (!ids.empty()) {
                        auto id = ids.front();
                        ids.erase(ids.begin());
                        return id;
                    }
                    return counter++;
                }};
    }
};

// Every test gets its own chain, clock, id source and method table, so filters installed by one
// test cannot be seen by another.
class Filters : public ::testing::Test {
protected:
    Filters() { filters::register_methods(table, *chain.chain, controls.options()); }

    std::string call(std::string_view method, std::string_view params) {
        return tessaril_rpc::testing::call(table, method, params);
    }
    // Takes the filter as JSON text, wraps it as the single parameter and returns the new id. If
    // the install is refused, the error answer is returned in place of an id.
    std::string install(std::string_view filter_json) {
        // Built by appending: gcc 12 warns falsely on `"x" + str + "y"` here.
        std::string params = "[";
        params += filter_json;
        params += ']';
        return result_text(call("eth_newFilter", params));
    }

    // The order of these members matters: they are destroyed in reverse, so the table and its
    // registered callbacks go before the controls they point to and the chain they were registered
    // over.
    LogChain chain;
    Controls controls;
    jsonrpc::MethodTable table;
};

TEST_F(Filters, RegistersTheSixMethodsInOrder) {
    const std::vector<std::string> names = {"eth_getLogs",          "eth_newFilter",       "eth_newBlockFilter",
                                            "eth_uninstallFilter", "eth_getFilterChanges", "eth_getFilterLogs"};
    EXPECT_EQ(table.names(), names);
    using Kind = jsonrpc::MethodTable::Kind;
    // Runs parallel to names, so the two lists have to be changed together. The three methods that
    // answer logs or changes are Blocking, while installing and uninstalling are Sync.
    const Kind kinds[] = {Kind::Blocking, Kind::Sync, Kind::Sync, Kind::Sync, Kind::Blocking, Kind::Blocking};
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(table.find(names[i])->kind, kinds[i]) << names[i];
}

// The views own nothing. Parameters built at run time must therefore live in named strings that
// outlast the table of cases; a temporary concatenated inside a case would dangle.
struct ErrorCase {
    std::string_view name;
    std::string_view method;
    std::string_view params;  // empty: absent
    int code;
    std::string_view message;
};

TEST_F(Filters, RefusalsAnswerTheirExactTexts) {
    // The head position gives the range cases their numbers: "earliest" to "latest" spans 20,001
    // blocks, and fromBlock 0x2710 (10,000) lies exactly 10,000 blocks back.
    chain.jump_head_to(20'000);
    const std::string zero_hash = quoted(std::string("0x") + std::string(64, '0'));
    const std::string unknown_block = R"([{"blockHash":)" + zero_hash + "}]";
    // A fromBlock of null still counts as a range key next to a block hash: the conflict is
    // reported, and not the unknown block.
    const std::string hash_and_range = R"([{"blockHash":)" + zero_hash + R"(,"fromBlock":null}])";
    // The two limits are counted differently. A query from 0x0 to 0x2710 covers 10,001 blocks,
    // since both ends count, and is one too many. For a new filter the distance to the head
    // counts, and 10,000 back is already refused, so 9,999 is the furthest accepted.
    const ErrorCase cases[] = {
        {"getLogs without params", "eth_getLogs", "", -32602, "invalid params: expected [filter]"},
        {"getLogs with two params", "eth_getLogs", "[{},{}]", -32602, "invalid params: expected [filter]"},
        {"getLogs with named params", "eth_getLogs", R"({"a":1})", -32602, "invalid params: expected [filter]"},
        {"getLogs address of the wrong type", "eth_getLogs", R"([{"address":5}])", -32602,
         "invalid params: expected a string or an array"},
        {"getLogs short address", "eth_getLogs", R"([{"address":["0x12"]}])", -32602,
         "invalid params: address: invalid string length"},
        {"getLogs topics null", "eth_getLogs", R"([{"topics":null}])", -32602,
         "invalid params: topics must be an array"},
        {"getLogs block hash with a range key", "eth_getLogs", hash_and_range, -32602,
         "invalid params: blockHash cannot be combined with fromBlock/toBlock"},
        {"getLogs short block hash", "eth_getLogs", R"([{"blockHash":"0x12"}])", -32602,
         "invalid params: hash must be 32 bytes"},
        {"getLogs unknown block hash", "eth_getLogs", unknown_block, -32602, "invalid params: unknown block"},
        {"getLogs tag in capitals", "eth_getLogs", R"([{"fromBlock":"Latest"}])", -32602,
         "invalid params: invalid digit found in string"},
        {"getLogs empty toBlock", "eth_getLogs", R"([{"toBlock":"0x"}])", -32602,
         "invalid params: cannot parse integer from empty string"},
        {"getLogs over 10,001 blocks", "eth_getLogs", R"([{"fromBlock":"0x0","toBlock":"0x2710"}])", -32005,
         "block range larger than 10000; split the query"},
        {"getLogs earliest to latest on a long chain", "eth_getLogs",
         R"([{"fromBlock":"earliest","toBlock":"latest"}])", -32005, "block range larger than 10000; split the query"},
        {"newFilter without params", "eth_newFilter", "[]", -32602, "invalid params: expected [filter]"},
        {"newFilter bad topic", "eth_newFilter", R"([{"topics":["0x1"]}])", -32602,
         "invalid params: topic: odd number of digits"},
        {"newFilter bad fromBlock", "eth_newFilter", R"([{"fromBlock":"pending "}])", -32602,
         "invalid params: invalid digit found in string"},
        {"newFilter bad toBlock", "eth_newFilter", R"([{"toBlock":"0x10000000000000000"}])", -32602,
         "invalid params: number too large to fit in target type"},
        {"newFilter from genesis 20,000 blocks back", "eth_newFilter", R"([{"fromBlock":"0x0"}])", -32005,
         "fromBlock more than 10000 blocks back"},
        {"newFilter exactly 10,000 blocks back", "eth_newFilter", R"([{"fromBlock":"0x2710"}])", -32005,
         "fromBlock more than 10000 blocks back"},
        {"uninstall with a number", "eth_uninstallFilter", "[1]", -32602, "invalid params: expected [filterId]"},
        {"uninstall without params", "eth_uninstallFilter", "", -32602, "invalid params: expected [filterId]"},
        {"uninstall bad id text", "eth_uninstallFilter", R"(["0xzz"])", -32602,
         "invalid params: invalid digit found in string"},
        {"changes of an unknown id", "eth_getFilterChanges", R"(["0x1"])", -32000, "filter not found"},
        {"changes with an empty id", "eth_getFilterChanges", R"(["0x"])", -32602,
         "invalid params: cannot parse integer from empty string"},
        {"logs of an unknown id", "eth_getFilterLogs", R"(["0x1"])", -32000, "filter not found"},
        {"logs with two ids", "eth_getFilterLogs", R"(["0x1","0x2"])", -32602, "invalid params: expected [filterId]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole answer is compared, so a changed code, message or key order fails the case;
        // the trace names which one.
        EXPECT_EQ(call(c.method, c.params), error_json(c.code, std::string(c.message)));
    }
}

// Logs on blocks 1 to 3: block 1 has A(t1) and B(t2); block 2 has A(t1, t3)
// in its first receipt and C() in its second; block 3 has B(t1).
class FilteredChain : public Filters {
protected:
    // The number given to receipt_of decides the transaction hash, so each receipt gets its own.
    // Log indexes run through the whole block: C() in block 2 is 2:0x1 although it is the first
    // log of its receipt.
    FilteredChain() {
        b1 = chain.append({receipt_of({log_of(0xa, {word(1)}), log_of(0xb, {word(2)})}, 1)});
        b2 = chain.append({receipt_of({log_of(0xa, {word(1), word(3)})}, 2), receipt_of({log_of(0xc)}, 3)});
        b3 = chain.append({receipt_of({log_of(0xb, {word(1)})}, 4)});
    }
    Bytes32 b1, b2, b3;
};

// The filter is an owning string here, unlike the views in ErrorCase, because many cases are
// concatenated in place.
struct QueryCase {
    std::string_view name;
    std::string filter;
    std::vector<std::string> expect;  // "block:logIndex"
};

TEST_F(FilteredChain, GetLogsSelectsByRangeAddressAndTopics) {
    const std::string a = quoted(hexfmt::data(address_n(0xa).bytes));
    const std::string b = quoted(hexfmt::data(address_n(0xb).bytes));
    const std::string t1 = quoted(hexfmt::data(word(1).bytes));
    // This topic occurs once on the chain, in second position of block 2's first log, so a
    // wildcard followed by it must give exactly 2:0x0.
    const std::string t3 = quoted(hexfmt::data(word(3).bytes));
    // With the head at block 3, a missing fromBlock or toBlock means the head. Ranges that start
    // above the head or run backwards are answered with an empty list and not with an error.
    const QueryCase cases[] = {
        {"no conditions, no range: the head block", "{}", {"3:0x0"}},
        {"a value that is no object: the head block", R"("x")", {"3:0x0"}},
        {"the whole chain", R"({"fromBlock":"earliest"})", {"1:0x0", "1:0x1", "2:0x0", "2:0x1", "3:0x0"}},
        {"toBlock above the head is cut to it", R"({"fromBlock":"0x2","toBlock":"0xffffffffffffffff"})",
         {"2:0x0", "2:0x1", "3:0x0"}},
        {"fromBlock above the head", R"({"fromBlock":"0x10"})", {}},
        {"from after to", R"({"fromBlock":"0x3","toBlock":"0x1"})", {}},
        {"one address", R"({"fromBlock":"0x1","address":)" + a + "}", {"1:0x0", "2:0x0"}},
        {"either of two addresses", R"({"fromBlock":"0x1","address":[)" + a + "," + b + "]}",
         {"1:0x0", "1:0x1", "2:0x0", "3:0x0"}},
        {"first topic", R"({"fromBlock":"0x1","topics":[)" + t1 + "]}", {"1:0x0", "2:0x0", "3:0x0"}},
        {"second topic behind a wildcard", R"({"fromBlock":"0x1","topics":[null,)" + t3 + "]}", {"2:0x0"}},
        {"an empty position matches nothing", R"({"fromBlock":"0x1","topics":[[]]})", {}},
        {"address and topic together", R"({"fromBlock":"0x1","address":)" + b + R"(,"topics":[)" + t1 + "]}",
         {"3:0x0"}},
        {"blockHash null is a range query", R"({"blockHash":null,"fromBlock":"0x3"})", {"3:0x0"}},
        {"by block hash", R"({"blockHash":)" + quoted(hash_text(b2)) + "}", {"2:0x0", "2:0x1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(positions(call("eth_getLogs", "[" + c.filter + "]")), c.expect);
    }
}

TEST_F(FilteredChain, LogObjectsCarryTheirTransactionAndBlock) {
    const auto v = parse(call("eth_getLogs", R"([{"fromBlock":"0x2","toBlock":"0x2"}])"));
    // Element 1 is the log of C(), from the second receipt of block 2; it is the one that tells an
    // index within the block from an index within the receipt.
    const auto& second = (*v.find("result")->as_array())[1];
    // The full text fixes the key order as well as the values. logIndex and transactionIndex are
    // both 0x1, and the expected transaction hash is rebuilt from the number 3 alone, as the logs
    // of a receipt do not enter into it.
    EXPECT_EQ(second.dump(), R"({"address":"0x000000000000000000000000000000000000000c","blockHash":")" +
                                 hash_text(b2) + R"(","blockNumber":"0x2","data":"0x","logIndex":"0x1",)" +
                                 R"("removed":false,"topics":[],"transactionHash":")" +
                                 hash_text(receipt_of({}, 3).tx_hash) + R"(","transactionIndex":"0x1"})");
}

TEST_F(FilteredChain, BlockHashQueriesSkipTheReceiptsTheBloomRulesOut) {
    // With its receipts unreadable, a query the header's bloom excludes still
    // answers (nothing), while one the bloom admits reaches the damage.
    chain.damage_receipts(b2);
    // Left open after the address key, so that each query below appends its own address and the
    // closing brackets.
    const std::string by_hash = R"([{"blockHash":)" + quoted(hash_text(b2)) + R"(,"address":)";
    // Address 0xb logged in blocks 1 and 3 but not in block 2. A bloom can admit values that were
    // never added, so another address chosen here might reach the damaged receipts and fail the
    // test.
    EXPECT_EQ(call("eth_getLogs", by_hash + quoted(hexfmt::data(address_n(0xb).bytes)) + "}]"), R"({"result":[]})");
    const auto failed = call("eth_getLogs", by_hash + quoted(hexfmt::data(address_n(0xc).bytes)) + "}]");
    // Only the start is compared, because the rest of the message is the codec's own detail.
    EXPECT_TRUE(failed.starts_with(R"({"error":{"code":-32603,"message":"internal error: codec error: )")) << failed;
}

TEST_F(FilteredChain, RangeQueriesSkipTheReceiptsTheBloomRulesOut) {
    chain.damage_receipts(b2);
    const std::string range = R"([{"fromBlock":"0x1","address":)";
    // Block 2 lies in the middle of the range and is unreadable, yet the answer is complete:
    // address 0xb has no log there, so its receipts are passed over and the scan goes on to block
    // 3.
    EXPECT_EQ(positions(call("eth_getLogs", cat(range, quoted(hexfmt::data(address_n(0xb).bytes)), "}]"))),
              (std::vector<std::string>{"1:0x1", "3:0x0"}));
    // Address 0xc logged in block 2, so its receipts must be read. The whole query then fails; no
    // partial list is returned.
    const auto failed = call("eth_getLogs", cat(range, quoted(hexfmt::data(address_n(0xc).bytes)), "}]"));
    EXPECT_TRUE(failed.starts_with(R"({"error":{"code":-32603,"message":"internal error: codec error: )")) << failed;
    // A filter without conditions matches every log, so nothing is skipped.
    const auto all = call("eth_getLogs", R"([{"fromBlock":"0x1"}])");
    EXPECT_TRUE(all.starts_with(R"({"error":{"code":-32603,)")) << all;
}

TEST_F(Filters, GetLogsSpansExactlyTenThousandBlocks) {
    // Logs at both ends of 0..=9,999 and just past it; the numbers between
    // hold no canonical block, so the scan walks them without reading.
    chain.append({receipt_of({log_of(1)}, 1)});  // block 1
    // Puts the head one below 9,999 so that the next append lands on that number.
    chain.jump_head_to(9'998);
    chain.append({receipt_of({log_of(2)}, 2)});  // block 9,999
    chain.append({receipt_of({log_of(3)}, 3)});  // block 10,000
    // Moves the head well past the logs; otherwise a toBlock near 10,000 would also be the head,
    // and the cut to the head could hide a wrong range check.
    chain.jump_head_to(20'000);
    // 0x270f is 9,999, so with block 0 the range holds exactly 10,000 blocks. The log in block
    // 10,000 is just outside.
    EXPECT_EQ(positions(call("eth_getLogs", R"([{"fromBlock":"0x0","toBlock":"0x270f"}])")),
              (std::vector<std::string>{"1:0x0", "9999:0x0"}));
    // The same length shifted by one: 1 to 10,000 is again 10,000 blocks, which shows that the
    // limit applies to the length and not to the end number.
    EXPECT_EQ(positions(call("eth_getLogs", R"([{"fromBlock":"0x1","toBlock":"0x2710"}])")),
              (std::vector<std::string>{"1:0x0", "9999:0x0", "10000:0x0"}));
    EXPECT_EQ(call("eth_getLogs", R"([{"fromBlock":"0x0","toBlock":"0x2710"}])"),
              error_json(-32005, "block range larger than 10000; split the query"));
}

TEST_F(Filters, GetLogsAnswersTenThousandLogsAndRefusesOneMore) {
    std::vector<Log> many(10'000, log_of(7));
    chain.append({receipt_of(std::move(many), 1)});
    // The count also rules out an error, since positions would turn an error answer into a single
    // element.
    EXPECT_EQ(positions(call("eth_getLogs", R"([{"fromBlock":"0x1"}])")).size(), 10'000u);
    // The extra log sits in a block of its own, so the cap has to count over the whole query and
    // not per block or receipt.
    chain.append({receipt_of({log_of(7)}, 2)});
    EXPECT_EQ(call("eth_getLogs", R"([{"fromBlock":"0x1"}])"),
              error_json(-32005, "query returned more than 10000 results; narrow the block range or the filter"));
}

// --- polling filters ----------------------------------------------------------

TEST_F(Filters, BlockFilterReportsEachNewHashOnce) {
    const auto id = result_text(call("eth_newBlockFilter", R"(["ignored", 1])"));
    // A fresh block filter starts after the current head, so the blocks that exist at the install
    // are not reported.
    EXPECT_EQ(call("eth_getFilterChanges", id_params(id)), R"({"result":[]})");
    const auto h1 = chain.append({});
    const auto h2 = chain.append({});
    // One poll returns all the hashes since the last one, oldest first, and moves the filter past
    // them; the next poll is empty.
    EXPECT_EQ(call("eth_getFilterChanges", id_params(id)),
              R"({"result":[)" + quoted(hash_text(h1)) + "," + quoted(hash_text(h2)) + "]}");
    EXPECT_EQ(call("eth_getFilterChanges", id_params(id)), R"({"result":[]})");
    // The id exists but has the wrong type, which gives -32602 here and not the -32000 used for an
    // unknown id.
    EXPECT_EQ(call("eth_getFilterLogs", id_params(id)), error_json(-32602, "invalid params: not a log filter"));
}

TEST_F(Filters, LogFilterReportsNewLogsOnce) {
    chain.append({receipt_of({log_of(1)}, 1)});
    const auto id = install("{}");  // starts after the head
    EXPECT_EQ(positions(call("eth_getFilterChanges", id_params(id))), std::vector<std::string>{});
    chain.append({receipt_of({log_of(1), log_of(2)}, 2)});
    chain.append({});
    chain.append({receipt_of({log_of(3)}, 3)});
    // Block 1 is older than the filter and block 3 has no logs. The poll passes over the empty
    // block and still reaches block 4.
    EXPECT_EQ(positions(call("eth_getFilterChanges", id_params(id))),
              (std::vector<std::string>{"2:0x0", "2:0x1", "4:0x0"}));
    EXPECT_EQ(positions(call("eth_getFilterChanges", id_params(id))), std::vector<std::string>{});
    // "latest" leaves the start open as well; eth_getFilterLogs covers the head only.
    const auto latest = install(R"({"fromBlock":"latest"})");
    // Both calls use the same filter but different ranges: eth_getFilterLogs answers the existing
    // head, block 4, while polling begins with the first block after the install, block 5.
    EXPECT_EQ(positions(call("eth_getFilterLogs", id_params(latest))), (std::vector<std::string>{"4:0x0"}));
    chain.append({receipt_of({log_of(4)}, 4)});
    EXPECT_EQ(positions(call("eth_getFilterChanges", id_params(latest))), (std::vector<std::string>{"5:0x0"}));
}

TEST_F(Filters, LogFilterPagesTenThousandBlocksPerPoll) {
    chain.jump_head_to(99);
    chain.append({receipt_of({log_of(1)}, 1)});  // 100
    // The filter is installed while block 100 is the head, so the limit on how far back fromBlock
    // may lie is met.
    const auto id = install(R"({"fromBlock":"0x64"})");
    chain.jump_head_to(10'098);
    chain.append({receipt_of({log_of(1)}, 2)});  // 10,099
    chain.append({receipt_of({log_of(1)}, 3)});  // 10,100
    chain.jump_head_to(20'098);
    chain.append({receipt_of({log_of(1)}, 4)});  // 20,099
    chain.append({receipt_of({log_of(1)}, 5)});  // 20,100
    chain.jump_head_to(24'999);
    chain.append({receipt_of({log_of(1)}, 6)});  // 25,000
    // By now the filter is 24,900 blocks behind, but a poll is paged and not refused. The first
    // page is 100 to 10,099, the second 10,100 to 20,099 and the third 20,100 to the head at
    // 25,000. Logs sit on both edges of each page, so a page that is one block off loses, repeats
    // or shifts a position.
    EXPECT_EQ(positions(call("eth_getFilterChanges", id_params(id))),
              (std::vector<std::string>{"100:0x0", "10099:0x0"}));
    EXPECT_EQ(positions(call("eth_getFilterChanges", id_params(id))),
              (std::vector<std::string>{"10100:0x0", "20099:0x0"}));
    EXPECT_EQ(positions(call("eth_getFilterChanges", id_params(id))),
              (std::vector<std::string>{"20100:0x0", "25000:0x0"}));
    EXPECT_EQ(positions(call("eth_getFilterChanges", id_params(id))), std::vector<std::string>{});
}

TEST_F(Filters, BoundedLogFilters) {
    for (int n = 1; n <= 0x20; ++n) chain.append({receipt_of({log_of(1)}, n)});
    // Only an end below the head: the range runs from the head down to it.
    const auto to_only = install(R"({"toBlock":"0x10"})");
    // The head is 0x20 (32), so an open start means polling from block 33, which is already past
    // the end at 16.
    EXPECT_EQ(call("eth_getFilterChanges", id_params(to_only)), R"({"result":[]})");
    EXPECT_EQ(call("eth_getFilterLogs", id_params(to_only)), R"({"result":[]})");
    // A new block with a matching log must not bring the filter to life, since 33 is still above
    // toBlock.
    chain.append({receipt_of({log_of(1)}, 0x21)});
    EXPECT_EQ(call("eth_getFilterChanges", id_params(to_only)), R"({"result":[]})");

    std::vector<std::string> eight_to_sixteen;
    // The block numbers are decimal because positions writes them so; the filter below names the
    // same bounds in hex.
    for (int n = 8; n <= 16; ++n) eight_to_sixteen.push_back(std::to_string(n) + ":0x0");
    const auto both = install(R"({"fromBlock":"0x8","toBlock":"0x10"})");
    EXPECT_EQ(positions(call("eth_getFilterChanges", id_params(both))), eight_to_sixteen);
    // Once polled up to toBlock the filter has nothing more to report, though it stays installed
    // and still answers the calls below.
    EXPECT_EQ(call("eth_getFilterChanges", id_params(both)), R"({"result":[]})");
    // eth_getFilterLogs answers the full range whatever has been polled, and asking twice gives
    // the same logs, as it does not move the polling position.
    EXPECT_EQ(positions(call("eth_getFilterLogs", id_params(both))), eight_to_sixteen);
    EXPECT_EQ(positions(call("eth_getFilterLogs", id_params(both))), eight_to_sixteen);
}

TEST_F(Filters, GetFilterLogsRefusesARangeThatGrewTooLong) {
    chain.jump_head_to(20'000);
    // From 10,001 to 20,000 is exactly 10,000 blocks, the longest range eth_getFilterLogs accepts.
    const auto id = install(R"({"fromBlock":"0x2711"})");  // 10,001: 9,999 back
    EXPECT_EQ(call("eth_getFilterLogs", id_params(id)), R"({"result":[]})");
    chain.jump_head_to(20'001);
    // One more block makes the range 10,001 long. The filter was valid when installed, so the
    // length has to be checked at each call; the message also lacks the "split the query" advice
    // of eth_getLogs.
    EXPECT_EQ(call("eth_getFilterLogs", id_params(id)), error_json(-32005, "block range larger than 10000"));
}

TEST_F(Filters, IdsAreQuantitiesBelowTwoToThe63) {
    // The top bit of each draw is dropped. The first becomes 0x7fffffffffffffff and the second is
    // 0xabc. For the third filter 0x0abc is taken, 0x8000000000000abc turns into 0xabc and is
    // taken too, and 0x5 is used. The collision check therefore has to come after the bit is
    // dropped.
    controls.ids = {0xffffffffffffffffULL, 0x0abcULL, 0x0abcULL, 0x8000000000000abcULL, 0x5ULL};
    const auto first = result_text(call("eth_newBlockFilter", ""));
    EXPECT_EQ(first, "0x7fffffffffffffff");
    EXPECT_EQ(result_text(call("eth_newBlockFilter", "")), "0xabc");
    // Two draws that collide with live ids are drawn again.
    EXPECT_EQ(result_text(call("eth_newBlockFilter", "")), "0x5");
    // Read back with or without the prefix, with leading zeros or a plus.
    for (const char* text : {"0xabc", "abc", "0x0000abc", "0x+abc"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(call("eth_getFilterChanges", id_params(text)), R"({"result":[]})");
    }
    // The id without its prefix removes the same filter that was announced as 0xabc, so the second
    // uninstall answers false, which is not an error.
    EXPECT_EQ(call("eth_uninstallFilter", R"(["abc"])"), R"({"result":true})");
    EXPECT_EQ(call("eth_uninstallFilter", R"(["0xabc"])"), R"({"result":false})");
    EXPECT_EQ(call("eth_getFilterChanges", R"(["0xabc"])"), error_json(-32000, "filter not found"));
    // The largest possible id must survive the round trip through its text.
    EXPECT_EQ(call("eth_uninstallFilter", id_params(first)), R"({"result":true})");
}

TEST_F(Filters, IdleFiltersGoOnlyAtAnInstall) {
    const auto a = result_text(call("eth_newBlockFilter", ""));
    controls.now += 200s;
    const auto b = install("{}");
    controls.now += 100s;  // a idle for 300 s, b for 100 s
    // No install since: both still answer, and polling b refreshes it.
    EXPECT_EQ(call("eth_getFilterChanges", id_params(b)), R"({"result":[]})");
    controls.now += 1000s;  // a idle 1,300 s, b 1,000 s
    // Filter a was last used at 0 s and is now 1,300 s idle. It still answers because no install
    // has come since b's to sweep it.
    EXPECT_EQ(call("eth_getFilterChanges", id_params(a)), R"({"result":[]})");  // refreshed
    // This install at 1,300 s does the sweeping: a was polled a moment ago and stays, while b,
    // idle since 300 s, is dropped.
    const auto c = result_text(call("eth_newBlockFilter", ""));
    EXPECT_EQ(call("eth_getFilterChanges", id_params(a)), R"({"result":[]})");
    EXPECT_EQ(call("eth_getFilterLogs", id_params(b)), error_json(-32000, "filter not found"));
    // An idle time just short of the expiry survives an install.
    controls.now += 299s;
    (void)install("{}");
    // Filter c was idle for 299 s at the last install and survived; this poll sets its last use to
    // 1,599 s.
    EXPECT_EQ(call("eth_getFilterChanges", id_params(c)), R"({"result":[]})");
    // eth_getFilterLogs refreshes a block filter even though it refuses it.
    controls.now += 299s;
    // The refused call happens at 1,898 s. Had it not counted as use, c would be 300 s idle at the
    // install one second later and would be gone.
    EXPECT_EQ(call("eth_getFilterLogs", id_params(c)), error_json(-32602, "invalid params: not a log filter"));
    controls.now += 1s;
    (void)install("{}");
    EXPECT_EQ(call("eth_getFilterChanges", id_params(c)), R"({"result":[]})");
    EXPECT_EQ(call("eth_uninstallFilter", id_params(a)), R"({"result":false})");  // 599 s idle: gone
}

TEST_F(Filters, TheThousandAndFirstFilterEvictsTheLeastRecentlyPolled) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < filters::MAX_FILTERS; ++i) {
        // Gives every filter a different last use, so that exactly one is the oldest. The loop
        // adds far less than the idle expiry, so what disappears later is due to the cap alone.
        controls.now += 1ms;
        ids.push_back(result_text(call("eth_newBlockFilter", "")));
    }
    controls.now += 1ms;
    // Polling the first filter makes it the newest, which leaves ids[1] as the one to evict.
    EXPECT_EQ(call("eth_getFilterChanges", id_params(ids[0])), R"({"result":[]})");
    controls.now += 1ms;
    (void)result_text(call("eth_newBlockFilter", ""));
    EXPECT_EQ(call("eth_getFilterChanges", id_params(ids[0])), R"({"result":[]})");
    EXPECT_EQ(call("eth_getFilterChanges", id_params(ids[1])), error_json(-32000, "filter not found"));
    // The next oldest is still there: one install over the cap removes one filter and no more.
    EXPECT_EQ(call("eth_getFilterChanges", id_params(ids[2])), R"({"result":[]})");
}

TEST_F(Filters, ConcurrentPollsShareTheLogsWithoutOverlap) {
    // Two pollers of one filter while blocks arrive: every block's log is
    // answered to exactly one of them.
    const auto id = install("{}");
    // Far below the 10,000 blocks of one poll, so a single poll can always catch up with the
    // writer.
    constexpr int BLOCKS = 200;
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (int n = 1; n <= BLOCKS; ++n) chain.append({receipt_of({log_of(1)}, static_cast<std::uint64_t>(n))});
        writing = false;
    });
    // One list per poller, so neither needs a lock; they are read after both threads have been
    // joined.
    std::vector<std::string> seen[2];
    auto poll = [&](std::vector<std::string>& out) {
        for (;;) {
            // The flag must be read before the poll. If it is already false, all blocks were
            // appended earlier and this poll covers what is left. Read afterwards, it could miss
            // blocks that arrived between the poll and the check.
            const bool last_round = !writing;
            for (auto& p : positions(call("eth_getFilterChanges", id_params(id)))) out.push_back(std::move(p));
            if (last_round) return;
        }
    };
    std::thread first([&] { poll(seen[0]); });
    poll(seen[1]);
    first.join();
    writer.join();
    // A multiset keeps duplicates, so a log handed to both pollers makes the comparison fail just
    // as a lost one does. Which poller got which log does not matter. A failed poll would also
    // show, as its error text is among the entries.
    std::multiset<std::string> all(seen[0].begin(), seen[0].end());
    all.insert(seen[1].begin(), seen[1].end());
    std::multiset<std::string> expect;
    for (int n = 1; n <= BLOCKS; ++n) expect.insert(cat(std::to_string(n), ":0x0"));
    EXPECT_EQ(all, expect);
}

TEST_F(Filters, ScansStopAtTheResponseLimit) {
    // Ten logs of 100 data bytes: about 4 KB of answer.
    std::vector<Log> logs(10, log_of(1));
    for (auto& l : logs) l.data = tessaril_types::ByteString(tessaril::Bytes(100, 0xab));
    // Both filters are installed before the first block, so their polls cover everything appended
    // below.
    const auto log_filter = install("{}");
    const auto block_filter = result_text(call("eth_newBlockFilter", ""));
    const auto h = chain.append({receipt_of(logs, 1)});
    // Together with the first block these make 41 hashes of 66 characters each, over 2,700
    // characters for the block filter, which alone passes the limit of 1,000. They also leave an
    // empty block at the head, which the eth_getFilterLogs call below relies on.
    for (int i = 0; i < 40; ++i) chain.append({});
    const std::string too_large = error_json(-32020, "response too large, the limit is 1000 bytes");
    const std::string by_hash = cat(R"([{"blockHash":)", quoted(hash_text(h)), "}]");
    EXPECT_EQ(tessaril_rpc::testing::call(table, "eth_getLogs", R"([{"fromBlock":"0x1"}])", 1000), too_large);
    EXPECT_EQ(tessaril_rpc::testing::call(table, "eth_getLogs", by_hash, 1000), too_large);
    EXPECT_EQ(tessaril_rpc::testing::call(table, "eth_getFilterLogs", id_params(log_filter), 1000),
              R"({"result":[]})");  // the head block only
    EXPECT_EQ(tessaril_rpc::testing::call(table, "eth_getFilterChanges", id_params(log_filter), 1000), too_large);
    EXPECT_EQ(tessaril_rpc::testing::call(table, "eth_getFilterChanges", id_params(block_filter), 1000), too_large);
    // Within the limit the answers are whole.
    EXPECT_EQ(positions(tessaril_rpc::testing::call(table, "eth_getLogs", by_hash, 8000)).size(), 10u);
}

TEST_F(Filters, AFailedPollOffersItsBlocksAgain) {
    const auto id = install("{}");
    const auto h1 = chain.append({receipt_of({log_of(1)}, 1)});
    chain.append({receipt_of({log_of(2)}, 2)});
    // The same logs and number as the receipt in block 1, so that putting them back restores what
    // was stored before the damage.
    const auto good = std::vector<Receipt>{receipt_of({log_of(1)}, 1)};
    chain.damage_receipts(h1);
    const auto failed = call("eth_getFilterChanges", id_params(id));
    EXPECT_TRUE(failed.starts_with(R"({"error":{"code":-32603,"message":"internal error: codec error: )")) << failed;
    chain.put_receipts(h1, good);
    // The failed poll did not move the filter: block 1 is offered again, and block 2 after it,
    // each once.
    EXPECT_EQ(positions(call("eth_getFilterChanges", id_params(id))), (std::vector<std::string>{"1:0x0", "2:0x0"}));
    EXPECT_EQ(positions(call("eth_getFilterChanges", id_params(id))), std::vector<std::string>{});
}

TEST_F(Filters, APollOverTheResultCapStaysMovedPast) {
    const auto id = install("{}");
    // All the logs are in one block, so a second poll of the same range would run into the cap
    // again.
    chain.append({receipt_of(std::vector<Log>(10'001, log_of(1)), 1)});
    EXPECT_EQ(call("eth_getFilterChanges", id_params(id)),
              error_json(-32005, "query returned more than 10000 results; narrow the block range or the filter"));
    chain.append({receipt_of({log_of(2)}, 2)});
    // Unlike after a read failure, the filter has moved on: block 1 is not offered again and
    // polling continues with block 2.
    EXPECT_EQ(positions(call("eth_getFilterChanges", id_params(id))), (std::vector<std::string>{"2:0x0"}));
}

// --- over produced blocks ----------------------------------------------------------

// A contract whose every call logs one topic, the first calldata word:
// PUSH1 0 CALLDATALOAD PUSH1 0 PUSH1 0 LOG1 STOP.
const AccountAddress EMITTER = address_n(0xee);

TEST(ProducedBlocks, QueriesAndFiltersFindTheLogsTheChainCommitted) {
    // The contract is placed in the genesis state, so no deployment is needed and the first block
    // can already call it. LOG1 takes offset and size from the top of the stack and then the
    // topic, which is why the calldata word is loaded first; with both at zero the log has no
    // data.
    ChainFixture f([](tessaril_consensus::genesis::GenesisConfig& g) {
        tessaril_consensus::genesis::GenesisAccountState emitter;
        emitter.code = tessaril_types::ByteString(tessaril::Bytes{0x60, 0x00, 0x35, 0x60, 0x00, 0x60, 0x00, 0xa1, 0x00});
        g.alloc[EMITTER].value = emitter;
    });
    jsonrpc::MethodTable table;
    // No options are given, so the clock and the ids are not scripted here; the test uses the id
    // just as it was returned.
    filters::register_methods(table, *f.chain);
    // Puts the same envelope around a result or an error as the answers in the tests above, so
    // that positions, parse and result_text work on it.
    const auto q = [&](std::string_view method, const std::string& params) {
        auto r = call_method(table, method, params);
        return r ? cat(R"({"result":)", *r, "}") : cat(R"({"error":)", error_text(r.error()), "}");
    };
    const auto id = result_text(q("eth_newFilter", R"([{"topics":[null]}])"));
    // The nonces have to run on without a gap over all of alice's transactions: 0 to 2 here, 3 for
    // the transfer to bob, 4 for the last call. A failed ASSERT_TRUE leaves this lambda but not
    // the test.
    const auto emit = [&](std::uint64_t nonce, std::uint8_t topic) {
        const Bytes32 t = word(topic);
        ASSERT_TRUE(f.submit(ChainFixture::eip1559_tx(f.alice, nonce, EMITTER, Uint256(0), 60'000,
                                                      tessaril::Bytes(t.bytes.begin(), t.bytes.end()))));
    };
    emit(0, 1);
    emit(1, 2);
    emit(2, 1);
    const Block b1 = f.produce();
    // The log indexes expected below assume that all three calls are in block 1, so the test stops
    // here if one is missing.
    ASSERT_EQ(b1.transactions.size(), 3u);
    // A plain transfer gives block 2 a transaction but no log, so the queries have a block in the
    // middle to pass over.
    ASSERT_TRUE(f.submit(ChainFixture::eip1559_tx(f.alice, 3, f.bob.address, Uint256(1))));
    const Block b2 = f.produce();
    emit(4, 2);
    (void)f.produce();

    const std::string emitter = quoted(hexfmt::data(EMITTER.bytes));
    const std::string t1 = quoted(hexfmt::data(word(1).bytes));
    const std::string t2 = quoted(hexfmt::data(word(2).bytes));
    // The header blooms the chain wrote admit exactly the blocks that logged.
    EXPECT_EQ(positions(q("eth_getLogs", cat(R"([{"fromBlock":"0x1","address":)", emitter, R"(,"topics":[)", t1,
                                               "]}]"))),
              (std::vector<std::string>{"1:0x0", "1:0x2"}));
    EXPECT_EQ(positions(q("eth_getLogs", cat(R"([{"fromBlock":"earliest","topics":[)", t2, "]}]"))),
              (std::vector<std::string>{"1:0x1", "3:0x0"}));
    // Two topics within one position are alternatives, so all three logs of block 1 match, in the
    // order of their transactions.
    EXPECT_EQ(positions(q("eth_getLogs", cat(R"([{"blockHash":)", quoted(hash_text(b1.header.hash())),
                                               R"(,"topics":[[)", t1, ",", t2, "]]}]"))),
              (std::vector<std::string>{"1:0x0", "1:0x1", "1:0x2"}));
    EXPECT_EQ(q("eth_getLogs", cat(R"([{"blockHash":)", quoted(hash_text(b2.header.hash())), "}]")),
              R"({"result":[]})");
    const auto log = parse(q("eth_getLogs", R"([{"fromBlock":"0x3"}])"));
    const auto& only = (*log.find("result")->as_array())[0];
    // The expected hash is taken from the stored block's transaction, so the log must name the
    // transaction that really emitted it.
    EXPECT_EQ(*only.find("transactionHash")->as_string(),
              hexfmt::data((*f.chain->blocks().get_block_by_number(3))->transactions[0].hash().bytes));
    // The filter was installed before block 1 and has a single wildcard topic, so its first poll
    // returns all four logs and nothing for block 2.
    EXPECT_EQ(positions(q("eth_getFilterChanges", id_params(id))),
              (std::vector<std::string>{"1:0x0", "1:0x1", "1:0x2", "3:0x0"}));
}

}  // namespace
