#pragma once
// Recorders for what the swarm, identify and ping report, registered below
// the sub-prefix "libp2p" of a registry (bandwidth.hpp counts the bytes).
//
//   libp2p::Metrics recorder(net_registry);
//   recorder.record(swarm_event);                     // any SwarmEvent<E>
//   recorder.record(identify_event); recorder.record(ping_event);
//   recorder.record(gossipsub_event);                 // counts received messages
//
// Thread-safe; one per swarm.

#include <string>

#include "tessaril/libp2p/gossipsub.hpp"
#include "tessaril/libp2p/identify.hpp"
#include "tessaril/libp2p/ping.hpp"
#include "tessaril/libp2p/swarm.hpp"
#include "tessaril/metrics.hpp"

namespace tessaril::libp2p {

class Metrics {
public:
    explicit Metrics(metrics::Registry& registry);

    /// Records the swarm's own events; a behaviour event is not counted here.
    template <class E>
    void record(const SwarmEvent<E>& event) {
        std::visit(
            [&](const auto& e) {
                using T = std::decay_t<decltype(e)>;
                if constexpr (!std::is_same_v<T, E>) record_swarm(e);
            },
            event);
    }
    void record(const identify::Event& event);
    void record(const ping::Event& event);
    /// Counts the messages gossipsub delivers; its other events are not counted here.
    void record(const gossipsub::Event& event);

private:
    void record_swarm(const swarm_event::ConnectionEstablished& e);
    void record_swarm(const swarm_event::ConnectionClosed& e);
    void record_swarm(const swarm_event::IncomingConnection&) { m_incoming.inc(); }
    void record_swarm(const swarm_event::IncomingConnectionError& e);
    void record_swarm(const swarm_event::OutgoingConnectionError& e);
    void record_swarm(const swarm_event::NewListenAddr&) { m_new_listen_addr.inc(); }
    void record_swarm(const swarm_event::ExpiredListenAddr&) { m_expired_listen_addr.inc(); }
    void record_swarm(const swarm_event::ListenerClosed&) { m_listener_closed.inc(); }
    void record_swarm(const swarm_event::ListenerError&) { m_listener_error.inc(); }
    void record_swarm(const swarm_event::Dialing&) { m_dial_attempt.inc(); }
    void record_swarm(const swarm_event::NewExternalAddrCandidate&) { m_external_candidate.inc(); }
    void record_swarm(const swarm_event::ExternalAddrConfirmed&) { m_external_confirmed.inc(); }
    void record_swarm(const swarm_event::ExternalAddrExpired&) { m_external_expired.inc(); }
    void record_swarm(const swarm_event::NewExternalAddrOfPeer&) { m_external_of_peer.inc(); }

    metrics::CounterFamily m_established, m_closed, m_incoming_error, m_outgoing_error, m_ping_failure;
    metrics::HistogramFamily m_establishment_duration;
    metrics::Counter m_incoming, m_new_listen_addr, m_expired_listen_addr, m_listener_closed, m_listener_error,
        m_dial_attempt, m_external_candidate, m_external_confirmed, m_external_expired, m_external_of_peer,
        m_identify_received, m_identify_sent, m_identify_pushed, m_identify_error;
    metrics::Histogram m_ping_rtt;
    metrics::Counter m_gossipsub_messages;
};

}  // namespace tessaril::libp2p
