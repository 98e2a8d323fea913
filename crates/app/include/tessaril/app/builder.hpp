#pragma once
// The engine builder: starts the whole consensus engine of a BFT node in one
// call. It creates the channels between the engine and the application,
// spawns the Network, Wal, Connector, Consensus, Sync and Node actors in that
// order, starts the three forwarding tasks, and hands the application its
// ends of the channels.
//
//   EngineBuilder b{start_up.network_key, ...};
//   auto built = co_await build(runtime, std::move(b));   // (Channels, EngineHandle)
//
// The forwarding tasks are generic over the context; the build itself is the
// BFT application's (its context, codec, verifier and settings).
//
// Failure: the first failing step's error is returned and nothing later is
// created; actors spawned by earlier steps keep running (the caller ends the
// process). Send failures inside the forwarding tasks are logged and skipped.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tessaril/actor/actor.hpp"
#include "tessaril/app_channel/msgs.hpp"
#include "tessaril/consensus_bft/engine_config.hpp"
#include "tessaril/consensus_bft/report.hpp"
#include "tessaril/consensus_bft/signing.hpp"
#include "tessaril/consensus_bft/state.hpp"
#include "tessaril/engine/consensus/msg.hpp"
#include "tessaril/engine/network.hpp"
#include "tessaril/engine/node.hpp"
#include "tessaril/libp2p/keys.hpp"
#include "tessaril/log.hpp"
#include "tessaril/runtime/mpsc.hpp"
#include "tessaril/runtime/runtime.hpp"

namespace qor_rarodadezuva_app {

namespace actor = tessaril::actor;
namespace rt = tessaril::runtime;
namespace log = tessaril::log;
namespace msgs = qor_rarodadezuva_app_channel::msgs;
namespace en = qor_rarodadezuva_engine::network;
namespace ec = qor_rarodadezuva_engine::consensus;
namespace ct = qor_rarodadezuva_core_types;

inline constexpr const char* TARGET = "qor_rarodadezuva_app";

/// Capacity of the two request channels.
inline constexpr std::size_t REQUEST_CAPACITY = 100;
inline constexpr std::size_t APP_MSG_CAPACITY = 128;
inline constexpr std::size_t NETWORK_MSG_CAPACITY = 1;
inline constexpr std::size_t SYNC_PORT_CAPACITY = 16;

inline constexpr std::string_view ZERO_BATCH_SIZE = "Value sync batch size cannot be zero";

/// Carries the application's proposal-part messages to the Network actor
/// until every sending end is dropped.
template <ct::Context C>
rt::Task<void> forward_network_msgs(rt::mpsc::Receiver<msgs::NetworkMsg<C>> rx, actor::ActorRef<en::Msg<C>> network) {
    using Net = en::Msg<C>;
    for (;;) {
        auto next = co_await rx.recv();
        if (!next) co_return;
        auto& publish = std::get<typename msgs::NetworkMsg<C>::PublishProposalPart>(next->msg);
        auto sent = network.send(Net{typename Net::PublishProposalPart{std::move(publish.part)}});
        if (!sent) TESSARIL_ERROR(TARGET, "Failed to send message to network actor: {}", sent.error().message());
    }
}

/// Relays the application's network requests; the reply port travels with
/// the message, so a failed send closes the requester's port.
template <ct::Context C, class Request>
rt::Task<void> network_request_task(rt::mpsc::Receiver<Request> rx, actor::ActorRef<en::Msg<C>> network) {
    using Net = en::Msg<C>;
    for (;;) {
        auto next = co_await rx.recv();
        if (!next) co_return;
        if (auto* dump = std::get_if<typename Request::DumpState>(&next->msg)) {
            auto sent = network.send(Net{typename Net::DumpState{std::move(dump->reply)}});
            if (!sent)
                TESSARIL_ERROR(TARGET, "Failed to send network state dump request",
                               log::kv("error", sent.error().message()));
        } else if (auto* update = std::get_if<typename Request::UpdatePersistentPeers>(&next->msg)) {
            auto op = update->change == Request::PeerChange::Add ? en::PersistentPeersOp::add(update->address)
                                                                 : en::PersistentPeersOp::remove(update->address);
            auto sent = network.send(Net{typename Net::UpdatePersistentPeers{std::move(op), std::move(update->reply)}});
            if (!sent)
                TESSARIL_ERROR(TARGET, "Failed to send update persistent peers request",
                               log::kv("error", sent.error().message()));
        }
    }
}

/// Relays the application's consensus state-dump requests.
template <ct::Context C>
rt::Task<void> consensus_request_task(rt::mpsc::Receiver<msgs::ConsensusRequest<C>> rx,
                                      actor::ActorRef<ec::Msg<C>> consensus) {
    using M = ec::Msg<C>;
    for (;;) {
        auto next = co_await rx.recv();
        if (!next) co_return;
        auto& dump = std::get<typename msgs::ConsensusRequest<C>::DumpState>(next->msg);
        auto sent = consensus.send(M{typename M::DumpState{std::move(dump.reply)}});
        if (!sent) TESSARIL_ERROR(TARGET, "Failed to send state dump request: {}", sent.error().message());
    }
}

using Ctx = tessaril_bft::TessarilContext;

/// What the BFT node's start-up hands the builder.
struct EngineBuilder {
    std::size_t request_capacity = REQUEST_CAPACITY;
    tessaril::libp2p::Keypair network_key;
    std::string moniker;
    /// A validator's consensus address text and encoded validator proof.
    std::optional<std::pair<std::string, tessaril::Bytes>> validator_proof;
    tessaril_bft::node::EngineConfig settings;
    std::filesystem::path wal_path;
    /// Absent for a node that does not vote.
    std::shared_ptr<tessaril_bft::signing::Ed25519Signer> signer;
    tessaril_bft::Address address;
    /// Test seam: told each step's name once it is done, with the actor it
    /// spawned if any ("metrics", "network", "network forwarding", "wal",
    /// "connector", "event bus", "sync port", "consensus", "sync", "node",
    /// "consensus requests", "network requests").
    std::function<void(std::string_view, std::optional<actor::AnyActorRef>)> on_step;
};

struct EngineHandle {
    actor::ActorRef<qor_rarodadezuva_engine::node::Msg> actor;
    rt::JoinHandle<void> handle;
};

struct Built {
    tessaril_bft::app::Channels channels;
    EngineHandle engine;
};

/// Runs the build's steps in order on `runtime`.
[[nodiscard]] rt::Task<tessaril::Result<Built, tessaril_bft::Report>> build(rt::Handle runtime, EngineBuilder builder);

}  // namespace qor_rarodadezuva_app
