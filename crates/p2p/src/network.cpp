/*
 * Runs the peer-to-peer node as one task that owns the swarm and talks to the rest of the program
 * over two bounded channels. start loads or creates the identity, builds the swarm, begins to
 * listen and only then spawns run_task with it. That task turns commands into swarm calls and
 * swarm events into node events, dropping those the node has no use for. While the event channel
 * is full it holds one event back and leaves the swarm alone, yet still takes commands. It ends
 * when the command channel closes.
 */
#include "tessaril/p2p/network.hpp"

#include <chrono>
#include <unordered_set>
#include <utility>

#include "tessaril/fs/fs.hpp"
#include "tessaril/log.hpp"
#include "tessaril/runtime/select.hpp"

namespace tessaril_p2p::network {

using tessaril::Bytes;
using tessaril::Result;
namespace runtime = tessaril::runtime;
namespace rr = libp2p::request_response;

// ---------------------------------------------------------------- errors

std::string P2pError::message() const {
    // The switch has no default and each case returns; the line behind it covers a kind outside
    // the listed values.
    switch (kind) {
    case Kind::Transport: return "transport build error: " + text;
    case Kind::Gossipsub: return "gossipsub error: " + text;
    case Kind::Dial: return "dial error: " + text;
    }
    return text;
}

// Gives the form Dial("..."), with a backslash put before each quote and backslash of the text.
// The text a"b under Dial becomes Dial("a\"b"). Other characters go through unchanged.
std::string P2pError::debug() const {
    std::string name = kind == Kind::Transport ? "Transport" : kind == Kind::Gossipsub ? "Gossipsub" : "Dial";
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return name + "(" + quoted + "\")";
}

// ---------------------------------------------------------------- identity

Result<libp2p::Keypair, P2pError> load_or_create_identity(const std::filesystem::path& path) {
    // Once something exists at the path, no new key is made. A file that cannot be read or decoded
    // is an error, because replacing it would silently give the node another peer id.
    if (tessaril::fs::has_metadata(path)) {
        auto bytes = tessaril::fs::read_file(path, MAX_NODE_KEY_BYTES);
        if (!bytes) return P2pError::transport("read node key: " + bytes.error().message());
        auto key = libp2p::Keypair::decode_protobuf(*bytes);
        // The wipe comes before the check of the decode result, so the raw key bytes are wiped on
        // failure as well as on success.
        tessaril::fs::wipe(*bytes);
        if (!key) return P2pError::transport("decode node key: " + key.error().message());
        return std::move(*key);
    }
    auto key = libp2p::Keypair::generate_ed25519();
    if (!key) return P2pError::transport("generate node key: " + key.error().message());
    Bytes encoded = key->encode_protobuf();
    (void)tessaril::fs::create_dir_all(path.parent_path());  // a failure shows in the write
    auto written = tessaril::fs::write_new_file_atomically(path, tessaril::ByteView(encoded));
    // As above, the encoded key is wiped before the outcome of the write is looked at.
    tessaril::fs::wipe(encoded);
    // A key that could not be stored is not used: the node would otherwise run under a peer id
    // that is lost at the next start.
    if (!written) return P2pError::transport("write node key: " + written.error().message());
    return std::move(*key);
}

// ---------------------------------------------------------------- behaviour

libp2p::gossipsub::Options gossipsub_options() {
    libp2p::gossipsub::Options o;
    o.config.heartbeat_interval = std::chrono::seconds(1);
    // 10'485'760 bytes is 10 * 1024 * 1024, or 10 MiB.
    o.config.max_transmit_size = 10'485'760;
    o.config.size_measure = libp2p::gossipsub::SizeMeasure::Frame;
    // The same block or transaction is one message, whoever publishes it.
    o.message_id = [](const libp2p::gossipsub::GossipMessage& m) {
        // The id is made from the data alone; the sender and the topic do not enter it. Since
        // message_id hashes the encoded bytes, the same block written with different white space
        // counts as another message.
        const auto id = message::message_id(tessaril::ByteView(m.data));
        return libp2p::gossipsub::MessageId(id.begin(), id.end());
    };
    return o;
}

// Puts together the four protocols under one identity. Its error is plain text, which build_swarm
// wraps into a P2pError.
Result<Behaviour, std::string> build_behaviour(const libp2p::Keypair& identity) {
    auto gossip = libp2p::gossipsub::Behaviour::make(identity, gossipsub_options());
    if (!gossip) return gossip.error().message();
    // These are the same two topics that GossipMessage::topic picks for publishing, so a new topic
    // has to be added in both places.
    gossip->subscribe(std::string(message::BLOCKS_TOPIC));
    gossip->subscribe(std::string(message::TXS_TOPIC));
    // Kademlia gets the peer id that belongs to the identity's public key, so its own entry agrees
    // with the key the swarm is built with.
    libp2p::kad::Behaviour kad(libp2p::PeerId::from_public_key(identity.public_key()), libp2p::kad::BehaviourConfig{});
    libp2p::identify::Config id;
    id.protocol_version = std::string(PROTOCOL_VERSION);
    rr::Config sync;
    sync.request_timeout = std::chrono::seconds(10);
    sync.max_concurrent_streams = 100;
    // The codec is built with its default limits. gossip has to be subscribed before this point,
    // since it is moved from here.
    return Behaviour(std::move(*gossip), std::move(kad), libp2p::identify::Behaviour(identity, std::move(id)),
                     rr::Behaviour({{std::string(message::SYNC_PROTOCOL), rr::ProtocolSupport::Full}},
                                   std::make_shared<message::SyncCodec>(), sync));
}

Result<GossipSwarm, P2pError> build_swarm(runtime::Handle rt, const libp2p::Keypair& identity) {
    auto behaviour = build_behaviour(identity);
    if (!behaviour) return P2pError::transport("failed to build behaviour: " + behaviour.error());
    libp2p::SwarmConfig config;
    config.idle_connection_timeout = std::chrono::seconds(60);
    config.upgrade.setup_timeout = std::chrono::seconds(10);
    config.upgrade.tcp.nodelay = true;
    config.upgrade.tcp.backlog = 1024;
    return GossipSwarm(rt, identity, std::move(*behaviour), std::move(config));
}

// ---------------------------------------------------------------- start

Result<Started, P2pError> start(runtime::Handle rt, libp2p::Multiaddr listen, std::filesystem::path key_path) {
    // Each step returns its error before the next begins, and nothing runs in the background until
    // all have succeeded. A failed listen therefore reaches the caller directly instead of ending
    // a task that is already running.
    auto identity = load_or_create_identity(key_path);
    if (!identity) return std::move(identity).error();
    auto swarm = build_swarm(rt, *identity);
    if (!swarm) return std::move(swarm).error();
    if (auto l = swarm->listen(listen); !l) {
        if (l.error().kind == libp2p::TransportError::Kind::MultiaddrNotSupported)
            return P2pError::transport(l.error().message());
        return P2pError::transport("");
    }
    auto [command_tx, command_rx] = runtime::mpsc::channel<Command>(CHANNEL_CAPACITY);
    auto [event_tx, event_rx] = runtime::mpsc::channel<Event>(CHANNEL_CAPACITY);
    // The peer id is taken before the swarm is moved into the task on the next line.
    libp2p::PeerId peer = swarm->local_peer_id();
    (void)rt.spawn(run_task(std::move(*swarm), std::move(command_rx), std::move(event_tx)));
    // The caller holds the sending end for commands and the receiving end for events. Giving up
    // the command sender is what stops the task.
    return Started{std::move(command_tx), std::move(event_rx), std::move(peer)};
}

// ---------------------------------------------------------------- commands

namespace {

Result<void, std::string> publish(GossipSwarm& swarm, std::string_view topic, Bytes data) {
    auto r = swarm.behaviour().get<GOSSIPSUB>()->publish(std::string(topic), std::move(data));
    if (!r) return r.error().message();
    return {};
}

}  // namespace

// Carries out one command without waiting for its outcome. Failed publishes and dials are logged
// at debug level, and the results of the other calls are dropped, so a command's sender gets no
// error back.
void handle_command(GossipSwarm& swarm, Command command) {
    auto& sync = *swarm.behaviour().get<REQUEST_RESPONSE>();
    std::visit(
        [&](auto&& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, command::Publish>) {
                if (auto r = publish(swarm, c.message.topic(), c.message.encode()); !r)
                    TESSARIL_DEBUG(LOG_TARGET, "publish failed: {}", r.error());
            } else if constexpr (std::is_same_v<T, command::Dial>) {
                libp2p::DialOpts opts;
                // With a peer id in the address, the dial is made only if that peer is neither
                // connected nor being dialed. Without one there is no peer to check against, so
                // the address is dialed each time.
                if (auto peer = c.address.peer_id()) {
                    opts = libp2p::DialOpts::to_peer(*peer, {c.address});
                    opts.condition = libp2p::PeerCondition::DisconnectedAndNotDialing;
                } else {
                    opts.addresses = {c.address};
                    opts.condition = libp2p::PeerCondition::Always;
                }
                if (auto r = swarm.dial(std::move(opts)); !r)
                    TESSARIL_DEBUG(LOG_TARGET, "dial failed: {}", r.error().message());
            } else if constexpr (std::is_same_v<T, command::Request>) {
                (void)sync.send_request(c.peer, c.request.encode());
            } else if constexpr (std::is_same_v<T, command::RequestAll>) {
                // The request is encoded once, and the same bytes serve all the peers.
                const Bytes body = c.request.encode();
                std::vector<libp2p::PeerId> peers = swarm.connected_peers();
                // A peer that stands in the list more than once still gets a single request; the
                // base58 text of its id is the key.
                std::unordered_set<std::string> seen;
                for (const auto& p : peers)
                    if (seen.insert(p.to_base58()).second) (void)sync.send_request(p, body);
            } else {
                // A request that can no longer be answered hands the response back; it is dropped.
                (void)sync.send_response(std::move(c.channel), c.response.encode());
            }
        },
        std::move(command));
}

