#pragma once
// The composed behaviour of the consensus network's swarm: which members
// exist, with which settings, in which order, and the gossipsub message id.
//
// Members, in dispatch order: connection limits, per-IP limit, identify,
// ping, gossipsub, broadcast, value sync, discovery, validator proof.
// `new_with_metrics` checks and builds them in the construction order and
// stops at the first failure. Gossipsub and broadcast are returned as
// their settings (with their metrics sub-registries made); `assemble`
// builds the stack's gossipsub and broadcast behaviours from them and
// composes `Behaviour`, the swarm's one behaviour. `make` does both.
// Discovery is present only with its switch on, which no configuration
// key of this system sets.
//
//   auto b = behaviour::make(config, keypair, moniker, registry, rt);  // or an Error
//   lp::Swarm<behaviour::Behaviour> swarm(rt, keypair, std::move(*b));
//   auto members = behaviour::pubsub_members(swarm.behaviour());     // for pubsub::publish

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tessaril/bytes.hpp"
#include "tessaril/discovery/behaviour.hpp"
#include "tessaril/libp2p/broadcast.hpp"
#include "tessaril/libp2p/broadcast_behaviour.hpp"
#include "tessaril/libp2p/compose.hpp"
#include "tessaril/libp2p/gossipsub.hpp"
#include "tessaril/libp2p/gossipsub_config.hpp"
#include "tessaril/libp2p/gossipsub_score.hpp"
#include "tessaril/libp2p/identify.hpp"
#include "tessaril/libp2p/keys.hpp"
#include "tessaril/libp2p/limits.hpp"
#include "tessaril/libp2p/peer_id.hpp"
#include "tessaril/libp2p/ping.hpp"
#include "tessaril/metrics.hpp"
#include "tessaril/network/config.hpp"
#include "tessaril/network/ip_limits.hpp"
#include "tessaril/network/pubsub.hpp"
#include "tessaril/network/validator_proof/behaviour.hpp"
#include "tessaril/sync/behaviour.hpp"

