#pragma once
// eth_feeHistory over the stored headers: the base fee and fullness of a
// range of canonical blocks, the base fee of the block after it, and a fixed
// one-gwei reward per requested percentile (the same tip eth_maxPriorityFeePerGas
// suggests; transactions are not looked at).
//
// Thread safety: runs on the blocking pool, many at once. The readers below
// are pure.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tessaril/consensus/chain.hpp"
#include "tessaril/json/value.hpp"
#include "tessaril/jsonrpc/methods.hpp"
#include "tessaril/result.hpp"
#include "tessaril/rpc/error.hpp"

namespace tessaril_rpc::fees {

using tessaril_consensus::chain::Chain;

/// A larger count is cut to this without error.
inline constexpr std::uint64_t MAX_BLOCK_COUNT = 1024;
inline constexpr std::size_t MAX_PERCENTILES = 100;
/// The reward answered for every percentile: one gwei.
inline constexpr std::uint64_t REWARD_PER_PERCENTILE = 1'000'000'000;

/// The parameters [blockCount, newestBlock, rewardPercentiles?] as read,
/// before the block tag is resolved.
struct FeeHistoryQuery {
    /// A JSON number that is a non-negative 64-bit integer as written, else 0;
    /// a string read as a quantity ("10" is sixteen).
    std::uint64_t block_count = 0;
    std::string newest_block;
    /// How many percentiles were asked for; none without a list (or with null).
    std::optional<std::size_t> percentiles;
    friend bool operator==(const FeeHistoryQuery&, const FeeHistoryQuery&) = default;
};

/// Reads the parameters in order: blockCount present, newestBlock a string,
/// the percentile list's type and then its values (at most 100, each within
/// 0..=100, never decreasing), and only then blockCount's value, so a bad list
/// is reported before a bad count. The errors are invalid-params with the
/// texts "blockCount", "newestBlock", "rewardPercentiles",
/// "rewardPercentiles: at most 100 increasing values between 0 and 100" or
/// the quantity reader's message.
[[nodiscard]] tessaril::Result<FeeHistoryQuery, server::RpcError> read_query(const tessaril::json::Value& params);

/// The blocks a history covers, both ends included.
struct BlockRange {
    std::uint64_t oldest = 0;
    std::uint64_t newest = 0;
    friend bool operator==(const BlockRange&, const BlockRange&) = default;
};

/// min(count, 1024) blocks ending at `newest`, starting no lower than 0; a
/// count of 0 covers the newest block alone.
[[nodiscard]] BlockRange block_range(std::uint64_t block_count, std::uint64_t newest) noexcept;

/// Appends a finite double as a JSON number in its shortest round-trip
/// digits: an integral value keeps ".0" (0.0, 1.0), magnitudes from 1e-5 up
/// to below 1e16 are written in positional form (0.5, 0.0007), others with an
/// exponent (1e-7, 1.5e16).
void append_double(std::string& out, double value);

/// [blockCount, newestBlock, rewardPercentiles?] → {"baseFeePerGas",
/// "gasUsedRatio", "oldestBlock", "reward"?}. The range ends early, without
/// error, at the first block not held; a storage error is -32603.
[[nodiscard]] tessaril::jsonrpc::MethodResult eth_fee_history(const Chain& chain,
                                                              const tessaril::jsonrpc::Params& params);

}  // namespace tessaril_rpc::fees
