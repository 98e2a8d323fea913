/*
 * Checks the gossipsub settings before a router is built from them and words the reason when they
 * are refused.
 */
#include "tessaril/libp2p/gossipsub_config.hpp"

#include <fmt/format.h>

namespace tessaril::libp2p::gossipsub {

std::string ConfigError::message() const {
    // The meaning of a to d depends on kind; validate fills them in the order printed here.
    switch (kind) {
        case Kind::MeshOrder:
            return fmt::format("mesh degrees must satisfy D_out <= D_lo <= D <= D_hi (D_out {}, D_lo {}, D {}, D_hi {})",
                               a, b, c, d);
        case Kind::OutboundShare: return fmt::format("twice the outbound minimum {} exceeds the mesh degree {}", a, b);
        case Kind::History: return fmt::format("history_gossip {} exceeds history_length {}", a, b);
        case Kind::Heartbeat: return "heartbeat interval must be positive";
    }
    return "unknown gossipsub configuration error";
}

Result<void, ConfigError> validate(const Config& c) {
    if (!(c.mesh_outbound_min <= c.mesh_n_low && c.mesh_n_low <= c.mesh_n && c.mesh_n <= c.mesh_n_high)) {
        return ConfigError{ConfigError::Kind::MeshOrder, c.mesh_outbound_min, c.mesh_n_low, c.mesh_n, c.mesh_n_high};
    }
    // With D 6, an outbound minimum of 3 passes and 4 is refused, as 8 exceeds 6.
    if (2 * c.mesh_outbound_min > c.mesh_n) {
        return ConfigError{ConfigError::Kind::OutboundShare, c.mesh_outbound_min, c.mesh_n, 0, 0};
    }
    if (c.history_gossip > c.history_length) {
        return ConfigError{ConfigError::Kind::History, c.history_gossip, c.history_length, 0, 0};
    }
    // Router::tick adds the interval to the present time, so zero would make a heartbeat due at
    // once, over and over.
    if (c.heartbeat_interval.count() <= 0) return ConfigError{ConfigError::Kind::Heartbeat, 0, 0, 0, 0};
    return {};
}

}  // namespace tessaril::libp2p::gossipsub
