#pragma once
// The network task: `spawn` builds the swarm with the composed behaviour,
// discovery, the metrics and the task state, and starts `run`, which owns
// them all. `run` listens, joins the channels and then serves, one at a
// time and each to its end, the first ready of seven sources drawn from a
// random start: swarm events, the discovery controller's dial,
// peers-request, connect-request and close queues, control messages and a
// 1 s tick.
//
//   auto net = network::spawn(rt, std::move(identity), std::move(config), registry);   // or an error
//   auto& [ctrl, recv] = *net;
//   co_await ctrl.publish(Channel::Consensus, bytes);
//   auto event = co_await recv.recv();

#include <memory>
#include <string>
#include <utility>

#include "tessaril/libp2p/dns.hpp"
#include "tessaril/libp2p/swarm.hpp"
#include "tessaril/libp2p/swarm_metrics.hpp"
#include "tessaril/metrics.hpp"
#include "tessaril/network/behaviour.hpp"
#include "tessaril/network/ctrl.hpp"
#include "tessaril/network/discovery_ops.hpp"
#include "tessaril/network/handle.hpp"
#include "tessaril/network/state.hpp"

namespace qor_rarodadezuva_network {

using Swarm = tessaril::libp2p::Swarm<behaviour::Behaviour>;

/// A handler's answer to the run loop.
enum class Flow : std::uint8_t { Continue, Stop };

/// Why the network could not be started.
struct SpawnError {
    std::string text;
    [[nodiscard]] const std::string& message() const noexcept { return text; }
};

/// Builds and starts the network task; nothing listens, dials or subscribes
/// before the task runs. Names in dialled addresses are resolved with the
/// operating system's resolver configuration, read here (`dns` says where
/// from; tests name their own server): an unreadable one fails the start.
[[nodiscard]] Result<std::pair<CtrlHandle, RecvHandle>, SpawnError> spawn(
    tessaril::runtime::Handle rt, NetworkIdentity identity, Config config, tessaril::metrics::SharedRegistry registry,
    const tessaril::libp2p::dns::SystemConfig& dns = {});

/// Carries out one control message; never suspends. Stop for Shutdown only.
Flow handle_ctrl_msg(CtrlMsg msg, Swarm& swarm, State& state, const Config& config);

/// Handles one swarm event; suspends only while the event queue is full.
/// Stop when the event queue's receiver is gone and there was an event to send.
tessaril::runtime::Task<Flow> handle_swarm_event(Swarm::Event event, const Config& config,
                                                 tessaril::libp2p::Metrics& recorder, Swarm& swarm, State& state,
                                                 const tessaril::runtime::mpsc::Sender<Event>& tx,
                                                 const discovery_ops::Requeue& requeue);

/// The task's body. Ends on Shutdown, a closed event queue, or a failed start-up.
tessaril::runtime::Task<void> run(tessaril::runtime::Handle rt, Config config, std::shared_ptr<tessaril::libp2p::Metrics> recorder,
                                  std::unique_ptr<Swarm> swarm, std::unique_ptr<State> state,
                                  tessaril::runtime::mpsc::Receiver<CtrlMsg> ctrl_rx,
                                  tessaril::runtime::mpsc::Sender<Event> event_tx);

}  // namespace qor_rarodadezuva_network