// ---------------------------------------------------------------- swarm events

namespace {

std::optional<Event> behaviour_event(GossipSwarm& swarm, BehaviourEvent event) {
    switch (event.index()) {
    case IDENTIFY: {
        auto& e = std::get<IDENTIFY>(event);
        if (auto* r = std::get_if<libp2p::identify::event::Received>(&e)) {
            auto& kad = *swarm.behaviour().get<KAD>();
            // The listen addresses a peer reports through identify are what this code feeds
            // Kademlia with. The exchange itself gives the node no event.
            for (const auto& a : r->info.listen_addrs) (void)kad.add_address(r->peer, a);
        }
        return std::nullopt;
    }
    case GOSSIPSUB: {
        auto* m = std::get_if<libp2p::gossipsub::event::Message>(&std::get<GOSSIPSUB>(event));
        if (!m) return std::nullopt;
        // Gossipsub relays before we decode; a payload that is no message just ends here.
        auto decoded = GossipMessage::decode(tessaril::ByteView(m->message.data));
        if (!decoded) return std::nullopt;
        return Event(event::Gossip{std::move(*decoded)});
    }
    case REQUEST_RESPONSE: {
        auto& e = std::get<REQUEST_RESPONSE>(event);
        auto* m = std::get_if<rr::event::Message>(&e);
        // Other kinds of request_response event end here, so the node does not hear of them.
        if (!m) return std::nullopt;
        if (auto* req = std::get_if<rr::event::Request>(&m->message)) {
            // The codec let only bodies through that decode.
            auto r = SyncRequest::decode(req->request);
            if (!r) return std::nullopt;
            // The channel moves into the event. Whoever handles the request has to hand it back
            // with the response in a command, since it is what ties the answer to this request.
            return Event(event::InboundRequest{m->peer, std::move(*r), std::move(req->channel)});
        }
        auto& resp = std::get<rr::event::Response>(m->message);
        auto r = SyncResponse::decode(resp.response);
        if (!r) return std::nullopt;
        return Event(event::InboundResponse{m->peer, std::move(*r)});
    }
    default: return std::nullopt;  // Kademlia: nothing for the node
    }
}

}  // namespace

