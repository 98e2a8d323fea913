/*
 * Exchanges validator proofs with peers over libp2p streams and turns the outcomes into swarm
 * events. A peer's first connection sends the local proof if one is set, and the first listen
 * address starts the accept loop. Sending, accepting and reading run as spawned tasks that hand
 * their results back through a shared mailbox and leave the peer sets alone. poll drains that
 * mailbox first, applies the rules for unconnected peers and duplicates, and then polls the
 * wrapped stream behaviour.
 */
#include "tessaril/network/validator_proof/behaviour.hpp"

#include "tessaril/log.hpp"

namespace qor_rarodadezuva_network::validator_proof {

namespace lp = tessaril::libp2p;
namespace rt = tessaril::runtime;
using tessaril::Bytes;
using tessaril::Result;
using tessaril::log::kv;
using tessaril::proto::SharedBytes;

namespace {
constexpr const char* BEHAVIOUR = "qor_rarodadezuva_network::validator_proof::behaviour";
constexpr const char* PROTOCOL = "qor_rarodadezuva_network::validator_proof::protocol";
}  // namespace

namespace protocol {

// The arguments come in by value because the coroutine can suspend and outlive the caller's
// variables. Success means the frame was written and the write side closed, not that the peer has
// read or accepted the proof.
rt::Task<Result<void, Error>> send_proof(lp::streams::Control control, PeerId peer, std::string protocol,
                                         Bytes proof) {
    TESSARIL_DEBUG(PROTOCOL, "Opening stream to send validator proof", kv("peer", peer.to_base58()));
    auto stream = co_await control.open_stream(peer, std::move(protocol));
    if (!stream) {
        const auto text = stream.error().message();
        TESSARIL_ERROR(PROTOCOL, "Failed to open stream for validator proof", kv("peer", peer.to_base58()),
                       kv("error", text));
        co_return Error::io(text);
    }
    if (auto w = co_await codec::write_proof(**stream, std::move(proof)); !w) {
        TESSARIL_ERROR(PROTOCOL, "Failed to write validator proof", kv("peer", peer.to_base58()),
                       kv("error", w.error().message()));
        co_return w.error();
    }
    TESSARIL_DEBUG(PROTOCOL, "Successfully sent validator proof", kv("peer", peer.to_base58()));
    co_return Result<void, Error>{};
}

// Owns the stream until the read is over. The reset comes before the result is checked, so it
// covers a failed or timed-out read too.
rt::Task<Result<SharedBytes, Error>> recv_proof(PeerId peer, std::unique_ptr<lp::Stream> stream,
                                                rt::Duration timeout) {
    auto r = co_await codec::read_proof(*stream, timeout);
    stream->reset();  // one frame per stream: anything after it is never read
    if (!r) {
        TESSARIL_ERROR(PROTOCOL, "Failed to read validator proof", kv("peer", peer.to_base58()),
                       kv("error", r.error().message()));
        co_return r.error();
    }
    TESSARIL_DEBUG(PROTOCOL, "Received validator proof", kv("peer", peer.to_base58()), kv("proof_len", r->size()));
    co_return SharedBytes(std::move(*r));
}

}  // namespace protocol

struct Behaviour::Inner {
    Inner(lp::StreamProtocol p, rt::Handle h)
        : protocol(std::move(p)), runtime(h), tasks(h, [](std::string_view what, std::exception_ptr e) {
              TESSARIL_ERROR(BEHAVIOUR, "validator proof task failed: {}: {}", what, rt::detail::panic_text(e));
          }) {}