namespace qor_rarodadezuva_network::behaviour {

namespace gs = tessaril::libp2p::gossipsub;

/// What the message id is computed from.
struct GossipMessage {
    std::optional<tessaril::libp2p::PeerId> source;
    tessaril::ByteView data;
    std::optional<std::uint64_t> sequence_number;
    std::string_view topic;  ///< the topic hash's bytes
};

/// SeaHash over, each integer as 8 bytes little-endian: the source (0, or 1
/// then the multihash code, the digest length and the digest bytes), the
/// data's length and bytes, the sequence number (0, or 1 then the number),
/// the topic bytes and 0xFF. The result is written big-endian.
[[nodiscard]] std::array<std::uint8_t, 8> message_id(const GossipMessage& message) noexcept;

/// The gossipsub settings built from the configuration.
[[nodiscard]] gs::Config gossipsub_config(const Config& config);
/// The fixed peer-score parameters and thresholds used with scoring on.
[[nodiscard]] gs::ScoreParams score_params();
[[nodiscard]] gs::ScoreThresholds score_thresholds();
[[nodiscard]] tessaril::libp2p::connection_limits::ConnectionLimits connection_limits(const Config& config);
[[nodiscard]] tessaril::libp2p::ping::Config ping_config();
[[nodiscard]] tessaril::libp2p::identify::Config identify_config(const Config& config, std::string_view moniker);
[[nodiscard]] qor_rarodadezuva_sync::Config sync_config(const Config& config);

struct Error {
    enum class Kind : std::uint8_t {
        InvalidProtocol,  ///< "invalid protocol: string does not start with a forward slash"
        GossipSubConfig,  ///< the gossipsub layer's refusal
        ChannelName,      ///< a channel name a broadcast topic cannot hold
        Discovery,        ///< discovery's refusal
    };
    Kind kind = Kind::InvalidProtocol;
    std::string detail;
    [[nodiscard]] std::string message() const;
    friend bool operator==(const Error&, const Error&) = default;
};

/// The settings of the gossipsub member, with scoring when switched on.
struct GossipSubSettings {
    gs::Config config;
    std::optional<std::pair<gs::ScoreParams, gs::ScoreThresholds>> scoring;
    tessaril::libp2p::Keypair keypair;  ///< signs every published message
    /// The network's registry, holding the "gossipsub" sub-registry made for
    /// the member; gossipsub registers its metrics in that sub-registry.
    tessaril::metrics::Registry* registry = nullptr;
};

struct BroadcastSettings {
    tessaril::libp2p::broadcast::Config config;
    /// The network's registry, holding the "broadcast" sub-registry made for
    /// the member; broadcast registers its metrics in that sub-registry.
    tessaril::metrics::Registry* registry = nullptr;
};

/// The members as built; an absent optional is an absent member.
struct Members {
    tessaril::libp2p::connection_limits::Behaviour connection_limits;
    ip_limits::Behaviour ip_limits;
    tessaril::libp2p::identify::Behaviour identify;
    tessaril::libp2p::ping::Behaviour ping;
    std::optional<GossipSubSettings> gossipsub;
    std::optional<BroadcastSettings> broadcast;
    std::optional<qor_rarodadezuva_sync::Behaviour> sync;
    std::optional<qor_rarodadezuva_discovery::Behaviour> discovery;
    std::optional<validator_proof::Behaviour> validator_proof;
};

/// Builds the members in construction order: identify (its protocol name
/// checked first), gossipsub, broadcast, value sync, discovery, validator
/// proof, connection limits, ping, per-IP limit. `registry` is the
/// network's sub-registry; "gossipsub" and "broadcast" are made inside it.
[[nodiscard]] tessaril::Result<Members, Error> new_with_metrics(const Config& config,
                                                                const tessaril::libp2p::Keypair& keypair,
                                                                std::string_view moniker,
                                                                tessaril::metrics::Registry& registry,
                                                                tessaril::runtime::Handle rt);

/// The composed behaviour over the pub/sub behaviour types G (gossipsub)
/// and B (broadcast), members in dispatch order. The discovery member is
/// absent unless discovery is switched on.
template <class G, class B>
using Composed = tessaril::libp2p::Composed<tessaril::libp2p::connection_limits::Behaviour, ip_limits::Behaviour,
                                            tessaril::libp2p::identify::Behaviour, tessaril::libp2p::ping::Behaviour,
                                            G, B, qor_rarodadezuva_sync::Behaviour, qor_rarodadezuva_discovery::Behaviour,
                                            validator_proof::Behaviour>;

/// Member positions in Composed, for `get<I>()` and the out-event's index.
enum Member : std::size_t {
    CONNECTION_LIMITS = 0,
    IP_LIMITS = 1,
    IDENTIFY = 2,
    PING = 3,
    GOSSIPSUB = 4,
    BROADCAST = 5,
    SYNC = 6,
    DISCOVERY = 7,
    VALIDATOR_PROOF = 8,
};

/// Assembles the members with the pub/sub behaviours built from
/// `Members::gossipsub` and `Members::broadcast` (absent where those are).
template <class G, class B>
[[nodiscard]] Composed<G, B> compose(Members members, std::optional<G> gossipsub, std::optional<B> broadcast) {
    return Composed<G, B>(std::move(members.connection_limits), std::move(members.ip_limits),
                          std::move(members.identify), std::move(members.ping), std::move(gossipsub),
                          std::move(broadcast), std::move(members.sync), std::move(members.discovery),
                          std::move(members.validator_proof));
}

/// A behaviour that hands every swarm callback to the stack's behaviour
/// it holds, unchanged.
template <class Inner, class E>
class Forwarding : public tessaril::libp2p::NetworkBehaviour<E> {
public:
    [[nodiscard]] Inner& inner() noexcept { return m_inner; }
    [[nodiscard]] const Inner& inner() const noexcept { return m_inner; }

