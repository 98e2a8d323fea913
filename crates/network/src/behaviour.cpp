/*
 * Turns the network configuration into the set of libp2p protocols the node runs. make calls
 * new_with_metrics, which checks names and settings and collects them in a Members value, and then
 * assemble, which builds the pub/sub behaviours from it and composes the whole. A protocol that is
 * switched off stays an empty optional, and the first failed check ends the build with an Error.
 * The pub/sub settings hold the metrics registry by pointer, so it has to live at least until
 * assemble has used them.
 */
#include "tessaril/network/behaviour.hpp"

#include "tessaril/hashes/seahash.hpp"
#include "tessaril/log.hpp"

namespace qor_rarodadezuva_network::behaviour {

namespace lp = tessaril::libp2p;

namespace {
constexpr const char* TARGET = "qor_rarodadezuva_network::behaviour";

// Multiplies in 64 bits so that a large count is capped instead of wrapping: 20 gives 80, while
// 1073741824 gives 4294967296, one more than 32 bits hold, and comes back as 4294967295.
std::uint32_t times_four(std::size_t n) {
    const auto v = static_cast<std::uint64_t>(n) * 4;
    return v > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(v);
}
}  // namespace

// Hashes source, data, sequence number and topic into the id by which gossipsub tells duplicates
// apart. Nodes exchange these ids, so field order, presence tags and length prefixes have to agree
// between them; changing one gives the same message a different id.
std::array<std::uint8_t, 8> message_id(const GossipMessage& message) noexcept {
    tessaril::hashes::SeaHasher h;
    if (message.source) {
        const auto& mh = message.source->multihash();
        // The 1 or 0 ahead of an optional field makes a present and a missing value feed the
        // hasher different input.
        h.update_u64(1);
        h.update_u64(mh.code);
        h.update_u64(mh.size);
        h.update(mh.digest_bytes());
    } else {
        h.update_u64(0);
    }
    // The length goes in before the bytes, which fixes where the data ends and the next field
    // starts.
    h.update_u64(message.data.size());
    h.update(message.data);
    if (message.sequence_number) {
        h.update_u64(1);
        h.update_u64(*message.sequence_number);
    } else {
        h.update_u64(0);
    }
    h.update(tessaril::ByteView(reinterpret_cast<const std::uint8_t*>(message.topic.data()), message.topic.size()));
    const std::uint8_t end = 0xff;
    h.update(tessaril::ByteView(&end, 1));
    const auto v = h.finish();
    std::array<std::uint8_t, 8> out{};
    // Most significant byte first: a hash of 0x0102030405060708 puts 0x01 in out[0] (shift 56) and
    // 0x08 in out[7] (shift 0).
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
    return out;
}

// Mesh sizes, message size and flood publishing come from the configuration, the rest is fixed
// here. Nothing is checked in this function; new_with_metrics passes the result to gs::validate.
gs::Config gossipsub_config(const Config& config) {
    gs::Config c;
    c.mesh_n = config.gossipsub.mesh_n;
    c.mesh_n_low = config.gossipsub.mesh_n_low;
    c.mesh_n_high = config.gossipsub.mesh_n_high;
    c.mesh_outbound_min = config.gossipsub.mesh_outbound_min;
    c.max_transmit_size = config.pubsub_max_message_size;
    c.size_measure = gs::SizeMeasure::Payload;
    c.flood_publish = config.gossipsub.enable_flood_publish;
    c.heartbeat_interval = std::chrono::milliseconds(1000);
    // Counted in heartbeats: at one per second a message stays available for about 5 seconds and
    // is advertised during the first 3 of them.
    c.history_length = 5;
    c.history_gossip = 3;
    c.opportunistic_graft_ticks = 3;
    c.opportunistic_graft_peers = 2;
    return c;
}

gs::ScoreParams score_params() {
    gs::ScoreParams p;
    p.topic_score_cap = 3600.0;
    // The value given to set_application_score is multiplied by this weight, so an application
    // score of 1 adds 100 to the peer's total.
    p.app_specific_weight = 100.0;
    // Gossipsub squares the surplus over the threshold: 12 peers on one IP address are 2 over,
    // which costs each of them 2 * 2 * 5 = 20 points.
    p.ip_colocation_weight = -5.0;
    p.ip_colocation_threshold = 10.0;
    p.behaviour_penalty_weight = -10.0;
    p.behaviour_penalty_threshold = 0.0;
    // The counter shrinks to a fifth once per decay_interval and becomes 0 when it falls below
    // decay_to_zero: a penalty of 1 is 0.2 after one second and 0 after two, as 0.04 is under 0.1.
    p.behaviour_penalty_decay = 0.2;
    p.slow_peer_weight = -0.2;
    p.slow_peer_threshold = 0.0;
    p.slow_peer_decay = 0.2;
    p.decay_interval = std::chrono::milliseconds(1000);
    p.decay_to_zero = 0.1;
    p.retain_score = std::chrono::seconds(3600);
    return p;
}

gs::ScoreThresholds score_thresholds() { return {-500.0, -1000.0, -2000.0, 10.0, 100000.0}; }

// Leaves headroom above the peer and per-peer counts that discovery_ops checks itself. With 20
// inbound peers configured, the first and third limits are 80; the outbound figure fills the
// second and fourth.
lp::connection_limits::ConnectionLimits connection_limits(const Config& config) {
    const auto in = times_four(config.discovery.num_inbound_peers);
    const auto out = times_four(config.discovery.num_outbound_peers);
    return {in, out, in, out, times_four(config.discovery.max_connections_per_peer)};
}

lp::ping::Config ping_config() { return {std::chrono::seconds(5), std::chrono::seconds(20)}; }

lp::identify::Config identify_config(const Config& config, std::string_view moniker) {
    lp::identify::Config c;
    c.protocol_version = config.protocol_names.consensus;
    c.agent_version = "moniker=" + std::string(moniker);
    // Adds this node's signed peer record to what it sends; handle_new_peer stores the one
    // received from the other side.
    c.include_signed_record = true;
    return c;
}

// new_with_metrics calls this only when config.sync_enabled holds, which fits the fixed enabled
// flag. Requests are capped at 1024 * 1024 = 1048576 bytes, while the cap on responses is
// configurable.
qor_rarodadezuva_sync::Config sync_config(const Config& config) {
    qor_rarodadezuva_sync::Config c;
    c.request_timeout = std::chrono::seconds(10);
    c.inactive_threshold = std::nullopt;
    c.max_request_size = 1024 * 1024;
    c.max_response_size = config.sync_max_response_size;
    c.parallel_requests = 5;
    c.batch_size = 5;
    c.enabled = true;
    return c;
}

std::string Error::message() const {
    // This kind has a fixed text and ignores detail, so the places that return it leave detail
    // empty.
    if (kind == Kind::InvalidProtocol) return "invalid protocol: string does not start with a forward slash";
    return detail;
}

tessaril::Result<Members, Error> new_with_metrics(const Config& config, const lp::Keypair& keypair,
                                                  std::string_view moniker, tessaril::metrics::Registry& registry,
                                                  tessaril::runtime::Handle rt) {
    // Only the check matters here and the parsed value is dropped; identify_config uses the
    // configured name itself as the protocol version.
    if (!lp::StreamProtocol::try_from(config.protocol_names.consensus)) return Error{Error::Kind::InvalidProtocol, {}};
    lp::identify::Behaviour identify(keypair, identify_config(config, moniker));

    std::optional<GossipSubSettings> gossipsub;
    if (config.consensus_enabled && config.pubsub_protocol == PubSubProtocol::GossipSub) {
        auto c = gossipsub_config(config);
        if (auto v = gs::validate(c); !v) return Error{Error::Kind::GossipSubConfig, v.error().message()};
        std::optional<std::pair<gs::ScoreParams, gs::ScoreThresholds>> scoring;
        if (config.gossipsub.enable_peer_scoring) {
            TESSARIL_INFO(TARGET, "Enabling peer scoring for GossipSub");
            scoring.emplace(score_params(), score_thresholds());
        } else {
            TESSARIL_INFO(TARGET, "Peer scoring is disabled for GossipSub");
        }
        (void)registry.sub_registry_with_prefix("gossipsub");
        gossipsub.emplace(GossipSubSettings{c, std::move(scoring), keypair, &registry});
    }

    std::optional<BroadcastSettings> broadcast;
    // Sync needs broadcast whatever carries consensus: with GossipSub chosen and sync enabled,
    // both pub/sub members are set up.
    if ((config.consensus_enabled && config.pubsub_protocol == PubSubProtocol::Broadcast) || config.sync_enabled) {
        // A broadcast header holds a topic of 63 bytes at most; a longer
        // channel name would fail on every subscription and publication.
        for (auto ch : {Channel::Consensus, Channel::Liveness, Channel::ProposalParts, Channel::Sync}) {
            // All four names are checked, even when sync alone brings broadcast in.
            if (auto t = channel::broadcast_topic(ch, config.channel_names); !t)
                return Error{Error::Kind::ChannelName, "channel " + std::string(to_string(ch)) + ": " + t.error().message()};
        }
        (void)registry.sub_registry_with_prefix("broadcast");
        broadcast.emplace(BroadcastSettings{{config.pubsub_max_message_size}, &registry});
    }

    std::optional<qor_rarodadezuva_sync::Behaviour> sync;
    if (config.sync_enabled) {
        auto b = qor_rarodadezuva_sync::Behaviour::make(sync_config(config), config.protocol_names.sync);
        if (!b) return Error{Error::Kind::InvalidProtocol, {}};
        sync.emplace(std::move(*b));
    }

    std::optional<qor_rarodadezuva_discovery::Behaviour> discovery;
    if (config.discovery.enabled) {
        auto d = qor_rarodadezuva_discovery::Behaviour::new_with_protocols(
            keypair, config.discovery, config.protocol_names.discovery_kad, config.protocol_names.discovery_reqres);
        if (!d) return Error{Error::Kind::InvalidProtocol, {}};
        discovery.emplace(std::move(*d));
    }

    std::optional<validator_proof::Behaviour> proof;
    if (config.consensus_enabled) {
        auto p = lp::StreamProtocol::try_from(config.protocol_names.validator_proof);
        if (!p) return Error{Error::Kind::InvalidProtocol, {}};
        proof.emplace(std::move(*p), rt);
    }

    return Members{lp::connection_limits::Behaviour(connection_limits(config)),
                   ip_limits::Behaviour(config.discovery.max_connections_per_ip),
                   std::move(identify),
                   lp::ping::Behaviour(ping_config()),
                   std::move(gossipsub),
                   std::move(broadcast),
                   std::move(sync),
                   std::move(discovery),
                   std::move(proof)};
}

// ---------------------------------------------------------------- the pub/sub members

tessaril::Result<GossipSub, Error> GossipSub::make(GossipSubSettings settings) {
    gs::Options o;
    o.config = settings.config;
    if (settings.scoring) o.scoring = gs::Scoring{settings.scoring->first, settings.scoring->second};
    // Adapts the library's message type to GossipMessage so that ids come from message_id, then
    // copies the 8 bytes into a MessageId.
    o.message_id = [](const gs::GossipMessage& m) {
        const auto id = message_id(GossipMessage{m.source, m.data, m.sequence_number, m.topic});
        return gs::MessageId(id.begin(), id.end());
    };
    o.registry = settings.registry;
    auto b = gs::Behaviour::make(std::move(settings.keypair), std::move(o));
    if (!b) return Error{Error::Kind::GossipSubConfig, b.error().message()};
    return GossipSub(std::move(*b));
}

void GossipSub::subscribe(const TopicHash& topic) { (void)m_inner.subscribe(topic); }

Result<void, std::string> GossipSub::publish(const TopicHash& topic, tessaril::Bytes data) {
    auto r = m_inner.publish(topic, std::move(data));
    if (!r) return r.error().message();
    return {};
}

bool GossipSub::set_application_score(const lp::PeerId& peer, double score) {
    return m_inner.set_application_score(peer, score);
}
void GossipSub::add_explicit_peer(const lp::PeerId& peer) { m_inner.add_explicit_peer(peer); }
void GossipSub::remove_explicit_peer(const lp::PeerId& peer) { m_inner.remove_explicit_peer(peer); }
std::vector<lp::PeerId> GossipSub::mesh_peers(const TopicHash& topic) const { return m_inner.mesh_peers(topic); }
std::optional<double> GossipSub::peer_score(const lp::PeerId& peer) const { return m_inner.peer_score(peer); }

namespace {
lp::broadcast::BehaviourConfig broadcast_config(const BroadcastSettings& settings) {
    lp::broadcast::BehaviourConfig c;
    c.max_message_size = settings.config.max_message_size;
    return c;
}
// Settings with a null registry give a behaviour without metrics; new_with_metrics always sets
// one.
lp::broadcast::Behaviour broadcast_behaviour(const BroadcastSettings& settings) {
    if (settings.registry) return lp::broadcast::Behaviour(broadcast_config(settings), *settings.registry);
    return lp::broadcast::Behaviour(broadcast_config(settings));
}
}  // namespace

Broadcast::Broadcast(const BroadcastSettings& settings) : Forwarding(broadcast_behaviour(settings)) {}

void Broadcast::subscribe(const BroadcastTopic& topic) { (void)m_inner.subscribe(topic); }
void Broadcast::broadcast(const BroadcastTopic& topic, tessaril::proto::SharedBytes payload) {
    m_inner.broadcast(topic, payload.view());
}

// ---------------------------------------------------------------- the composition

tessaril::Result<Behaviour, Error> assemble(Members members) {
    std::optional<GossipSub> gossipsub;
    if (members.gossipsub) {
        // The settings are moved out of members, so compose gets the finished pub/sub objects as
        // separate arguments.
        auto g = GossipSub::make(std::move(*members.gossipsub));
        if (!g) return g.error();
        gossipsub.emplace(std::move(*g));
    }
    std::optional<Broadcast> broadcast;
    if (members.broadcast) broadcast.emplace(*members.broadcast);
    return compose<GossipSub, Broadcast>(std::move(members), std::move(gossipsub), std::move(broadcast));
}

tessaril::Result<Behaviour, Error> make(const Config& config, const lp::Keypair& keypair, std::string_view moniker,
                                        tessaril::metrics::Registry& registry, tessaril::runtime::Handle rt) {
    auto members = new_with_metrics(config, keypair, moniker, registry, rt);
    if (!members) return members.error();
    return assemble(std::move(*members));
}

}  // namespace qor_rarodadezuva_network::behaviour
