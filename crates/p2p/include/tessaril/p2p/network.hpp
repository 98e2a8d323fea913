#pragma once
// The gossip network: its identity key, the composed behaviour, start-up and
// the one task that drives the swarm.
//
//   auto started = network::start(rt.handle(), *Multiaddr::parse("/ip4/0.0.0.0/tcp/30333"), data_dir / "node.key");
//   started->commands.send(network::command::Dial{bootnode});     // many senders
//   while (auto e = co_await started->events.recv()) ...          // one reader
//
// The task takes commands and swarm events in random order when both are
// ready. An event it cannot hand on (the event channel holds 256) waits in
// the task: meanwhile the swarm is not polled, so peers feel the
// back-pressure, but commands are still carried out, none of which waits,
// so a reader that sends commands while the task waits on it cannot
// deadlock with it. When the command channel closes the waiting event is
// delivered first, then the task ends, dropping the command receiver, the
// swarm and the event sender in that order.
//
// Connections stay open only while a sub-behaviour needs them: gossipsub the
// one it sends a peer's messages on (the oldest still open), request-response
// one with a request or answer outstanding, Kademlia one a lookup uses;
// identify keeps none. So a bootnode re-dialled without /p2p/ gathers no more
// connections than the 60 s idle rule lets live at once.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tessaril/libp2p/compose.hpp"
#include "tessaril/libp2p/gossipsub.hpp"
#include "tessaril/libp2p/identify.hpp"
#include "tessaril/libp2p/kad.hpp"
#include "tessaril/libp2p/keys.hpp"
#include "tessaril/libp2p/multiaddr.hpp"
#include "tessaril/libp2p/peer_id.hpp"
#include "tessaril/libp2p/request_response.hpp"
#include "tessaril/libp2p/swarm.hpp"
#include "tessaril/p2p/message.hpp"
#include "tessaril/result.hpp"
#include "tessaril/runtime/mpsc.hpp"
#include "tessaril/runtime/runtime.hpp"

namespace tessaril_p2p::network {

namespace libp2p = tessaril::libp2p;
using message::GossipMessage;
using message::SyncRequest;
using message::SyncResponse;

inline constexpr const char* LOG_TARGET = "tessaril_p2p::network";
inline constexpr std::string_view PROTOCOL_VERSION = "/tessaril/1.0.0";
/// Commands and events waiting, each channel.
inline constexpr std::size_t CHANNEL_CAPACITY = 256;
/// The most of an identity key file that is read.
inline constexpr std::size_t MAX_NODE_KEY_BYTES = 4096;

/// The gossip network's error. Start reports every failure as Transport.
struct P2pError {
    enum class Kind : std::uint8_t {
        Transport,  ///< "transport build error: {}"
        Gossipsub,  ///< "gossipsub error: {}"
        Dial,       ///< "dial error: {}"
    };
    Kind kind = Kind::Transport;
    std::string text;

