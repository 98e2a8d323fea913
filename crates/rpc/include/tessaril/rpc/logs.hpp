#pragma once
// Log filters: the filter object of eth_getLogs, eth_newFilter and log
// subscriptions, the matching of one log, the scan of one block's receipts
// into log objects, and the limits that bound one query.
//
// Filter object keys: "address" (one address or an array of at most 100),
// "topics" (at most 4 positions; each null = any, a topic, or an array of at
// most 100 topics, an empty array matching nothing), and for queries
// "blockHash" or "fromBlock"/"toBlock". Addresses and topics use the fixed-
// length hex rule (hexfmt::parse_fixed_*). Any other key is ignored, and a
// value that is not an object is a filter without conditions.
//
// Everything here is pure and thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tessaril/json/value.hpp"
#include "tessaril/result.hpp"
#include "tessaril/rpc/error.hpp"
#include "tessaril/types/receipt.hpp"
#include "tessaril/types/value.hpp"

namespace tessaril_rpc::logs {

namespace json = tessaril::json;
using tessaril_types::AccountAddress;
using tessaril_types::Bytes32;
using tessaril_types::Log;
using tessaril_types::LogsBloom;
using tessaril_types::Receipt;

inline constexpr std::size_t MAX_ADDRESSES = 100;
inline constexpr std::size_t MAX_TOPIC_POSITIONS = 4;
inline constexpr std::size_t MAX_TOPIC_VALUES = 100;
/// Log objects one query may answer, over all its blocks.
inline constexpr std::size_t MAX_RESULTS = 10'000;
/// Blocks one range query may span (to - from at most 9,999).
inline constexpr std::uint64_t MAX_BLOCK_RANGE = 10'000;

/// The conditions on a log. No block range: the query holds that.
struct Filter {
    /// The log's address must be one of these; empty accepts every address.
    std::vector<AccountAddress> addresses;
    /// Position i constrains topic i: none is a wildcard; a list, one of its
    /// values (an empty list accepts no log).
    std::vector<std::optional<std::vector<Bytes32>>> topics;

    /// Reads a filter object; the error text is what follows "invalid params: ".
    [[nodiscard]] static tessaril::Result<Filter, std::string> parse(const json::Value& value);

    [[nodiscard]] bool matches(const AccountAddress& address, std::span<const Bytes32> topics) const noexcept;
    [[nodiscard]] bool matches(const Log& log) const noexcept { return matches(log.address, log.topics); }

    friend bool operator==(const Filter&, const Filter&) = default;
};

/// False only when no log of whatever `bloom` was built over can match
/// `filter`: a block whose header bloom fails this holds no matching log and
/// its receipts need not be read. True says nothing.
[[nodiscard]] bool bloom_may_match(const LogsBloom& bloom, const Filter& filter) noexcept;

/// A log query: the filter and either a block hash or a range of block
/// parameters, still to be resolved against the head.
struct LogQuery {
    Filter filter;
    std::optional<Bytes32> block_hash;
    std::string from_block = "latest";  ///< "fromBlock" when it is a string
    std::string to_block = "latest";    ///< "toBlock" when it is a string

    friend bool operator==(const LogQuery&, const LogQuery&) = default;
};

/// Reads the filter, then the block selection: a "blockHash" string excludes
/// "fromBlock" and "toBlock" (present with any value, null too); a
/// "blockHash" of another type is ignored. Errors are invalid-params errors.
[[nodiscard]] tessaril::Result<LogQuery, server::RpcError> parse_log_query(const json::Value& value);

/// The range rule once both ends are resolved and `to` is cut to the head:
/// to < from is an empty answer (no error); to - from >= 10,000 is the
/// -32005 error "block range larger than 10000; split the query".
[[nodiscard]] tessaril::Result<void, server::RpcError> check_range(std::uint64_t from, std::uint64_t to);

/// The log objects of one query, as the text of their JSON array.
class LogList {
public:
    [[nodiscard]] std::size_t size() const noexcept { return m_count; }
    /// Bytes of the JSON array text so far.
    [[nodiscard]] std::size_t text_size() const noexcept { return m_items.size() + 2; }
    /// Appends one log object.
    void append(const Log& log, const Bytes32& block_hash, std::uint64_t block_number, const Bytes32& tx_hash,
                std::uint64_t tx_index, std::uint64_t log_index);
    /// The JSON array text ("[]" when empty).
    [[nodiscard]] std::string to_json() const;

private:
    std::string m_items;  // the objects, comma-separated
    std::size_t m_count = 0;
};

/// Appends the object of every log of the block that matches, with its
/// block-wide log index (which counts every log). The 10,001st entry of
/// `results` is refused with the -32005 error "query returned more than
/// 10000 results; narrow the block range or the filter"; `results` then
/// holds what it held before plus the first matches up to the cap.
[[nodiscard]] tessaril::Result<void, server::RpcError> block_logs(const Filter& filter,
                                                                  std::span<const Receipt> receipts,
                                                                  const Bytes32& block_hash,
                                                                  std::uint64_t block_number, LogList& results);

/// Whether any receipt holds a log: blocks without one are not scanned.
[[nodiscard]] bool has_logs(std::span<const Receipt> receipts) noexcept;

/// One log of a block, as subscriptions match and send it.
struct LogItem {
    std::vector<Bytes32> topics;  ///< for matching
    std::string log;              ///< the log object's JSON text
    AccountAddress address;       ///< for matching
};

/// Every log of the block, in order, with the indexes of block_logs.
[[nodiscard]] std::vector<LogItem> block_log_items(std::span<const Receipt> receipts, const Bytes32& block_hash,
                                                   std::uint64_t block_number);

/// Logs in the first `n` receipts: the log index of receipt n's first log.
/// `n` beyond the receipt count counts them all.
[[nodiscard]] std::uint64_t first_log_index(std::span<const Receipt> receipts, std::size_t n) noexcept;

}  // namespace tessaril_rpc::logs
