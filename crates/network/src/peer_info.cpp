#include "tessaril/network/peer_info.hpp"

#include <fmt/format.h>

namespace qor_rarodadezuva_network {

namespace {
std::string list(const std::set<std::string>& names) {
    std::string out = "[";
    bool first = true;
    for (const auto& n : names) {  // a std::set walks in byte order
        if (!first) out += ',';
        first = false;
        out += n;
    }
    return out + "]";
}
}  // namespace

// Keeps a moniker with a line break from starting a row of its own. Backslashes pass unchanged, so
// the output is for reading, not for parsing back.
std::string escape_control(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the "below 0x20"
        // test without this cast.
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // U+0080..U+009F, the second block of control characters.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string PeerInfo::format_with_peer_id(const tessaril::libp2p::PeerId& peer) const {
    const char* dir = !direction ? "??" : *direction == PeerDirection::Outbound ? "outbound" : "inbound";
    return fmt::format("{}, {}, {}, {}, {}, {}, {}, {}, {}", address.to_string(), escape_control(moniker),
                       peer_type.as_str(), peer.to_base58(), consensus_address.value_or("none"), list(mesh_topics),
                       dir, score_to_i64(score), is_explicit ? "explicit" : "-");
}

std::string LocalNodeInfo::to_string() const {
    return fmt::format("{}, {}, {}, {}, {}, {}, {}, me", listen_addr.to_string(), escape_control(moniker),
                       is_validator ? "validator" : "full_node", peer_id.to_base58(),
                       consensus_address.value_or("none"), list(subscribed_topics),
                       persistent_peers_only ? "persistent_only" : "open");
}

}  // namespace qor_rarodadezuva_network

// Equal values must hash alike, so equality must not ignore the address, the key or the voting
// power.
std::size_t std::hash<qor_rarodadezuva_network::ValidatorInfo>::operator()(
    const qor_rarodadezuva_network::ValidatorInfo& v) const noexcept {
    std::size_t h = std::hash<std::string>{}(v.address);
    for (auto b : v.public_key) h = h * 131 + b;
    return h ^ (std::hash<std::uint64_t>{}(v.voting_power) << 1);
}
