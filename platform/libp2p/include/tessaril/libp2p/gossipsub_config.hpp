#pragma once
// Gossipsub settings and their check. The defaults are those the gossip
// network runs with; the BFT network changes the mesh, opportunistic
// grafting, flood publishing, scoring and the size limit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tessaril/result.hpp"

namespace tessaril::libp2p::gossipsub {

/// How the size limit is measured.
enum class SizeMeasure : std::uint8_t {
    Frame,    ///< the encoded RPC frame (gossip network)
    Payload,  ///< a message's data (BFT network)
};

struct Config {
    std::size_t mesh_n = 6;               ///< D. Default 6.
    std::size_t mesh_n_low = 5;           ///< D_lo. Default 5.
    std::size_t mesh_n_high = 12;         ///< D_hi. Default 12.
    std::size_t mesh_outbound_min = 2;    ///< D_out. Default 2.
    std::size_t gossip_lazy = 6;          ///< IHAVE to at least this many peers. Default 6.
    double gossip_factor = 0.25;          ///< ... or this share of the eligible peers when more. Default 0.25.
    std::size_t history_length = 5;       ///< Heartbeats of message cache. Default 5.
    std::size_t history_gossip = 3;       ///< Of which advertised in IHAVE. Default 3.
    std::chrono::milliseconds heartbeat_initial_delay{5000};  ///< Default 5 s; the first heartbeat comes one interval later.
    std::chrono::milliseconds heartbeat_interval{1000};       ///< Default 1 s.
    std::chrono::seconds duplicate_cache_time{60};            ///< Default 60 s.
    std::chrono::seconds fanout_ttl{60};                      ///< Default 60 s.
    std::chrono::seconds prune_backoff{60};                   ///< Default 60 s.
    std::chrono::seconds unsubscribe_backoff{10};             ///< Default 10 s.
    std::size_t max_transmit_size = 10'485'760;  ///< Default 10 MiB, the gossip network's frame limit.
    SizeMeasure size_measure = SizeMeasure::Frame;
    bool flood_publish = false;                  ///< Default off.
    std::size_t opportunistic_graft_ticks = 0;   ///< Every this many heartbeats; 0 (default) never.
    std::size_t opportunistic_graft_peers = 0;   ///< Up to this many peers a time.
    bool validate_messages = false;  ///< Default off: valid messages are forwarded before the application decodes them.
    /// IDONTWANT is sent on 1.2 for messages of at least this many bytes.
    std::size_t idontwant_threshold = 1000;
};

struct ConfigError {
    enum class Kind : std::uint8_t {
        MeshOrder,      ///< "mesh degrees must satisfy D_out <= D_lo <= D <= D_hi (D_out {}, D_lo {}, D {}, D_hi {})"
        OutboundShare,  ///< "twice the outbound minimum {} exceeds the mesh degree {}"
        History,        ///< "history_gossip {} exceeds history_length {}"
        Heartbeat,      ///< "heartbeat interval must be positive"
    };
    Kind kind = Kind::MeshOrder;
    std::size_t a = 0, b = 0, c = 0, d = 0;

    [[nodiscard]] std::string message() const;
    friend bool operator==(const ConfigError&, const ConfigError&) = default;
};

/// Refuses settings the mesh cannot keep.
[[nodiscard]] Result<void, ConfigError> validate(const Config& config);

}  // namespace tessaril::libp2p::gossipsub
