#pragma once
// The engine settings of a BFT node, derived from its `bft` table: the
// engine's defaults with the listen address and persistent peers of the
// table, a deeper input buffer, proposals travelling as parts too, and fixed
// value-sync settings. No other configuration key reaches the engine.
// `make_network_config` maps them onto the network task's configuration.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tessaril/config/config.hpp"
#include "tessaril/consensus_bft/node.hpp"
#include "tessaril/consensus_bft/report.hpp"
#include "tessaril/network/config.hpp"
#include "tessaril/result.hpp"

namespace tessaril_bft::node {

namespace cfg = qor_rarodadezuva_config;
namespace net = qor_rarodadezuva_network;

/// The value-sync settings; all fixed.
struct ValueSyncConfig {
    bool enabled = true;
    std::chrono::seconds status_update_interval{10};  ///< status broadcasts; zero would be eager mode
    std::chrono::seconds request_timeout{10};         ///< an unanswered value request fails after this
    std::chrono::seconds inactive_threshold{60};      ///< a silent peer loses its sync score; zero: never
    std::size_t max_request_size = 1u << 20;          ///< 1 MiB request frames
    std::size_t max_response_size = 10u << 20;        ///< 10 MiB response frames
    std::size_t parallel_requests = 5;
    std::size_t batch_size = 5;  ///< heights per value request; the builder refuses zero
    friend bool operator==(const ValueSyncConfig&, const ValueSyncConfig&) = default;
};

/// Heights whose inputs the core buffers, against the engine's default of 10.
inline constexpr std::uint64_t BFT_QUEUE_CAPACITY = 100;

struct EngineConfig {
    std::string moniker;
    cfg::ConsensusConfig consensus;
    ValueSyncConfig value_sync;
    friend bool operator==(const EngineConfig&, const EngineConfig&) = default;

    /// "bft.listen_addr {}: {}" or "bft peer {}: {}" (the first bad entry;
    /// later ones are not parsed).
    [[nodiscard]] static tessaril::Result<EngineConfig, Report> from_bft(const BftConfig& bft, std::string moniker);
};

/// "No valid transport protocol found in listen address: {}" when the
/// listen address names neither TCP nor QUIC.
[[nodiscard]] tessaril::Result<net::Config, Report> make_network_config(const cfg::ConsensusConfig& consensus,
                                                                        const ValueSyncConfig& value_sync);

}  // namespace tessaril_bft::node
