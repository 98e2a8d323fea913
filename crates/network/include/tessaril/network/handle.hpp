#pragma once
// The two ends of a running network task: `CtrlHandle` sends it control
// messages (waiting while its queue of 32 is full) and waits for the task
// to end; `RecvHandle` takes the events it emits. A send on a queue whose
// task has ended fails with "channel closed"; a reply that never comes
// (the task ended first) fails with "reply channel closed".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessaril/network/ctrl.hpp"
#include "tessaril/runtime/mpsc.hpp"
#include "tessaril/runtime/runtime.hpp"

namespace qor_rarodadezuva_network {

/// Why a control operation did not go through.
struct CtrlError {
    std::string text;
    [[nodiscard]] const std::string& message() const noexcept { return text; }
    friend bool operator==(const CtrlError&, const CtrlError&) = default;
};

class CtrlHandle {
public:
    CtrlHandle(EnginePeerId peer_id, tessaril::runtime::mpsc::Sender<CtrlMsg> tx,
               tessaril::runtime::JoinHandle<void> task)
        : m_peer_id(std::move(peer_id)), m_tx(std::move(tx)), m_task(std::move(task)) {}

    /// The local node's peer id.
    [[nodiscard]] const EnginePeerId& peer_id() const noexcept { return m_peer_id; }

    /// Puts any control message on the queue.
    tessaril::runtime::Task<Result<void, CtrlError>> send(CtrlMsg msg) const;
    tessaril::runtime::Task<Result<void, CtrlError>> publish(Channel channel, SharedBytes data) const;
    tessaril::runtime::Task<Result<void, CtrlError>> broadcast(Channel channel, SharedBytes data) const;
    /// The transport's outbound request number of the request sent.
    tessaril::runtime::Task<Result<std::uint64_t, CtrlError>> sync_request(EnginePeerId peer, SharedBytes request) const;
    tessaril::runtime::Task<Result<void, CtrlError>> sync_reply(std::uint64_t request_id, SharedBytes response) const;
    tessaril::runtime::Task<Result<void, CtrlError>> update_validator_set(std::vector<ValidatorInfo> validators) const;
    tessaril::runtime::Task<Result<void, CtrlError>> validator_proof_verified(
        EnginePeerId peer, ProofVerificationResult result, std::optional<tessaril::Bytes> public_key) const;
    tessaril::runtime::Task<Result<NetworkStateDump, CtrlError>> dump_state() const;
    /// The task's outcome of the change, or why it was not asked.
    tessaril::runtime::Task<Result<Result<void, PersistentPeerError>, CtrlError>> update_persistent_peers(
        PersistentPeersOp op) const;
    tessaril::runtime::Task<Result<Result<void, PersistentPeerError>, CtrlError>> add_persistent_peer(
        Multiaddr address) const;
    tessaril::runtime::Task<Result<Result<void, PersistentPeerError>, CtrlError>> remove_persistent_peer(
        Multiaddr address) const;
    /// Sends Shutdown, then waits for the task to end.
    tessaril::runtime::Task<Result<void, CtrlError>> wait_shutdown();
    /// Waits for the task to end; its join error, if it failed.
    tessaril::runtime::Task<Result<void, CtrlError>> join();

private:
    EnginePeerId m_peer_id;
    tessaril::runtime::mpsc::Sender<CtrlMsg> m_tx;
    tessaril::runtime::JoinHandle<void> m_task;
};

class RecvHandle {
public:
    RecvHandle(EnginePeerId peer_id, tessaril::runtime::mpsc::Receiver<Event> rx)
        : m_peer_id(std::move(peer_id)), m_rx(std::move(rx)) {}
    [[nodiscard]] const EnginePeerId& peer_id() const noexcept { return m_peer_id; }
    /// The next event; none once the task has ended and every event was taken.
    tessaril::runtime::Task<std::optional<Event>> recv() { return m_rx.recv(); }
    [[nodiscard]] tessaril::runtime::mpsc::Receiver<Event>& receiver() noexcept { return m_rx; }

private:
    EnginePeerId m_peer_id;
    tessaril::runtime::mpsc::Receiver<Event> m_rx;
};

}  // namespace qor_rarodadezuva_network