    lp::StreamProtocol protocol;
    lp::streams::Behaviour streams;
    // Tasks hold their own pointer to the mailbox, so pushing an event doesn't need Inner.
    std::shared_ptr<lp::Mailbox<Event>> events = std::make_shared<lp::Mailbox<Event>>();
    // Peers whose proof was passed on and whose last connection has not closed since.
    std::unordered_set<PeerId> received;
    std::unordered_map<PeerId, std::uint32_t> established;  // the swarm's count per peer
    // Empty until set_proof is called; until then connections come up without a send.
    std::optional<Bytes> proof;
    bool listening = false;
    rt::Duration read_timeout = READ_TIMEOUT;
    rt::Handle runtime;
    rt::TaskGroup tasks;
};

Behaviour::Behaviour(lp::StreamProtocol protocol, rt::Handle h)
    : m(std::make_unique<Inner>(std::move(protocol), h)) {}
Behaviour::Behaviour(Behaviour&&) noexcept = default;
Behaviour& Behaviour::operator=(Behaviour&&) noexcept = default;
// A moved-from object has a null m, hence the check.
Behaviour::~Behaviour() {
    if (m) m->tasks.close_and_abort_all();
}

// Stores the bytes without sending them. Peers whose first connection came up earlier get nothing
// from this call, so the proof should be set before connecting.
void Behaviour::set_proof(Bytes proof) { m->proof = std::move(proof); }
// The value is copied into the accept loop when listening starts; a later call doesn't reach the
// loop already running.
void Behaviour::set_read_timeout(rt::Duration timeout) { m->read_timeout = timeout; }
void Behaviour::report(Event event) { m->events->push(std::move(event)); }
bool Behaviour::has_received(const PeerId& peer) const { return m->received.contains(peer); }
lp::streams::Control Behaviour::control() const { return m->streams.control(); }

// Returns at once; the outcome comes later through poll as ProofSent or ProofSendFailed. Without a
// stored proof nothing starts and no event follows.
void Behaviour::send_proof(const PeerId& peer) {
    if (!m->proof) return;
    // Everything goes in as a parameter, which the coroutine frame keeps. Captures would belong to
    // the lambda object, which is gone once this method returns while the coroutine may still run.
    // The proof is copied, so the stored one remains for the next peer.
    auto task = [](lp::streams::Control control, std::shared_ptr<lp::Mailbox<Event>> events, std::string protocol,
                   PeerId peer, Bytes proof) -> rt::Task<void> {
        auto r = co_await protocol::send_proof(std::move(control), peer, std::move(protocol), std::move(proof));
        if (r) events->push(ProofSent{peer});
        else events->push(ProofSendFailed{peer, r.error()});
    };
    (void)m->tasks.spawn(task(m->streams.control(), m->events, m->protocol.as_str(), peer, *m->proof),
                         "validator proof send");
}

// Runs one accept loop that spawns a separate read per incoming stream, so a slow peer can use up
// its timeout without holding up the others.
void Behaviour::start_listening() {
    TESSARIL_DEBUG(BEHAVIOUR, "Listening for incoming validator proof", kv("protocol", m->protocol.as_str()));
    auto accept = [](lp::streams::Control control, std::string protocol, std::shared_ptr<lp::Mailbox<Event>> events,
                     rt::TaskGroup tasks, rt::Duration timeout) -> rt::Task<void> {
        auto incoming = control.accept(protocol);
        if (!incoming) {
            TESSARIL_ERROR(BEHAVIOUR, "Failed to accept incoming validator proof streams",
                           kv("error", incoming.error().message()));
            co_return;
        }
        auto read = [](PeerId peer, std::unique_ptr<lp::Stream> stream, std::shared_ptr<lp::Mailbox<Event>> events,
                       rt::Duration timeout) -> rt::Task<void> {
            auto r = co_await protocol::recv_proof(peer, std::move(stream), timeout);
            if (r) events->push(ProofReceived{peer, std::move(*r)});
            else events->push(ProofReceiveFailed{peer, r.error()});
        };
        // The loop ends when next yields nothing. Each stream is moved into its read task, which
        // becomes its sole owner.
        while (auto s = co_await incoming->next()) {
            TESSARIL_DEBUG(PROTOCOL, "Accepted incoming validator proof stream", kv("peer", s->peer.to_base58()));
            (void)tasks.spawn(read(s->peer, std::move(s->stream), events, timeout), "validator proof read");
        }
    };
    (void)m->tasks.spawn(accept(m->streams.control(), m->protocol.as_str(), m->events, m->tasks, m->read_timeout),
                         "validator proof accept");
}

// This hook and the next two add nothing of their own: streams supplies the connection handlers,
// so the events of those handlers have to go back to it.
Result<std::unique_ptr<lp::ConnectionHandler>, lp::ConnectionDenied> Behaviour::handle_established_inbound_connection(
    lp::ConnectionId id, const PeerId& peer, const lp::Multiaddr& local, const lp::Multiaddr& remote) {
    return m->streams.handle_established_inbound_connection(id, peer, local, remote);
}
Result<std::unique_ptr<lp::ConnectionHandler>, lp::ConnectionDenied> Behaviour::handle_established_outbound_connection(
    lp::ConnectionId id, const PeerId& peer, const lp::Multiaddr& address) {
    return m->streams.handle_established_outbound_connection(id, peer, address);
}
void Behaviour::on_connection_handler_event(const PeerId& peer, lp::ConnectionId id, std::any event) {
    m->streams.on_connection_handler_event(peer, id, std::move(event));
}

// Keeps the connection counts and decides when to send and when to listen. Whichever branch runs,
// the event also goes on to streams at the end, which follows the same connections.
void Behaviour::on_swarm_event(const lp::FromSwarm& event) {
    if (auto* e = std::get_if<lp::from_swarm::ConnectionEstablished>(&event)) {
        // other_established leaves out the new connection, hence the + 1: a first connection
        // brings 0 and stores 1, a second brings 1 and stores 2.
        m->established[e->peer] = e->other_established + 1;
        if (e->other_established > 0) {
            TESSARIL_TRACE(BEHAVIOUR, "Additional connection to peer, skipping proof send",
                           kv("peer_id", e->peer.to_base58()), kv("other_established", e->other_established));
        } else if (m->proof) {
            send_proof(e->peer);
            TESSARIL_DEBUG(BEHAVIOUR, "Sending validator proof on first connection", kv("peer_id", e->peer.to_base58()));
        }
    } else if (auto* c = std::get_if<lp::from_swarm::ConnectionClosed>(&event)) {
        // With two connections, the first close leaves 1 and keeps the state, the second leaves 0
        // and clears it. Forgetting the peer lets it send a proof again after reconnecting; left
        // in received, it would count as a duplicate.
        if (c->remaining_established == 0) {
            m->established.erase(c->peer);
            TESSARIL_TRACE(BEHAVIOUR, "Last connection closed, cleaning up proof state", kv("peer_id", c->peer.to_base58()));
            m->received.erase(c->peer);
        } else {
            m->established[c->peer] = c->remaining_established;
        }
    } else if (std::holds_alternative<lp::from_swarm::NewListenAddr>(event)) {
        // Later listen addresses find the flag set, so several addresses still share one accept
        // loop.
        if (!m->listening) {
            m->listening = true;
            start_listening();
        }
    }
    m->streams.on_swarm_event(event);
}

// Gives out at most one action per call. The peer sets are used here and in the other methods but
// not in the tasks, which is why the rules on them are applied now and not when the read finishes.
std::optional<lp::ToSwarm<Event>> Behaviour::poll(lp::PollContext& cx) {
    while (auto ev = m->events->pop(cx)) {
        if (auto* r = std::get_if<ProofReceived>(&*ev)) {
            // A proof read after the peer's last connection closed would keep
            // the peer in the received set for good and make its next proof a
            // duplicate; the peer is gone, so is its proof.
            if (!m->established.contains(r->peer)) {
                TESSARIL_DEBUG(BEHAVIOUR, "Dropping validator proof of a peer without connections",
                               kv("peer", r->peer.to_base58()));
                // Moves on to the next queued event, which would otherwise wait behind the dropped
                // one.
                continue;
            }
            if (m->received.contains(r->peer)) {
                TESSARIL_WARN(BEHAVIOUR, "Duplicate validator proof received, closing connection (anti-spam)",
                              kv("peer", r->peer.to_base58()));
                // The peer stays in received until its last connection closes, so further proofs
                // arriving before then are duplicates as well.
                return lp::CloseConnection{r->peer, std::nullopt};
            }
            m->received.insert(r->peer);
            return lp::GenerateEvent<Event>{std::move(*ev)};
        }
        if (auto* f = std::get_if<ProofReceiveFailed>(&*ev)) {
            TESSARIL_WARN(BEHAVIOUR, "Failed to receive validator proof, closing connection",
                          kv("peer", f->peer.to_base58()), kv("error", f->error.message()));
            // Timeouts, oversized lengths and early stream ends all arrive here. A failed send is
            // treated differently: it goes out below as a plain event and the connection stays.
            return lp::CloseConnection{f->peer, std::nullopt};
        }
        return lp::GenerateEvent<Event>{std::move(*ev)};
    }
    auto a = m->streams.poll(cx);
    if (!a) return std::nullopt;
    return std::visit(
        [](auto&& v) -> std::optional<lp::ToSwarm<Event>> {
            using T = std::decay_t<decltype(v)>;
            // A NoEvent has nothing to report; the other actions are moved over into this
            // behaviour's own action type.
            if constexpr (std::is_same_v<T, lp::GenerateEvent<lp::NoEvent>>) return std::nullopt;
            else return lp::ToSwarm<Event>(std::move(v));
        },
        std::move(*a));
}

}  // namespace qor_rarodadezuva_network::validator_proof