    tessaril::Result<void, tessaril::libp2p::ConnectionDenied> handle_pending_inbound_connection(
        tessaril::libp2p::ConnectionId id, const tessaril::libp2p::Multiaddr& local,
        const tessaril::libp2p::Multiaddr& remote) override {
        return m_inner.handle_pending_inbound_connection(id, local, remote);
    }
    tessaril::Result<std::unique_ptr<tessaril::libp2p::ConnectionHandler>, tessaril::libp2p::ConnectionDenied>
    handle_established_inbound_connection(tessaril::libp2p::ConnectionId id, const tessaril::libp2p::PeerId& peer,
                                          const tessaril::libp2p::Multiaddr& local,
                                          const tessaril::libp2p::Multiaddr& remote) override {
        return m_inner.handle_established_inbound_connection(id, peer, local, remote);
    }
    tessaril::Result<std::vector<tessaril::libp2p::Multiaddr>, tessaril::libp2p::ConnectionDenied>
    handle_pending_outbound_connection(tessaril::libp2p::ConnectionId id,
                                       const std::optional<tessaril::libp2p::PeerId>& peer,
                                       const std::vector<tessaril::libp2p::Multiaddr>& addresses) override {
        return m_inner.handle_pending_outbound_connection(id, peer, addresses);
    }
    tessaril::Result<std::unique_ptr<tessaril::libp2p::ConnectionHandler>, tessaril::libp2p::ConnectionDenied>
    handle_established_outbound_connection(tessaril::libp2p::ConnectionId id, const tessaril::libp2p::PeerId& peer,
                                           const tessaril::libp2p::Multiaddr& address) override {
        return m_inner.handle_established_outbound_connection(id, peer, address);
    }
    void on_swarm_event(const tessaril::libp2p::FromSwarm& event) override { m_inner.on_swarm_event(event); }
    void on_connection_handler_event(const tessaril::libp2p::PeerId& peer, tessaril::libp2p::ConnectionId id,
                                     std::any event) override {
        m_inner.on_connection_handler_event(peer, id, std::move(event));
    }
    std::optional<tessaril::libp2p::ToSwarm<E>> poll(tessaril::libp2p::PollContext& cx) override {
        return m_inner.poll(cx);
    }

protected:
    explicit Forwarding(Inner inner) : m_inner(std::move(inner)) {}
    Inner m_inner;
};

/// The gossipsub member: the stack's gossipsub behaviour on the swarm, and
/// what the network task uses of it through `GossipSubMember`.
class GossipSub final : public Forwarding<gs::Behaviour, gs::Event>, public GossipSubMember {
public:
    /// Gossipsub from its settings, with `message_id` as its id function.
    [[nodiscard]] static tessaril::Result<GossipSub, Error> make(GossipSubSettings settings);

    void subscribe(const TopicHash& topic) override;
    Result<void, std::string> publish(const TopicHash& topic, tessaril::Bytes data) override;
    bool set_application_score(const tessaril::libp2p::PeerId& peer, double score) override;
    void add_explicit_peer(const tessaril::libp2p::PeerId& peer) override;
    void remove_explicit_peer(const tessaril::libp2p::PeerId& peer) override;
    [[nodiscard]] std::vector<tessaril::libp2p::PeerId> mesh_peers(const TopicHash& topic) const override;
    [[nodiscard]] std::optional<double> peer_score(const tessaril::libp2p::PeerId& peer) const override;

private:
    explicit GossipSub(gs::Behaviour inner) : Forwarding(std::move(inner)) {}
};

/// The broadcast member: the stack's one-to-all broadcast behaviour on the
/// swarm, and what the network task uses of it through `BroadcastMember`.
class Broadcast final : public Forwarding<tessaril::libp2p::broadcast::Behaviour, tessaril::libp2p::broadcast::Event>,
                        public BroadcastMember {
public:
    explicit Broadcast(const BroadcastSettings& settings);

    void subscribe(const BroadcastTopic& topic) override;
    /// A payload over the maximum message size is dropped (and logged) by
    /// the broadcast layer: the broadcast path reports no failure.
    void broadcast(const BroadcastTopic& topic, tessaril::proto::SharedBytes payload) override;
};

/// The consensus network's behaviour, as the swarm holds it.
using Behaviour = Composed<GossipSub, Broadcast>;

/// Builds the pub/sub members from their settings and composes them with
/// the other members.
[[nodiscard]] tessaril::Result<Behaviour, Error> assemble(Members members);

/// `new_with_metrics`, then `assemble`.
[[nodiscard]] tessaril::Result<Behaviour, Error> make(const Config& config, const tessaril::libp2p::Keypair& keypair,
                                                     std::string_view moniker, tessaril::metrics::Registry& registry,
                                                     tessaril::runtime::Handle rt);

/// The behaviour's pub/sub members, for `pubsub::subscribe`, `pubsub::publish`
/// and the score and explicit-peer operations; valid while it lives.
[[nodiscard]] inline PubSubMembers pubsub_members(Behaviour& behaviour) noexcept {
    return {behaviour.get<GOSSIPSUB>(), behaviour.get<BROADCAST>()};
}

}  // namespace qor_rarodadezuva_network::behaviour
