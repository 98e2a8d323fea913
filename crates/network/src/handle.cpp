/*
 * Turns method calls into control messages on a single channel and reports channel and reply
 * failures as CtrlError. Plain commands finish once the channel has accepted the message, so their
 * success says nothing about its effect. Methods that need an answer put the sending half of a
 * oneshot channel into the message and then wait on the receiving half. Shutdown has no reply
 * channel: its end is seen by joining m_task.
 */
#include "tessaril/network/handle.hpp"

namespace qor_rarodadezuva_network {

namespace rt = tessaril::runtime;
namespace oneshot = tessaril::runtime::oneshot;

namespace {
// Stands for a message that was accepted but whose reply sender went away without a value. A
// caller therefore can't read this error as proof that the request had no effect.
CtrlError reply_closed() { return CtrlError{"reply channel closed"}; }
}  // namespace

// The other sending methods all go through here, so this is the one place that touches m_tx. Of
// the channel's own error, just the message text is kept.
rt::Task<Result<void, CtrlError>> CtrlHandle::send(CtrlMsg msg) const {
    auto r = co_await m_tx.send(std::move(msg));
    if (!r) co_return CtrlError{r.error().message()};
    co_return Result<void, CtrlError>{};
}

rt::Task<Result<void, CtrlError>> CtrlHandle::publish(Channel channel, SharedBytes data) const {
    CtrlMsg msg{CtrlMsg::Publish{channel, std::move(data)}};
    co_return co_await send(std::move(msg));
}

rt::Task<Result<void, CtrlError>> CtrlHandle::broadcast(Channel channel, SharedBytes data) const {
    CtrlMsg msg{CtrlMsg::Broadcast{channel, std::move(data)}};
    co_return co_await send(std::move(msg));
}

// The result is the number sent back over the oneshot, not the peer's response bytes.
rt::Task<Result<std::uint64_t, CtrlError>> CtrlHandle::sync_request(EnginePeerId peer, SharedBytes request) const {
    auto [tx, rx] = oneshot::channel<std::uint64_t>();
    // Moving tx away leaves this coroutine with rx alone. If the message is dropped unanswered,
    // the wait below ends empty instead of hanging on a sender kept alive here.
    CtrlMsg msg{CtrlMsg::SyncRequest{std::move(peer), std::move(request), std::move(tx)}};
    auto sent = co_await send(std::move(msg));
    // Leave before waiting on rx, because a message that wasn't accepted gets no answer.
    if (!sent) co_return sent.error();
    auto id = co_await rx.recv();
    if (!id) co_return reply_closed();
    co_return *id;
}

rt::Task<Result<void, CtrlError>> CtrlHandle::sync_reply(std::uint64_t request_id, SharedBytes response) const {
    CtrlMsg msg{CtrlMsg::SyncReply{request_id, std::move(response)}};
    co_return co_await send(std::move(msg));
}

rt::Task<Result<void, CtrlError>> CtrlHandle::update_validator_set(std::vector<ValidatorInfo> validators) const {
    CtrlMsg msg{CtrlMsg::UpdateValidatorSet{std::move(validators)}};
    co_return co_await send(std::move(msg));
}

rt::Task<Result<void, CtrlError>> CtrlHandle::validator_proof_verified(EnginePeerId peer,
                                                                       ProofVerificationResult result,
                                                                       std::optional<tessaril::Bytes> key) const {
    CtrlMsg msg{CtrlMsg::ValidatorProofVerified{std::move(peer), result, std::move(key)}};
    co_return co_await send(std::move(msg));
}

rt::Task<Result<NetworkStateDump, CtrlError>> CtrlHandle::dump_state() const {
    auto [tx, rx] = oneshot::channel<NetworkStateDump>();
    CtrlMsg msg{CtrlMsg::DumpState{std::move(tx)}};
    auto sent = co_await send(std::move(msg));
    if (!sent) co_return sent.error();
    auto dump = co_await rx.recv();
    if (!dump) co_return reply_closed();
    co_return std::move(*dump);
}

// The outer result tells whether the request was delivered and answered, the inner one what came
// of it. Callers have to check both.
rt::Task<Result<Result<void, PersistentPeerError>, CtrlError>> CtrlHandle::update_persistent_peers(
    PersistentPeersOp op) const {
    auto [tx, rx] = oneshot::channel<Result<void, PersistentPeerError>>();
    CtrlMsg msg{CtrlMsg::UpdatePersistentPeers{std::move(op), std::move(tx)}};
    auto sent = co_await send(std::move(msg));
    if (!sent) co_return sent.error();
    auto outcome = co_await rx.recv();
    if (!outcome) co_return reply_closed();
    // A refusal such as AlreadyExists becomes the value of an outer success.
    co_return std::move(*outcome);
}

rt::Task<Result<Result<void, PersistentPeerError>, CtrlError>> CtrlHandle::add_persistent_peer(Multiaddr a) const {
    auto op = PersistentPeersOp::add(std::move(a));
    co_return co_await update_persistent_peers(std::move(op));
}

rt::Task<Result<Result<void, PersistentPeerError>, CtrlError>> CtrlHandle::remove_persistent_peer(Multiaddr a) const {
    auto op = PersistentPeersOp::remove(std::move(a));
    co_return co_await update_persistent_peers(std::move(op));
}

// If the message can't be sent, this returns without joining, and the task is still there for a
// later join().
rt::Task<Result<void, CtrlError>> CtrlHandle::wait_shutdown() {
    CtrlMsg msg{CtrlMsg::Shutdown{}};
    auto sent = co_await send(std::move(msg));
    if (!sent) co_return sent.error();
    co_return co_await join();
}

// Waits without asking the task to stop, so on its own it lasts until the task ends for some other
// reason.
rt::Task<Result<void, CtrlError>> CtrlHandle::join() {
    auto outcome = co_await m_task.join();
    if (!outcome) co_return CtrlError{outcome.error().message()};
    co_return Result<void, CtrlError>{};
}

}  // namespace qor_rarodadezuva_network
