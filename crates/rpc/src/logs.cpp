/*
 * Reads log filters and eth_getLogs queries from JSON, matches them against the receipts of blocks
 * and collects the hits as JSON text. parse_log_query builds on Filter::parse and adds either a
 * block hash or two block tags, which the caller resolves to numbers before check_range can judge
 * them. For a block, bloom_may_match can rule out a match without its receipts; otherwise
 * block_logs tests each log and appends the hits to a LogList. One LogList serves a whole query,
 * so the result cap counts across its blocks.
 */
#include "tessaril/rpc/logs.hpp"

#include <algorithm>

#include "tessaril/rpc/bloom.hpp"
#include "tessaril/rpc/hexfmt.hpp"
#include "tessaril/rpc/params.hpp"
#include "tessaril/rpc/serialize.hpp"

namespace tessaril_rpc::logs {
namespace {

using Text = tessaril::Result<void, std::string>;

std::string prefixed(std::string_view prefix, const hexfmt::ParseError& e) {
    std::string s(prefix);
    s += e.message();
    return s;
}

// One string or an array of strings, each read with `parse`; the first bad
// element decides, the count limit is checked after all elements read.
// Only the first `limit` values are kept: one more is refused anyway.
template <class T, class Parse>
Text read_one_or_many(const json::Value& v, std::string_view prefix, Parse parse, std::size_t limit,
                      std::string_view too_many, std::vector<T>& out) {
    if (const auto* s = v.as_string()) {
        auto r = parse(*s);
        if (!r) return prefixed(prefix, r.error());
        out.push_back(*r);
        return {};
    }
    const auto* items = v.as_array();
    if (items == nullptr) return std::string("expected a string or an array");
    // Bounded by the limit, so a huge array in a request can't force a reservation of its own
    // size.
    out.reserve(std::min(items->size(), limit));
    for (const auto& item : *items) {
        const auto* s = item.as_string();
        if (s == nullptr) return std::string("expected a string");
        auto r = parse(*s);
        if (!r) return prefixed(prefix, r.error());
        if (out.size() < limit) out.push_back(*r);
    }
    // Has to test the array, because `out` stops growing at the limit: with a limit of 100 and 101
    // good values it holds 100.
    if (items->size() > limit) return std::string(too_many);
    return {};
}

}  // namespace

tessaril::Result<Filter, std::string> Filter::parse(const json::Value& value) {
    Filter f;
    // A value that is no object gives a filter without conditions, which matches every log.
    if (value.as_object() == nullptr) return f;
    if (const auto* address = value.find("address"); address != nullptr && !address->is_null()) {
        auto r = read_one_or_many(*address, "address: ", hexfmt::parse_fixed_address, MAX_ADDRESSES,
                                  "at most 100 addresses per filter", f.addresses);
        if (!r) return std::move(r).error();
    }
    // A null "topics" fails the array test below, whereas a null "address" counts as absent.
    if (const auto* topics = value.find("topics")) {
        const auto* positions = topics->as_array();
        if (positions == nullptr) return std::string("topics must be an array");
        if (positions->size() > MAX_TOPIC_POSITIONS) return std::string("at most 4 topics");
        for (const auto& position : *positions) {
            if (position.is_null()) {
                // The empty entry keeps later positions aligned with the log's topics: in [null,
                // X], X must be compared with topic 1.
                f.topics.emplace_back(std::nullopt);
                continue;
            }
            std::vector<Bytes32> values;
            auto r = read_one_or_many(position, "topic: ", hexfmt::parse_fixed_b256, MAX_TOPIC_VALUES,
                                      "at most 100 values per topic position", values);
            if (!r) return std::move(r).error();
            f.topics.emplace_back(std::move(values));
        }
    }
    return f;
}

// The address and all topic positions must agree; within one position a single equal value is
// enough.
bool Filter::matches(const AccountAddress& address, std::span<const Bytes32> log_topics) const noexcept {
    if (!addresses.empty() && std::find(addresses.begin(), addresses.end(), address) == addresses.end())
        return false;
    for (std::size_t i = 0; i < topics.size(); ++i) {
        // Open positions are skipped before the length test, so [A, null] also matches a log whose
        // only topic is A.
        if (!topics[i]) continue;
        const auto& wanted = *topics[i];
        if (i >= log_topics.size()) return false;
        if (std::find(wanted.begin(), wanted.end(), log_topics[i]) == wanted.end()) return false;
    }
    return true;
}

// False is certain, true is not: a bloom can answer yes for a value that was never added, and it
// is asked without the topic's position. Matches must still be confirmed by block_logs. Whatever
// Filter::matches accepts has to pass here as well, or the callers would skip blocks that hold
// results.
bool bloom_may_match(const LogsBloom& bloom, const Filter& filter) noexcept {
    if (!filter.addresses.empty() &&
        std::none_of(filter.addresses.begin(), filter.addresses.end(),
                     [&](const AccountAddress& a) { return bloom_contains(bloom, a.bytes); }))
        return false;
    for (const auto& position : filter.topics) {
        if (!position) continue;
        if (std::none_of(position->begin(), position->end(),
                         [&](const Bytes32& t) { return bloom_contains(bloom, t.bytes); }))
            return false;
    }
    return true;
}

tessaril::Result<LogQuery, server::RpcError> parse_log_query(const json::Value& value) {
    LogQuery q;
    auto filter = Filter::parse(value);
    if (!filter) return server::invalid_params(filter.error());
    q.filter = std::move(filter).value();
    const auto* hash = value.find("blockHash");
    // A "blockHash" that isn't a string is ignored, and the query is read as a range.
    if (hash != nullptr && hash->as_string() != nullptr) {
        // Presence alone counts, so even a null "fromBlock" is refused next to a hash.
        if (value.find("fromBlock") != nullptr || value.find("toBlock") != nullptr)
            return server::invalid_params("blockHash cannot be combined with fromBlock/toBlock");
        auto h = hexfmt::parse_b256(*hash->as_string());
        if (!h) return server::invalid_params(h.error().message());
        q.block_hash = *h;
        return q;
    }
    // Tags stay text here because resolving them needs the chain's head. A bound that is no string
    // leaves the query's default in place.
    if (const auto* from = value.find("fromBlock"); from != nullptr && from->as_string() != nullptr)
        q.from_block = *from->as_string();
    if (const auto* to = value.find("toBlock"); to != nullptr && to->as_string() != nullptr)
        q.to_block = *to->as_string();
    return q;
}

tessaril::Result<void, server::RpcError> check_range(std::uint64_t from, std::uint64_t to) {
    // Both ends are included, hence >=: with a limit of 10000, blocks 1 to 10000 differ by 9999
    // and pass, 1 to 10001 do not. The first test keeps the unsigned subtraction from wrapping on
    // a reversed range, which passes.
    if (to >= from && to - from >= MAX_BLOCK_RANGE)
        return server::limit_exceeded("block range larger than 10000; split the query");
    return {};
}

void LogList::append(const Log& log, const Bytes32& block_hash, std::uint64_t block_number, const Bytes32& tx_hash,
                     std::uint64_t tx_index, std::uint64_t log_index) {
    // m_items holds the elements without brackets, so logs of further blocks can be appended at
    // any time; to_json adds the brackets to a copy.
    if (m_count != 0) m_items += ',';
    json::Writer w(m_items);
    serialize::write_log(w, log, {block_hash, block_number, tx_hash, tx_index, log_index});
    ++m_count;
}

std::string LogList::to_json() const {
    std::string out;
    out.reserve(m_items.size() + 2);
    out += '[';
    out += m_items;
    out += ']';
    return out;
}

tessaril::Result<void, server::RpcError> block_logs(const Filter& filter, std::span<const Receipt> receipts,
                                                    const Bytes32& block_hash, std::uint64_t block_number,
                                                    LogList& results) {
    std::uint64_t log_index = 0;
    for (std::size_t tx_index = 0; tx_index < receipts.size(); ++tx_index) {
        const auto& receipt = receipts[tx_index];
        for (const auto& log : receipt.logs) {
            if (filter.matches(log)) {
                // Tested before the append, so exactly MAX_RESULTS matches still succeed and only
                // the next one fails. The results then keep what was appended before the error.
                if (results.size() >= MAX_RESULTS)
                    return server::limit_exceeded(
                        "query returned more than 10000 results; narrow the block range or the filter");
                results.append(log, block_hash, block_number, receipt.tx_hash, tx_index, log_index);
            }
            // Counts logs that don't match too, since the index is the log's place in the block:
            // after a receipt with two logs, the next receipt starts at 2 under any filter.
            ++log_index;
        }
    }
    return {};
}

bool has_logs(std::span<const Receipt> receipts) noexcept {
    return std::any_of(receipts.begin(), receipts.end(), [](const Receipt& r) { return !r.logs.empty(); });
}

std::vector<LogItem> block_log_items(std::span<const Receipt> receipts, const Bytes32& block_hash,
                                     std::uint64_t block_number) {
    std::vector<LogItem> items;
    items.reserve(first_log_index(receipts, receipts.size()));
    std::uint64_t log_index = 0;
    for (std::size_t tx_index = 0; tx_index < receipts.size(); ++tx_index) {
        for (const auto& log : receipts[tx_index].logs) {
            // Topics and address stay beside the finished JSON, which is enough to run
            // Filter::matches without parsing the text again.
            items.push_back(LogItem{
                log.topics,
                serialize::log_to_json(log, {block_hash, block_number, receipts[tx_index].tx_hash, tx_index,
                                             log_index}),
                log.address});
            ++log_index;
        }
    }
    return items;
}

// Gives the block-wide index of the first log of receipt `n`: with 2, 0 and 3 logs, n = 2 gives 2.
// An `n` at or past the end gives the total, which block_log_items uses to reserve.
std::uint64_t first_log_index(std::span<const Receipt> receipts, std::size_t n) noexcept {
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < std::min(n, receipts.size()); ++i) count += receipts[i].logs.size();
    return count;
}

}  // namespace tessaril_rpc::logs
