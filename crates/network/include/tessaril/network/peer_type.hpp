#pragma once
// What kind of peer a peer is, and the score that kind earns.

#include <cstdint>
#include <string>
#include <string_view>

namespace qor_rarodadezuva_network {

struct PeerType {
    bool is_persistent = false;
    bool is_validator = false;

    /// "validator", else "persistent_peer", else "full_node".
    [[nodiscard]] std::string_view as_str() const noexcept {
        if (is_validator) return "validator";
        if (is_persistent) return "persistent_peer";
        return "full_node";
    }
    /// "PeerType { is_persistent: true, is_validator: false }"
    [[nodiscard]] std::string debug() const;
    /// Equal when the labels are: a validator is a validator, persistent or not.
    friend bool operator==(const PeerType& a, const PeerType& b) noexcept { return a.as_str() == b.as_str(); }
};

/// The peer score rule: 200 for a validator, else 100 for a persistent peer, else 4.
[[nodiscard]] constexpr double peer_score(PeerType type) noexcept {
    return type.is_validator ? 200.0 : type.is_persistent ? 100.0 : 4.0;
}

/// A score shown as an integer: rounded toward zero, saturated to the
/// 64-bit signed range, NaN giving 0.
[[nodiscard]] std::int64_t score_to_i64(double score) noexcept;

}  // namespace qor_rarodadezuva_network
