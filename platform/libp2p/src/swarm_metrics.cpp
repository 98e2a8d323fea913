/*
 * Turns swarm, identify, ping and gossipsub events into metrics. The constructor builds the
 * histogram buckets and registers each member under the libp2p prefix; after that the record
 * overloads only update those members. Labelled metrics get their series from get_or_create when
 * an event first needs one, and the helpers at the top supply label values from small fixed sets
 * of strings. Error texts and peer addresses stay out of the labels, which keeps the number of
 * series bounded.
 */
#include "tessaril/libp2p/swarm_metrics.hpp"

namespace tessaril::libp2p {

namespace {
std::string role(const ConnectedPoint& p) { return p.is_dialer() ? "dialer" : "listener"; }

// The switch has no default case, so a compiler that warns about unhandled enumerators can point
// out a newly added kind. Until it gets its own case, such a kind is counted as "other".
std::string_view dial_error_name(DialError::Kind k) {
    switch (k) {
    case DialError::Kind::LocalPeerId: return "local_peer_id";
    case DialError::Kind::NoAddresses: return "no_addresses";
    case DialError::Kind::DialPeerConditionFalse: return "condition_false";
    case DialError::Kind::Aborted: return "aborted";
    case DialError::Kind::WrongPeerId: return "wrong_peer_id";
    case DialError::Kind::Denied: return "denied";
    case DialError::Kind::Transport: return "transport";
    }
    return "other";
}

// Inbound counterpart of dial_error_name. Kinds that exist on both sides share the same text, so
// the two error metrics can be compared label by label.
std::string_view listen_error_name(ListenError::Kind k) {
    switch (k) {
    case ListenError::Kind::Aborted: return "aborted";
    case ListenError::Kind::WrongPeerId: return "wrong_peer_id";
    case ListenError::Kind::Denied: return "denied";
    case ListenError::Kind::Transport: return "transport";
    }
    return "other";
}
}  // namespace

// Establishment time is split by role, so its family takes a factory that builds a fresh histogram
// for each label set; ping has no labels and is one histogram. With start, factor and count as
// arguments, the ping bounds run 1 ms, 2 ms, 4 ms and so on up to 0.001 * 2^11 = 2.048 s, and the
// establishment bounds from 10 ms to about 22 s.
Metrics::Metrics(metrics::Registry& registry)
    : m_establishment_duration([] { return metrics::Histogram(metrics::exponential_buckets(0.01, 1.5, 20)); }),
      m_ping_rtt(metrics::exponential_buckets(0.001, 2.0, 12)) {
    auto& r = registry.sub_registry_with_prefix("libp2p");
    r.register_metric("swarm_connections_established", "Connections established, by role", m_established);
    r.register_metric("swarm_connections_establishment_duration",
                      "Seconds from the start of a connection to its establishment, by role",
                      m_establishment_duration);
    r.register_metric("swarm_connections_closed", "Connections closed, by role and whether with an error",
                      m_closed);
    r.register_metric("swarm_connections_incoming", "Inbound connections admitted as pending", m_incoming);
    r.register_metric("swarm_connections_incoming_error", "Inbound connections failed before establishment, by error",
                      m_incoming_error);
    r.register_metric("swarm_outgoing_connection_error", "Dials failed, by error", m_outgoing_error);
    r.register_metric("swarm_dial_attempt", "Dials started", m_dial_attempt);
    r.register_metric("swarm_new_listen_addr", "Listen addresses added", m_new_listen_addr);
    r.register_metric("swarm_expired_listen_addr", "Listen addresses removed", m_expired_listen_addr);
    r.register_metric("swarm_listener_closed", "Listeners closed", m_listener_closed);
    r.register_metric("swarm_listener_error", "Listener errors", m_listener_error);
    r.register_metric("swarm_external_addr_candidates", "External address candidates", m_external_candidate);
    r.register_metric("swarm_external_addr_confirmed", "External addresses confirmed", m_external_confirmed);
    r.register_metric("swarm_external_addr_expired", "External addresses expired", m_external_expired);
    r.register_metric("swarm_external_addr_of_peer", "External addresses learned of peers", m_external_of_peer);
    r.register_metric("identify_received", "Identify messages received", m_identify_received);
    r.register_metric("identify_sent", "Identify messages sent", m_identify_sent);
    r.register_metric("identify_pushed", "Identify pushes received", m_identify_pushed);
    r.register_metric("identify_errors", "Identify exchanges failed", m_identify_error);
    r.register_metric("ping_rtt_seconds", "Ping round trips in seconds", m_ping_rtt);
    r.register_metric("ping_failure", "Ping failures, by reason", m_ping_failure);
    r.register_metric("gossipsub_messages", "Gossipsub messages received", m_gossipsub_messages);
}

// The counter and the histogram use the same role label, so they grow in step for each role. The
// duration is converted to fractional seconds, so 250 ms is observed as 0.25.
void Metrics::record_swarm(const swarm_event::ConnectionEstablished& e) {
    m_established.get_or_create({{"role", role(e.endpoint)}}).inc();
    m_establishment_duration.get_or_create({{"role", role(e.endpoint)}})
        .observe(std::chrono::duration<double>(e.established_in).count());
}

void Metrics::record_swarm(const swarm_event::ConnectionClosed& e) {
    // Only the presence of a cause becomes a label; which error it was is not recorded.
    m_closed.get_or_create({{"role", role(e.endpoint)}, {"cause", e.cause ? "error" : "none"}}).inc();
}

void Metrics::record_swarm(const swarm_event::IncomingConnectionError& e) {
    m_incoming_error.get_or_create({{"error", std::string(listen_error_name(e.error.kind))}}).inc();
}

void Metrics::record_swarm(const swarm_event::OutgoingConnectionError& e) {
    m_outgoing_error.get_or_create({{"error", std::string(dial_error_name(e.error.kind))}}).inc();
}

void Metrics::record(const identify::Event& event) {
    // Depends on the order of alternatives in identify::Event: 0 received, 1 sent, 2 pushed.
    // Reordering them would still compile but count into the wrong metrics, and an alternative
    // added at the end would count as an error.
    switch (event.index()) {
    case 0: m_identify_received.inc(); break;
    case 1: m_identify_sent.inc(); break;
    case 2: m_identify_pushed.inc(); break;
    default: m_identify_error.inc(); break;
    }
}

void Metrics::record(const ping::Event& event) {
    if (event.result) {
        m_ping_rtt.observe(std::chrono::duration<double>(event.result.value()).count());
        return;
    }
    // Indexed by the numeric value of the failure kind, so the strings must stay in enumerator
    // order and a new kind needs an entry here.
    static constexpr std::string_view REASONS[] = {"timeout", "unsupported", "other"};
    m_ping_failure.get_or_create({{"reason", std::string(REASONS[static_cast<int>(event.result.error().kind)])}}).inc();
}

void Metrics::record(const gossipsub::Event& event) {
    // Other gossipsub events pass without being counted.
    if (std::holds_alternative<gossipsub::event::Message>(event)) m_gossipsub_messages.inc();
}

}  // namespace tessaril::libp2p
