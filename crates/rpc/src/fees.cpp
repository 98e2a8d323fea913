/*
 * Answers the fee history request. The parameters are parsed and checked first, then the newest
 * block is resolved to a number and the count becomes an inclusive range. One pass over that
 * range, oldest first, appends to separate base fee, ratio and reward arrays, which are finally
 * spliced as raw text into one object.
 */
#include "tessaril/rpc/fees.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string_view>
#include <utility>

#include "tessaril/consensus/header.hpp"
#include "tessaril/json/error.hpp"
#include "tessaril/json/writer.hpp"
#include "tessaril/rpc/error.hpp"
#include "tessaril/rpc/hexfmt.hpp"
#include "tessaril/rpc/params.hpp"

namespace tessaril_rpc::fees {
namespace {

namespace json = tessaril::json;
using server::RpcError;
using tessaril::jsonrpc::MethodResult;

constexpr std::string_view PERCENTILE_RULE = "rewardPercentiles: at most 100 increasing values between 0 and 100";

// A JSON number token as a double. A token beyond the double range reads as
// the infinity (or zero, for a negative exponent) it tends to, so "1e400" is
// refused as out of range rather than taken for something else.
double number_value(const std::string& token) {
    double v = 0;
    const char* end = token.data() + token.size();
    auto [p, ec] = std::from_chars(token.data(), end, v);
    if (ec == std::errc::result_out_of_range) {
        const bool negative = !token.empty() && token[0] == '-';
        // from_chars does not say whether the value was too large or too small, so the exponent's
        // sign decides: "1e-400" becomes 0 and passes the range check, "1e400" becomes infinity
        // and fails it.
        const auto e = token.find_first_of("eE");
        const bool tiny = e != std::string::npos && e + 1 < token.size() && token[e + 1] == '-';
        if (tiny) return negative ? -0.0 : 0.0;
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    return v;
}

void write_quantity(json::Writer& w, unsigned __int128 v) {
    // Space is taken for the longest quantity and its two quotes, then the unused tail is cut.
    // Zero is "0x0", so n is 3 and five characters stay.
    char* out = w.raw_space(hexfmt::MAX_QUANTITY_CHARS + 2);
    out[0] = '"';
    const std::size_t n = hexfmt::write_quantity(out + 1, v);
    out[n + 1] = '"';
    w.out().resize(w.out().size() - (hexfmt::MAX_QUANTITY_CHARS - n));
}

}  // namespace

tessaril::Result<FeeHistoryQuery, RpcError> read_query(const json::Value& params) {
    server::ParamSequence seq(&params);
    const json::Value* count = seq.next();
    if (count == nullptr) return server::invalid_params("blockCount");
    const json::Value* newest = seq.next();
    if (newest == nullptr || newest->as_string() == nullptr) return server::invalid_params("newestBlock");

    FeeHistoryQuery q;
    q.newest_block = *newest->as_string();
    if (const json::Value* list = seq.next(); list != nullptr && !list->is_null()) {
        const auto* items = list->as_array();
        if (items == nullptr) return server::invalid_params("rewardPercentiles");
        // Types are checked over the whole list before its size and order, so the number access in
        // the second loop cannot meet a null.
        for (const auto& item : *items)
            if (item.as_number() == nullptr) return server::invalid_params("rewardPercentiles");
        if (items->size() > MAX_PERCENTILES) return server::invalid_params(PERCENTILE_RULE);
        double previous = 0;
        for (const auto& item : *items) {
            const double p = number_value(item.as_number()->text);
            // Equal neighbours pass: [25, 25, 50] is accepted, [50, 25] is refused.
            if (!(p >= 0 && p <= 100) || p < previous) return server::invalid_params(PERCENTILE_RULE);
            previous = p;
        }
        // An empty list sets this to 0, which still yields a "reward" member with empty rows; an
        // absent or null list leaves it unset and the member out.
        q.percentiles = items->size();
    }

    if (count->as_number() != nullptr) {
        // A number that does not read as a u64, such as -1, counts as 0 rather than being refused.
        q.block_count = count->as_u64().value_or(0);
    } else if (const auto* s = count->as_string()) {
        auto n = hexfmt::parse_quantity(*s);
        if (!n) return server::invalid_params(n.error().message());
        q.block_count = *n;
    } else {
        return server::invalid_params("blockCount");
    }
    return q;
}

// Both ends are inclusive, and a count of 0 acts like 1. Newest 10 with count 3 gives 8 to 10;
// newest 1 with count 3 stops at 0 instead of wrapping.
BlockRange block_range(std::uint64_t block_count, std::uint64_t newest) noexcept {
    const std::uint64_t count = std::min(block_count, MAX_BLOCK_COUNT);
    if (count == 0) return {newest, newest};
    const std::uint64_t back = count - 1;
    return {newest >= back ? newest - back : 0, newest};
}

void append_double(std::string& out, double value) {
    // The JSON reader's messages already lay floats out this way.
    out += json::format_float(value);
}

MethodResult eth_fee_history(const Chain& chain, const tessaril::jsonrpc::Params& params) {
    auto query = read_query(params.value());
    if (!query) return server::to_error_object(query.error());
    auto newest = server::resolve_block_number(chain, query->newest_block);
    if (!newest) return server::to_error_object(server::invalid_params(newest.error()));
    const BlockRange range = block_range(query->block_count, *newest);

    // The three arrays are collected apart and joined in key order at the end.
    std::string base_fees;
    std::string ratios;
    std::string rewards;
    json::Writer fee_w(base_fees);
    json::Writer ratio_w(ratios);
    json::Writer reward_w(rewards);
    fee_w.begin_array();
    ratio_w.begin_array();
    reward_w.begin_array();

    // One row serves every block, because each percentile gets the same fixed reward; only their
    // number matters.
    std::string reward_row = "[";
    if (query->percentiles) {
        for (std::size_t i = 0; i < *query->percentiles; ++i) {
            if (i > 0) reward_row += ',';
            reward_row += '"' + hexfmt::quantity(REWARD_PER_PERCENTILE) + '"';
        }
    }
    reward_row += ']';

    std::string ratio;
    // Base fee and gas used of the last block read, for the fee after it.
    std::optional<std::pair<unsigned __int128, std::uint64_t>> last;
    for (std::uint64_t i = 0; i <= range.newest - range.oldest; ++i) {
        auto block = chain.blocks().get_block_by_number(range.oldest + i);
        if (!block) return server::to_error_object(server::internal(block.error().message()));
        // A missing block ends the history early and keeps what was gathered, whereas a failed
        // read drops it all.
        if (!block->has_value()) break;
        const auto& header = (*block)->header;
        write_quantity(fee_w, header.base_fee_per_gas);
        // A zero limit would make the ratio NaN or infinity, which JSON cannot express.
        const std::uint64_t limit = header.gas_limit == 0 ? 1 : header.gas_limit;
        ratio.clear();
        append_double(ratio, static_cast<double>(header.gas_used) / static_cast<double>(limit));
        ratio_w.raw(ratio);
        if (query->percentiles) reward_w.raw(reward_row);
        last.emplace(header.base_fee_per_gas, header.gas_used);
    }
    // The base fee array thus ends one entry longer than the ratios: three blocks give four fees.
    // If no block was found, it stays empty.
    if (last) write_quantity(fee_w, tessaril_consensus::chain::next_base_fee(last->first, last->second));
    fee_w.end_array();
    ratio_w.end_array();
    reward_w.end_array();

    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("baseFeePerGas");
    w.raw(base_fees);
    w.key("gasUsedRatio");
    w.raw(ratios);
    w.key("oldestBlock");
    write_quantity(w, range.oldest);
    if (query->percentiles) {
        w.key("reward");
        w.raw(rewards);
    }
    w.end_object();
    return tessaril::jsonrpc::RawJson{std::move(out)};
}

}  // namespace tessaril_rpc::fees
