/*
 * Converts socket addresses between text and binary form. Parsing splits the host from the port,
 * gives each part to a strict reader that must consume all of it, and answers with the same
 * message whichever part fails. Printing goes the other way, putting an IPv6 host in brackets so
 * that the port's colon stays distinct. A helper also names the consensus modes.
 */
#include <arpa/inet.h>

#include <charconv>

#include "tessaril/node/config.hpp"

namespace tessaril_node::config {
namespace {

constexpr std::string_view SYNTAX_ERROR = "invalid socket address syntax";

// Four decimal octets, each 0..255 without a leading zero.
bool parse_ipv4(std::string_view text, std::uint8_t out[4]) {
    // Each round eats one octet from the front, so "1.2.3" fails in the fourth round, where no dot
    // is left.
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (text.empty() || text.front() != '.') return false;
            text.remove_prefix(1);
        }
        // Counting may reach 4, one past the legal length, so that "1234" is seen as too long.
        std::size_t n = 0;
        while (n < text.size() && n < 4 && text[n] >= '0' && text[n] <= '9') ++n;
        if (n == 0 || n > 3 || (n > 1 && text[0] == '0')) return false;
        unsigned value = 0;
        for (std::size_t k = 0; k < n; ++k) value = value * 10 + static_cast<unsigned>(text[k] - '0');
        if (value > 255) return false;
        out[i] = static_cast<std::uint8_t>(value);
        text.remove_prefix(n);
    }
    return text.empty();
}

bool parse_port(std::string_view text, std::uint16_t& port) {
    if (text.empty()) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    // The 16-bit target sets the limit: 65535 fits, while 65536 comes back as out of range.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string_view display_name(ConsensusMode mode) noexcept { return mode == ConsensusMode::Bft ? "Bft" : "Pos"; }

tessaril::Result<SocketAddr, std::string> SocketAddr::parse(std::string_view text) {
    SocketAddr addr;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::string(SYNTAX_ERROR);
        // inet_pton needs a terminated string, which a view does not promise. For "[::1]:80" close
        // is 4, giving three characters.
        const std::string host(text.substr(1, close - 1));
        if (host.find('%') != std::string::npos || ::inet_pton(AF_INET6, host.c_str(), addr.ip.data()) != 1)
            return std::string(SYNTAX_ERROR);
        addr.v6 = true;
        if (!parse_port(text.substr(close + 2), addr.port)) return std::string(SYNTAX_ERROR);
        return addr;
    }
    // Splitting at the last colon leaves "::1" as the host of "::1:8545", which the IPv4 reader
    // refuses.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || !parse_ipv4(text.substr(0, colon), addr.ip.data()) ||
        !parse_port(text.substr(colon + 1), addr.port))
        return std::string(SYNTAX_ERROR);
    return addr;
}

std::string SocketAddr::to_string() const {
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), buf, sizeof buf);
    std::string out;
    // The extra 8 covers two brackets, the colon and five port digits.
    out.reserve(sizeof buf + 8);
    if (v6) out.push_back('[');
    out.append(buf);
    if (v6) out.push_back(']');
    out.push_back(':');
    out.append(std::to_string(port));
    return out;
}

}  // namespace tessaril_node::config
