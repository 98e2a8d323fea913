/*
 * Brings up a BFT node's engine as one coroutine, starting its actors in dependency order and
 * handing back the application's channel ends with a handle to the root actor. The network, the
 * write-ahead log and the connector come first because consensus takes their refs as arguments;
 * value sync in turn needs the consensus ref, and the root node takes the refs of all the others.
 * Both ends of the path to the application are made here: the connector relays engine messages
 * out, while three spawned tasks carry the application's messages in. The first failure ends the
 * build with a Report, and actors already spawned keep running.
 */
#include "tessaril/app/builder.hpp"

#include <chrono>
#include <system_error>

#include "tessaril/app_channel/connector.hpp"
#include "tessaril/consensus_bft/codec/proto.hpp"
#include "tessaril/metrics/metrics.hpp"
#include "tessaril/engine/consensus/actor.hpp"
#include "tessaril/engine/events.hpp"
#include "tessaril/engine/network/actor.hpp"
#include "tessaril/engine/sync/actor.hpp"
#include "tessaril/engine/sync/network_port.hpp"
#include "tessaril/engine/util/output_port.hpp"
#include "tessaril/engine/wal/wal.hpp"
#include "tessaril/metrics/registry.hpp"
#include "tessaril/sync/metrics.hpp"

namespace qor_rarodadezuva_app {

namespace cc = qor_rarodadezuva_core_consensus;
namespace cm = qor_rarodadezuva_metrics;
namespace cfg = qor_rarodadezuva_config;
namespace es = qor_rarodadezuva_engine::sync;
namespace ew = qor_rarodadezuva_engine::wal;
namespace eo = qor_rarodadezuva_engine::util::output_port;
namespace enode = qor_rarodadezuva_engine::node;
namespace vs = qor_rarodadezuva_sync;
namespace qn = qor_rarodadezuva_network;
using tessaril_bft::Report;
using Codec = tessaril_bft::codec::proto::ProtobufCodec;

namespace {

// Seconds and nanoseconds are two parts of one span and are added, so secs 2 with nanos 500000000
// gives 2.5 seconds.
rt::Duration to_runtime(qor_rarodadezuva_core_types::Duration d) {
    return std::chrono::seconds(d.secs) + std::chrono::nanoseconds(d.nanos);
}

/// The configuration's numbering of how values travel onto the engine's.
cc::ValuePayload engine_payload(cfg::ValuePayload p) {
    // There is no default case, so a compiler that checks enum switches can point here when the
    // configuration gains a variant.
    switch (p) {
    case cfg::ValuePayload::BlockPartsOnly: return cc::ValuePayload::PartsOnly;
    case cfg::ValuePayload::ProposalMessageOnly: return cc::ValuePayload::ProposalOnly;
    case cfg::ValuePayload::ProposalAndBlockParts: return cc::ValuePayload::ProposalAndParts;
    }
    // Reached just for a number outside the three enumerators, which then counts as both forms
    // travelling.
    return cc::ValuePayload::ProposalAndParts;
}

// Gives the sync actor a way to measure a response in encoded bytes, using the codec type that the
// network and the log are also spawned with. The lambda captures nothing and makes its own codec
// on each call, so it can outlive the build. An encoding failure comes back as its message text,
// not as a size.
es::Machine<Ctx>::ResponseSize codec_size() {
    return [](const vs::Response<Ctx>& r) -> tessaril::Result<std::size_t, std::string> {
        auto n = Codec{}.encoded_len(r);
        if (!n) return n.error().message();
        return *n;
    };
}

vs::Config sync_config(const tessaril_bft::node::ValueSyncConfig& v) {
    vs::Config c;
    c.enabled = v.enabled;
    c.request_timeout = v.request_timeout;
    // Zero means "not set" here: the threshold vs::Config starts with stays in force. The other
    // fields are copied as they are, zero included.
    if (v.inactive_threshold != std::chrono::seconds::zero()) c.inactive_threshold = v.inactive_threshold;
    c.max_request_size = v.max_request_size;
    c.max_response_size = v.max_response_size;
    c.parallel_requests = v.parallel_requests;
    c.batch_size = v.batch_size;
    return c;
}

}  // namespace

// The builder is taken by value, so it lives in the coroutine's frame and stays valid across each
// co_await, even after the caller's own copy is gone. On an early error return, the refs already
// passed to on_step are what the caller has for stopping the actors that were started.
rt::Task<tessaril::Result<Built, Report>> build(rt::Handle runtime, EngineBuilder b) {
    // Called after a step has succeeded, so the last name reported tells how far a failed build
    // got. The callback may be empty. Steps that spawn an actor pass its ref; those that make a
    // channel, a port or a task pass none.
    auto step = [&](std::string_view name, std::optional<actor::AnyActorRef> spawned = std::nullopt) {
        if (b.on_step) b.on_step(name, std::move(spawned));
    };

    // 1. Every engine metric carries the moniker.
    const auto registry = tessaril::metrics::global_registry().with_moniker(b.settings.moniker);
    auto metrics = cm::Metrics::register_in(registry);
    step("metrics");

    // 2.-5. The network and the task carrying the application's parts to it.
    auto [network_tx, network_rx] = rt::mpsc::channel<msgs::NetworkMsg<Ctx>>(NETWORK_MSG_CAPACITY);
    // A refused network configuration returns here, before any actor exists.
    auto net_config = make_network_config(b.settings.consensus, b.settings.value_sync);
    if (!net_config) co_return net_config.error();
    std::optional<qn::NetworkIdentity::Validator> validator;
    // The identity carries validator data when a proof was supplied, and a node without one is
    // built with an empty optional.
    if (b.validator_proof) validator = qn::NetworkIdentity::Validator{b.validator_proof->first, b.validator_proof->second};
    en::Network<Ctx, Codec>::Args net_args{qn::NetworkIdentity{b.network_key, b.moniker, std::move(validator)},
                                           std::move(*net_config), registry};
    auto net_spawn = en::spawn<Ctx>(runtime, std::move(net_args), Codec{});
    auto network = co_await std::move(net_spawn);
    if (!network) co_return Report::of(network.error().message());
    step("network", network->ref);
    // The task owns the receiving end from here on; the sending end stays in this frame until it
    // is handed to the application in the result.
    auto forward = forward_network_msgs<Ctx>(std::move(network_rx), network->ref);
    (void)runtime.spawn(std::move(forward));
    step("network forwarding");

    // 6. The write-ahead log, its directory made on first use.
    std::error_code ec;
    const bool exists = std::filesystem::exists(b.wal_path, ec);
    // A bare file name has no parent and so no directory to make. For "x/bft/wal/consensus.wal",
    // each missing directory down to "wal" is created, but the file itself is left to the log's
    // spawn.
    if (!exists && b.wal_path.has_parent_path()) {
        std::filesystem::create_directories(b.wal_path.parent_path(), ec);
        if (ec) co_return Report::of(ec.message());
    }
    auto wal_spawn = ew::spawn<Ctx>(runtime, b.wal_path, Codec{}, actor::SpawnOptions().named("wal"));
    auto wal = co_await std::move(wal_spawn);
    if (!wal) co_return Report::of(wal.error().message());
    step("wal", wal->ref);

    // 7. The application's channel and the host actor relaying onto it.
    auto [app_tx, app_rx] = rt::mpsc::channel<msgs::AppMsg<Ctx>>(APP_MSG_CAPACITY);
    auto connector_spawn = qor_rarodadezuva_app_channel::connector::Connector<Ctx>::spawn(runtime, std::move(app_tx));
    auto connector = co_await std::move(connector_spawn);
    if (!connector) co_return Report::of(connector.error().message());
    step("connector", connector->ref);

    // 8.-9. The event bus and the value-sync port; neither has a listener yet.
    qor_rarodadezuva_engine::events::TxEvent<Ctx> events;
    step("event bus");
    // The port breaks a cycle: consensus needs somewhere to send its sync messages when it is
    // spawned, yet the sync actor can't be spawned until the consensus ref exists. Consensus
    // therefore holds the port, and the sync actor is attached to it later.
    auto sync_port = eo::make_port<es::Msg<Ctx>>(runtime, SYNC_PORT_CAPACITY);
    step("sync port");

    // 10. Consensus.
    ec::ConsensusConfig consensus_config;
    consensus_config.wal_replay_delay = to_runtime(b.settings.consensus.wal_replay_delay);
    consensus_config.queue_capacity = b.settings.consensus.input_queue_capacity;
    consensus_config.queue_capacity_per_height = b.settings.consensus.input_queue_per_height_capacity;
    cc::Params<Ctx> params{ct::ThresholdParams{}, b.address, engine_payload(b.settings.consensus.value_payload),
                           static_cast<std::uint8_t>(b.settings.consensus.enabled ? 1 : 0)};
    // May be null: the full-node case in the builder test leaves the signer unset and still gets
    // through every step.
    std::shared_ptr<qor_rarodadezuva_signing::Signer<Ctx>> signer = b.signer;
    typename ec::Consensus<Ctx>::Args consensus_args{Ctx{},
                                                     consensus_config,
                                                     params,
                                                     std::make_shared<tessaril_bft::signing::Ed25519Verifier>(),
                                                     std::move(signer),
                                                     network->ref,
                                                     connector->ref,
                                                     wal->ref,
                                                     sync_port,
                                                     metrics,
                                                     events,
                                                     {}};
    auto consensus_spawn = ec::spawn<Ctx>(runtime, std::move(consensus_args));
    auto consensus = co_await std::move(consensus_spawn);
    if (!consensus) co_return Report::of(consensus.error().message());
    step("consensus", consensus->ref);

    // 11. Value sync.
    std::optional<actor::AnyActorRef> sync_ref;
    const auto& v = b.settings.value_sync;
    // With value sync off, the port made earlier keeps no subscriber, sync_ref stays empty, and
    // the "sync" step is not reported.
    if (v.enabled) {
        // This check runs after consensus has been spawned, so a zero batch size leaves four
        // actors running: network, wal, connector and consensus. With sync disabled the batch size
        // isn't looked at.
        if (v.batch_size == 0) co_return Report::of(std::string(ZERO_BATCH_SIZE));
        es::Sync<Ctx>::Args sync_args;
        sync_args.sync_config = sync_config(v);
        sync_args.status_update_interval = v.status_update_interval;
        sync_args.request_timeout = v.request_timeout;
        // The sync actor reaches the network through this adapter, which turns its calls into
        // messages to the network actor.
        sync_args.network = std::make_shared<es::ActorNetworkPort<Ctx>>(network->ref);
        sync_args.host = connector->ref;
        sync_args.consensus = consensus->ref;
        sync_args.metrics = vs::Metrics::register_in(registry, v.status_update_interval);
        sync_args.response_size = codec_size();
        auto sync_actor = std::make_unique<es::Sync<Ctx>>(std::move(sync_args));
        auto sync_spawn = actor::spawn(runtime, std::move(sync_actor), actor::SpawnOptions().named("sync"));
        auto sync = co_await std::move(sync_spawn);
        if (!sync) co_return Report::of(sync.error().message());
        // Closes the loop opened by the port: consensus, already running, now has the sync actor
        // as a listener.
        es::subscribe_to_consensus(*sync_port, sync->ref);
        sync_ref = sync->ref;
        step("sync", sync_ref);
    }

    // 12. The root.
    enode::Children children{network->ref, consensus->ref, connector->ref, wal->ref, sync_ref};
    auto node_spawn = enode::spawn(runtime, log::Span(), std::move(children));
    auto node = co_await std::move(node_spawn);
    if (!node) co_return Report::of(node.error().message());
    step("node", node->ref);

    // 13.-14. The request tasks.
    auto [consensus_req_tx, consensus_req_rx] = rt::mpsc::channel<msgs::ConsensusRequest<Ctx>>(b.request_capacity);
    auto consensus_requests = consensus_request_task<Ctx>(std::move(consensus_req_rx), consensus->ref);
    (void)runtime.spawn(std::move(consensus_requests));
    step("consensus requests");
    auto [network_req_tx, network_req_rx] = rt::mpsc::channel<tessaril_bft::app::NetworkRequest>(REQUEST_CAPACITY);
    auto network_requests = network_request_task<Ctx>(std::move(network_req_rx), network->ref);
    (void)runtime.spawn(std::move(network_requests));
    step("network requests");

    // The channel ends are moved out, leaving the application as their holder. The receiving ends
    // of the three sending channels belong to the tasks spawned above, and app_rx is fed by the
    // connector.
    co_return Built{tessaril_bft::app::Channels{std::move(app_rx), std::move(network_tx), std::move(events),
                                                std::move(consensus_req_tx), std::move(network_req_tx)},
                    EngineHandle{node->ref, std::move(node->handle)}};
}

}  // namespace qor_rarodadezuva_app