std::optional<Event> handle_swarm_event(GossipSwarm& swarm, GossipSwarm::Event event) {
    // Index 0 holds what the behaviours report; the alternatives tested below come from the swarm
    // itself. PeerConnected is given for each connection, so a peer with two connections is
    // announced twice.
    if (event.index() == 0) return behaviour_event(swarm, std::get<0>(std::move(event)));
    if (auto* c = std::get_if<libp2p::swarm_event::ConnectionEstablished>(&event))
        return Event(event::PeerConnected{c->peer});
    if (auto* l = std::get_if<libp2p::swarm_event::NewListenAddr>(&event))
        return Event(event::Listening{l->address});
    return std::nullopt;
}

// ---------------------------------------------------------------- the task

runtime::Task<void> run_task(GossipSwarm swarm, runtime::mpsc::Receiver<Command> commands,
                             runtime::mpsc::Sender<Event> events) {
    std::optional<Event> waiting;  // an event the channel had no room for
    // Must be called only while waiting is empty, as it would overwrite an event already held.
    // Both calls below keep to this.
    const auto offer = [&](Event e) {
        auto r = events.try_send(std::move(e));
        // A gone receiver drops every event; a full channel keeps it here.
        if (!r && r.error().kind == runtime::SendError<Event>::Kind::Full) waiting = std::move(r.error().value);
    };
    for (;;) {
        if (waiting) {
            // The swarm is not among the things waited for here, so it produces no further events
            // while one is held back. That keeps the backlog at a single event.
            auto r = co_await runtime::select(runtime::on_recv_or_closed(commands), runtime::on_room(events));
            if (!r) break;
            if (r->index() == 1) {
                Event e = std::move(*waiting);
                // waiting is cleared before the offer, not after: the channel may be full again,
                // and offer then stores the event back in waiting.
                waiting.reset();
                offer(std::move(e));
                continue;
            }
            auto command = std::get<0>(std::move(*r));
            if (!command) {
                // Closing: the waiting event still reaches the reader.
                (void)co_await events.send(std::move(*waiting));
                waiting.reset();
                break;
            }
            handle_command(swarm, std::move(*command));
            continue;
        }
        auto r = co_await runtime::select(runtime::on_recv_or_closed(commands), libp2p::on_swarm(swarm));
        if (!r) break;
        if (r->index() == 0) {
            auto command = std::get<0>(std::move(*r));
            // An empty command means the channel is closed. Nothing is held back on this path, so
            // the loop can end at once.
            if (!command) break;
            handle_command(swarm, std::move(*command));
            continue;
        }
        if (auto e = handle_swarm_event(swarm, std::get<1>(std::move(*r)))) offer(std::move(*e));
    }
    // The reader sees the end of the events only after the swarm is gone.
    { auto gone = std::move(commands); }
    { auto gone = std::move(swarm); }
    { auto gone = std::move(events); }
}

}  // namespace tessaril_p2p::network
