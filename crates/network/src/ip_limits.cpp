/*
 * Caps how many connections one remote IP address may hold. A pending inbound connection is
 * counted before it is established, under its id in m_connections and under its address in
 * m_counts. Close and failure events carry the id, which leads back to the address whose count
 * must drop. Both maps have to change together, and an address stays in m_counts only while its
 * count is above zero.
 */
#include "tessaril/network/ip_limits.hpp"

#include "tessaril/log.hpp"

namespace qor_rarodadezuva_network::ip_limits {

namespace lp = tessaril::libp2p;
using tessaril::log::kv;

namespace {
constexpr const char* TARGET = "qor_rarodadezuva_network::ip_limits";
}

std::string IpAddr::to_string() const {
    // The multiaddress component writes both forms as usual ("/ip4/..").
    std::string text;
    if (v6) {
        text = lp::Component::ip6(bytes).to_string();
    } else {
        text = lp::Component::ip4({bytes[0], bytes[1], bytes[2], bytes[3]}).to_string();
    }
    // Both prefixes are five characters long, so one cut serves either family.
    return text.substr(5);  // without "/ip4/" or "/ip6/"
}

std::optional<IpAddr> first_ip(const Multiaddr& addr) {
    for (const auto& c : addr.components()) {
        if (auto a4 = c.ip4_address()) {
            IpAddr ip;
            // The four octets go to the front of the array, where to_string() reads them back.
            std::copy(a4->begin(), a4->end(), ip.bytes.begin());
            return ip;
        }
        if (auto a6 = c.ip6_address()) return IpAddr{true, *a6};
    }
    return std::nullopt;
}

std::string IpLimitExceeded::message() const {
    return "per-IP connection limit exceeded for " + ip.to_string() + ": " + std::to_string(count) + " connections";
}
std::string IpLimitExceeded::debug() const {
    return "IpLimitExceeded { ip: " + ip.to_string() + ", count: " + std::to_string(count) + " }";
}

std::size_t IpAddrHash::operator()(const IpAddr& ip) const noexcept {
    // The family sets the starting value, so an IPv4 and an IPv6 address with equal bytes don't
    // begin from the same state.
    std::size_t h = ip.v6 ? 0x9e3779b97f4a7c15ULL : 0;
    for (auto b : ip.bytes) h = (h ^ b) * 0x100000001b3ULL;
    return h;
}

// Decides and reserves in one step: an empty result for an IP address means the connection has
// already been counted.
std::optional<IpLimitExceeded> Behaviour::check(ConnectionId id, const Multiaddr& remote) {
    const auto ip = first_ip(remote);
    if (!ip) return std::nullopt;  // a name-based address: neither refused nor counted
    const auto n = count(*ip);
    // With m_max at 2, the counts 0 and 1 pass and the third connection is refused. A refusal
    // leaves both maps untouched.
    if (n >= m_max) {
        TESSARIL_DEBUG(TARGET, "Rejecting inbound connection: per-IP limit exceeded", kv("ip", ip->to_string()),
                       kv("count", n), kv("max", m_max));
        return IpLimitExceeded{*ip, n};
    }
    m_connections.emplace(id, *ip);
    ++m_counts[*ip];
    return std::nullopt;
}

tessaril::Result<void, lp::ConnectionDenied> Behaviour::handle_pending_inbound_connection(ConnectionId id,
                                                                                         const Multiaddr&,
                                                                                         const Multiaddr& remote) {
    if (auto denied = check(id, remote)) return lp::ConnectionDenied{denied->message()};
    return {};
}

std::size_t Behaviour::count(const IpAddr& ip) const {
    auto it = m_counts.find(ip);
    return it == m_counts.end() ? 0 : it->second;
}

// An id that was refused or never counted isn't found and changes nothing, and a second release of
// the same id doesn't lower the count twice.
void Behaviour::release(ConnectionId id) {
    auto it = m_connections.find(id);
    if (it == m_connections.end()) return;
    const auto ip = it->second;
    m_connections.erase(it);
    auto c = m_counts.find(ip);
    if (c == m_counts.end()) return;
    // The last connection removes the entry, so m_counts doesn't grow with addresses that have
    // gone.
    if (c->second > 1) --c->second;
    else m_counts.erase(c);
}

void Behaviour::on_swarm_event(const lp::FromSwarm& event) {
    // Counting starts while a connection is pending, so one that fails before it is established
    // has to give its place back too.
    if (auto* closed = std::get_if<lp::from_swarm::ConnectionClosed>(&event)) release(closed->connection_id);
    else if (auto* failed = std::get_if<lp::from_swarm::ListenFailure>(&event)) release(failed->connection_id);
}

}  // namespace qor_rarodadezuva_network::ip_limits