    [[nodiscard]] std::string message() const;
    /// `Transport("...")`
    [[nodiscard]] std::string debug() const;
    [[nodiscard]] static P2pError transport(std::string text) { return {Kind::Transport, std::move(text)}; }
    friend bool operator==(const P2pError&, const P2pError&) = default;
};

/// Answers one inbound request, once.
using ResponseChannel = libp2p::request_response::ResponseChannel;

namespace command {
struct Publish {
    GossipMessage message;
};
struct Dial {
    libp2p::Multiaddr address;
};
struct Request {
    libp2p::PeerId peer;
    SyncRequest request;
};
struct RequestAll {
    SyncRequest request;
};
struct Respond {
    ResponseChannel channel;
    SyncResponse response;
};
}  // namespace command
using Command = std::variant<command::Publish, command::Dial, command::Request, command::RequestAll, command::Respond>;

namespace event {
struct Gossip {
    GossipMessage message;
};
struct PeerConnected {
    libp2p::PeerId peer;
};
struct Listening {
    libp2p::Multiaddr address;
};
struct InboundRequest {
    libp2p::PeerId peer;
    SyncRequest request;
    ResponseChannel channel;
};
struct InboundResponse {
    libp2p::PeerId peer;
    SyncResponse response;
};
}  // namespace event
using Event = std::variant<event::Gossip, event::PeerConnected, event::Listening, event::InboundRequest,
                           event::InboundResponse>;

// ---------------------------------------------------------------- behaviour

/// gossipsub, Kademlia, identify, request-response: in this order.
using Behaviour = libp2p::Composed<libp2p::gossipsub::Behaviour, libp2p::kad::Behaviour, libp2p::identify::Behaviour,
                                   libp2p::request_response::Behaviour>;
/// One alternative per member, in the same order.
using BehaviourEvent = Behaviour::OutEvent;
using GossipSwarm = libp2p::Swarm<Behaviour>;

inline constexpr std::size_t GOSSIPSUB = 0;
inline constexpr std::size_t KAD = 1;
inline constexpr std::size_t IDENTIFY = 2;
inline constexpr std::size_t REQUEST_RESPONSE = 3;

/// The gossipsub settings: strict signing, 1 s heartbeat, frames up to
/// 10 MiB, the payload hash as message id.
[[nodiscard]] libp2p::gossipsub::Options gossipsub_options();

/// The behaviour of the gossip network for `identity`, subscribed to both
/// topics. Kademlia runs in its automatic mode and, as nothing confirms an
/// external address, stays a client.
[[nodiscard]] tessaril::Result<Behaviour, std::string> build_behaviour(const libp2p::Keypair& identity);

/// The swarm: TCP (no-delay, backlog 1024) upgraded by multistream-select,
/// Noise and Yamux within 10 s, around build_behaviour, closing a
/// connection that nothing needs after 60 s.
[[nodiscard]] tessaril::Result<GossipSwarm, P2pError> build_swarm(tessaril::runtime::Handle rt,
                                                                  const libp2p::Keypair& identity);

// ---------------------------------------------------------------- identity

/// The identity key at `path`: read when the operating system reports
/// metadata for the path ("read node key: {}", "decode node key: {}"; the
/// file is never rewritten), else a new Ed25519 key written there as 68
/// bytes at mode 0600 through an exclusive temporary file, so a crash never
/// leaves a partial key ("write node key: {}"; the parent directories are
/// created first, a failure there showing in the write).
[[nodiscard]] tessaril::Result<libp2p::Keypair, P2pError> load_or_create_identity(const std::filesystem::path& path);

// ---------------------------------------------------------------- start and task

struct Started {
    tessaril::runtime::mpsc::Sender<Command> commands;
    tessaril::runtime::mpsc::Receiver<Event> events;
    libp2p::PeerId peer_id;
};

/// Brings the network up: the identity key (kept on disk even when a later
/// step fails), the swarm, listening on `listen` ("Multiaddr is not
/// supported: {}", or the empty text for any other listen failure), the two
/// channels and the task, spawned on `rt`. Returns without waiting for the
/// listening socket to be reported.
[[nodiscard]] tessaril::Result<Started, P2pError> start(tessaril::runtime::Handle rt, libp2p::Multiaddr listen,
                                                        std::filesystem::path key_path);

/// The network task; ends only when the command channel closes.
tessaril::runtime::Task<void> run_task(GossipSwarm swarm, tessaril::runtime::mpsc::Receiver<Command> commands,
                                       tessaril::runtime::mpsc::Sender<Event> events);

/// Carries out one command. Never waits.
void handle_command(GossipSwarm& swarm, Command command);

/// The event a swarm event gives, if any.
[[nodiscard]] std::optional<Event> handle_swarm_event(GossipSwarm& swarm, GossipSwarm::Event event);

}  // namespace tessaril_p2p::network
