/*
 * Exchanges self-descriptions with connected peers and remembers the addresses they report. One
 * Local object is shared by the behaviour, which updates it from swarm events, and by the
 * connection handlers, which build outgoing messages from it. A handler queues negotiated streams
 * and starts a task per stream in poll(); the tasks report back through a shared mailbox. Their
 * events pass through the handler's poll() to the behaviour, which updates its address cache,
 * proposes the observed address as an external one and queues the event for the swarm.
 */
#include "tessaril/libp2p/identify.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>

#include "framing.hpp"
#include "tessaril/proto/wire.hpp"

namespace tessaril::libp2p::identify {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

/// How long one exchange may take before it is abandoned.
constexpr auto EXCHANGE_TIMEOUT = std::chrono::seconds(60);

// The ByteView fields own nothing, so the buffers behind them, such as a received frame, have to
// outlive the Message.
struct Message {
    static constexpr std::string_view NAME = "Identify";
    std::optional<ByteView> public_key;
    std::vector<ByteView> listen_addrs;
    std::vector<ByteView> protocols;
    std::optional<ByteView> observed_addr;
    std::optional<ByteView> protocol_version;
    std::optional<ByteView> agent_version;
    std::optional<ByteView> signed_peer_record;

    template <class Sink>
    void write_fields(Sink& s) const {
        // Fields go out in this fixed order, not by number. merge_field() switches on the number
        // and so accepts them in any order.
        if (protocol_version) s.bytes_always(5, *protocol_version);
        if (agent_version) s.bytes_always(6, *agent_version);
        if (public_key) s.bytes_always(1, *public_key);
        for (auto a : listen_addrs) s.bytes_always(2, a);
        if (observed_addr) s.bytes_always(4, *observed_addr);
        for (auto p : protocols) s.bytes_always(3, p);
        if (signed_peer_record) s.bytes_always(8, *signed_peer_record);
    }
    Result<bool, proto::DecodeError> merge_field(proto::FieldCursor& c) {
        // If a single-valued field occurs twice the last one wins, while listen addresses and
        // protocols append. An unknown number returns false without reading the value and is not
        // an error here.
        switch (c.number()) {
        case 1: public_key = TESSARIL_TRY(c.read_bytes_view("publicKey")); return true;
        case 2: listen_addrs.push_back(TESSARIL_TRY(c.read_bytes_view("listenAddrs"))); return true;
        case 3: protocols.push_back(TESSARIL_TRY(c.read_bytes_view("protocols"))); return true;
        case 4: observed_addr = TESSARIL_TRY(c.read_bytes_view("observedAddr")); return true;
        case 5: protocol_version = TESSARIL_TRY(c.read_bytes_view("protocolVersion")); return true;
        case 6: agent_version = TESSARIL_TRY(c.read_bytes_view("agentVersion")); return true;
        case 8: signed_peer_record = TESSARIL_TRY(c.read_bytes_view("signedPeerRecord")); return true;
        default: return false;
        }
    }
};

Bytes encode_once(const Info& info, const Bytes& key) {
    Message m;
    m.public_key = key;
    std::vector<Bytes> addrs;
    for (const auto& a : info.listen_addrs) m.listen_addrs.push_back(a.bytes());
    for (const auto& p : info.protocols) m.protocols.push_back(as_bytes(p));
    Bytes observed;
    if (info.observed_addr) m.observed_addr = info.observed_addr->bytes();
    m.protocol_version = as_bytes(info.protocol_version);
    m.agent_version = as_bytes(info.agent_version);
    if (info.signed_peer_record) m.signed_peer_record = info.signed_peer_record->bytes();
    return proto::encode(m);
}

}  // namespace

Bytes encode_message(const Info& info) {
    // Encoded once and reused, because encode_once() may run many times while the message is
    // trimmed.
    const Bytes key = info.public_key.encode_protobuf();
    Bytes out = encode_once(info, key);
    if (out.size() <= MAX_MESSAGE_SIZE) return out;
    // Too long for the smallest reader: shed what matters least first.
    Info trimmed = info;
    // Addresses go from the back. announced() puts external addresses after listen addresses, so
    // in an Info built by info_for() the external ones go first. Encoding again after each removal
    // measures the real size.
    while (out.size() > MAX_MESSAGE_SIZE && !trimmed.listen_addrs.empty()) {
        trimmed.listen_addrs.pop_back();
        out = encode_once(trimmed, key);
    }
    // Still too long here means the plain address list is already empty. The signed record cannot
    // be shortened without breaking its signature, so it goes as a whole.
    if (out.size() > MAX_MESSAGE_SIZE) {
        trimmed.signed_peer_record.reset();
        out = encode_once(trimmed, key);
    }
    while (out.size() > MAX_MESSAGE_SIZE && !trimmed.protocols.empty()) {
        trimmed.protocols.pop_back();
        out = encode_once(trimmed, key);
    }
    return out;
}

Result<Info, Error> decode_message(ByteView bytes, const PeerId& peer) {
    if (bytes.size() > MAX_MESSAGE_SIZE) return Error{"message too long"};
    auto m = proto::decode<Message>(bytes);
    if (!m) return Error{m.error().message()};
    if (!m->public_key) return Error{"message has no public key"};
    auto key = PublicKey::decode_protobuf(*m->public_key);
    if (!key) return Error{"public key: " + key.error().message()};
    // Ties the message to the connection: the key inside has to yield the peer id the caller
    // expects, or the whole message is refused.
    if (key->to_peer_id() != peer) return Error{"public key of another peer"};
    Info info{*key, {}, {}, {}, {}, {}, {}};
    // The strings are copied out of the frame, so the Info stays valid after the received bytes
    // are gone.
    if (m->protocol_version) info.protocol_version = std::string(as_chars(*m->protocol_version));
    if (m->agent_version) info.agent_version = std::string(as_chars(*m->agent_version));
    for (auto a : m->listen_addrs)
        if (auto addr = Multiaddr::from_bytes(a)) info.listen_addrs.push_back(std::move(*addr));  // others: that one only
    for (auto p : m->protocols) info.protocols.emplace_back(as_chars(p));
    if (m->observed_addr)
        if (auto addr = Multiaddr::from_bytes(*m->observed_addr)) info.observed_addr = std::move(*addr);
    if (m->signed_peer_record) {
        // A record that does not hold up is dropped; the message still counts.
        if (auto env = SignedEnvelope::decode(*m->signed_peer_record)) {
            if (auto rec = PeerRecord::from_envelope(*env); rec && rec->peer_id() == peer) {
                // The signed addresses replace the plain ones read above instead of adding to
                // them.
                info.listen_addrs = rec->addresses();
                info.signed_peer_record = *env;
            }
        }
    }
    return info;
}

namespace detail {

/// What this node says about itself, shared by the behaviour and its handlers
/// (all on the swarm's task).
struct Local {
    Keypair identity;
    PublicKey public_key;
    Config config;
    std::vector<Multiaddr> listen_addrs;
    std::vector<Multiaddr> external_addrs;
    // The last signed record, reused until an address change sets record_stale. It is empty if
    // signing failed, and the next attempt then waits for another change.
    std::optional<SignedEnvelope> record;
    bool record_stale = true;
    std::uint64_t record_seq = 0;

    std::vector<Multiaddr> announced() const {
        // The signed record is built from this list too, so hidden listen addresses stay out of
        // both places.
        if (config.hide_listen_addrs) return external_addrs;
        std::vector<Multiaddr> out = listen_addrs;
        for (const auto& a : external_addrs)
            if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
        return out;
    }

    Info info_for(const Multiaddr& observed, const std::vector<std::string>& protocols) {
        Info info{public_key, config.protocol_version, config.agent_version, announced(), protocols, observed, {}};
        // Signing is put off until a message needs the record, so several address changes in a row
        // cost one signature.
        if (config.include_signed_record) {
            if (record_stale) {
                // Sequence numbers only grow: wall-clock milliseconds, or one more.
                const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                std::chrono::system_clock::now().time_since_epoch())
                                                                .count());
                // After a last number of 1000, a clock at 5000 gives 5000, while a clock set back
                // to 990 gives 1001.
                record_seq = std::max(record_seq + 1, now);
                auto r = PeerRecord::sign(identity, record_seq, info.listen_addrs);
                record = r ? std::optional<SignedEnvelope>(r->envelope()) : std::nullopt;
                record_stale = false;
            }
            info.signed_peer_record = record;
        }
        return info;
    }
};

}  // namespace detail

namespace {

runtime::Task<Result<Info, Error>> read_info(Stream& s, PeerId peer) {
    auto body = co_await framing::read_uvarint_frame(s, MAX_MESSAGE_SIZE);
    if (!body) co_return Error{body.error().message()};
    co_return decode_message(*body, peer);
}

/// Reads the remote's message from a stream we opened (or it pushed).
runtime::Task<void> receive(std::shared_ptr<Mailbox<Event>> box, NegotiatedStream s, ConnectionId id, PeerId peer,
                            bool pushed) {
    // Whichever finishes first cancels the other; index 1 means the timer won.
    auto r = co_await (read_info(*s.stream, peer) || runtime::sleep_for(EXCHANGE_TIMEOUT));
    if (r.index() == 1) {
        box->push(event::Failed{id, peer, Error{"timed out"}});
        co_return;
    }
    auto info = std::get<0>(std::move(r));
    (void)co_await s.stream->close_write();  // done with the stream either way
    if (!info)
        box->push(event::Failed{id, peer, info.error()});
    else if (pushed)
        box->push(event::Pushed{id, peer, std::move(*info)});
    else
        box->push(event::Received{id, peer, std::move(*info)});
}

runtime::Task<Result<void, TransportError>> send_frame(Stream& s, Bytes frame) {
    // Neither the write nor the wait for the remote has a time limit of its own; answer() bounds
    // them together with EXCHANGE_TIMEOUT.
    if (auto w = co_await s.write(frame); !w) co_return w.error();
    if (auto c = co_await s.close_write(); !c) co_return c.error();
    // Wait for the remote to finish, so dropping the stream resets nothing.
    std::uint8_t b;
    (void)co_await s.read_some({&b, 1});
    co_return Result<void, TransportError>{};
}

// Takes a finished frame, so the task needs nothing from Local. It ends in one event: Sent, or
// Failed after a timeout or a stream error.
runtime::Task<void> answer(std::shared_ptr<Mailbox<Event>> box, NegotiatedStream s, Bytes frame, ConnectionId id,
                           PeerId peer) {
    auto r = co_await (send_frame(*s.stream, std::move(frame)) || runtime::sleep_for(EXCHANGE_TIMEOUT));
    if (r.index() == 1)
        box->push(event::Failed{id, peer, Error{"timed out"}});
    else if (auto& w = std::get<0>(r); !w)
        box->push(event::Failed{id, peer, Error{w.error().message()}});
    else
        box->push(event::Sent{id, peer});
}

// Runs the protocol for one connection: it answers requests, takes in pushed messages and asks the
// remote again after every interval. The stream callbacks just store what they are given, and the
// work starts in poll().
class Handler final : public ConnectionHandler {
public:
    Handler(std::shared_ptr<detail::Local> local, ConnectionId id, PeerId peer, Multiaddr remote)
        : m_local(std::move(local)), m_id(id), m_peer(std::move(peer)), m_remote(std::move(remote)) {}

    [[nodiscard]] std::vector<std::string> inbound_protocols() const override {
        return {std::string(PROTOCOL), std::string(PUSH_PROTOCOL)};
    }
    void on_inbound_stream(NegotiatedStream stream) override { m_inbound.push_back(std::move(stream)); }
    void on_outbound_stream(NegotiatedStream stream, std::any) override {
        m_outbound.push_back(std::move(stream));
        // Marks the end of opening the stream, not of the exchange, which receive() carries on by
        // itself.
        m_in_flight = false;
    }
    void on_outbound_failure(TransportError error, std::any) override {
        // Clearing the flag does not retry at once: the next request still waits for m_next.
        m_in_flight = false;
        m_box->push(event::Failed{m_id, m_peer, Error{error.message()}});
    }
    void on_local_protocols(const std::vector<std::string>& protocols) override { m_protocols = protocols; }

    std::optional<HandlerAction> poll(PollContext& cx) override {
        // Streams are taken up here, where the runtime is at hand.
        for (auto& s : m_inbound) {
            if (s.protocol == PUSH_PROTOCOL) {
                (void)cx.runtime().spawn(receive(m_box, std::move(s), m_id, m_peer, true));
            } else {
                // Built here on the swarm's task, because info_for() may sign a record and change
                // Local. The spawned task gets the bytes alone.
                Bytes frame = framing::uvarint_frame(encode_message(m_local->info_for(m_remote, m_protocols)));
                (void)cx.runtime().spawn(answer(m_box, std::move(s), std::move(frame), m_id, m_peer));
            }
        }
        m_inbound.clear();
        for (auto& s : m_outbound) (void)cx.runtime().spawn(receive(m_box, std::move(s), m_id, m_peer, false));
        m_outbound.clear();

        // Finished exchanges are handed out before a new one is requested, one per call.
        if (auto e = m_box->pop(cx)) return HandlerAction(std::any(std::move(*e)));
        if (!m_in_flight) {
            if (!m_next || cx.now() >= *m_next) {
                m_in_flight = true;
                // Counted from the request, not from its answer. With an interval of 300 seconds,
                // a request at second 0 is followed by one at second 300 at the earliest, even if
                // the first fails sooner.
                m_next = cx.now() + m_local->config.interval;
                return HandlerAction(OutboundStreamRequest{{std::string(PROTOCOL)}, {}});
            }
            // No timer is set while a stream is being opened. Once a stream callback has cleared
            // m_in_flight, the next poll that gets this far sets it.
            cx.wake_at(*m_next);
        }
        return std::nullopt;
    }

private:
    std::shared_ptr<detail::Local> m_local;
    ConnectionId m_id;
    PeerId m_peer;
    Multiaddr m_remote;
    std::vector<std::string> m_protocols;
    std::vector<NegotiatedStream> m_inbound, m_outbound;
    // Shared with the spawned tasks, so the mailbox still exists if one of them pushes after the
    // handler is destroyed.
    std::shared_ptr<Mailbox<Event>> m_box = std::make_shared<Mailbox<Event>>();
    std::optional<runtime::Instant> m_next;  // none: identify at once
    bool m_in_flight = false;
};

}  // namespace

Behaviour::Behaviour(Keypair identity, Config config)
    : m_local(std::make_shared<detail::Local>(
          detail::Local{identity, identity.public_key(), std::move(config), {}, {}, {}, true, 0})) {}

std::unique_ptr<ConnectionHandler> Behaviour::make_handler(ConnectionId id, const PeerId& peer,
                                                           const Multiaddr& remote) {
    // The address goes back to the remote as its observed address, so the peer id part is removed
    // first.
    return std::make_unique<Handler>(m_local, id, peer, remote.without_peer_id());
}

Result<std::unique_ptr<ConnectionHandler>, ConnectionDenied> Behaviour::handle_established_inbound_connection(
    ConnectionId id, const PeerId& peer, const Multiaddr&, const Multiaddr& remote) {
    return make_handler(id, peer, remote);
}

Result<std::unique_ptr<ConnectionHandler>, ConnectionDenied> Behaviour::handle_established_outbound_connection(
    ConnectionId id, const PeerId& peer, const Multiaddr& address) {
    return make_handler(id, peer, address);
}

Result<std::vector<Multiaddr>, ConnectionDenied> Behaviour::handle_pending_outbound_connection(
    ConnectionId, const std::optional<PeerId>& peer, const std::vector<Multiaddr>&) {
    // Without a peer id there is nothing to look up. The empty list adds no address and does not
    // deny the dial.
    if (!peer) return std::vector<Multiaddr>{};
    return cached_addresses(*peer);
}

std::optional<SignedEnvelope> Behaviour::local_record() {
    // Goes through info_for() to share its cached record, so this call may sign a new one. The
    // rest of the Info is thrown away, and the result is empty when include_signed_record is off.
    return m_local->info_for(Multiaddr{}, {}).signed_peer_record;
}

std::vector<Multiaddr> Behaviour::cached_addresses(const PeerId& peer) const {
    // Reading leaves the order alone, so eviction goes by the time of the last identification, not
    // of the last use.
    for (const auto& [p, addrs] : m_cache)
        if (p == peer) return addrs;
    return {};
}

void Behaviour::remember(const PeerId& peer, const std::vector<Multiaddr>& addresses) {
    // Removing first keeps one entry per peer and moves a known peer to the front. With a
    // cache_size of 2 and B, A held, remembering C leaves C, B. With a size of 0 nothing is kept.
    m_cache.remove_if([&](const auto& e) { return e.first == peer; });
    if (m_local->config.cache_size == 0) return;
    m_cache.emplace_front(peer, addresses);
    while (m_cache.size() > m_local->config.cache_size) m_cache.pop_back();
}

void Behaviour::on_swarm_event(const FromSwarm& event) {
    auto& l = *m_local;
    auto add = [&](std::vector<Multiaddr>& v, const Multiaddr& a) {
        if (std::find(v.begin(), v.end(), a) == v.end()) v.push_back(a);
        // The signed record lists these addresses, so the next info_for() has to sign again.
        l.record_stale = true;
    };
    auto drop = [&](std::vector<Multiaddr>& v, const Multiaddr& a) {
        v.erase(std::remove(v.begin(), v.end(), a), v.end());
        l.record_stale = true;
    };
    if (auto* e = std::get_if<from_swarm::NewListenAddr>(&event)) add(l.listen_addrs, e->address);
    else if (auto* x = std::get_if<from_swarm::ExpiredListenAddr>(&event)) drop(l.listen_addrs, x->address);
    else if (auto* c = std::get_if<from_swarm::ExternalAddrConfirmed>(&event)) add(l.external_addrs, c->address);
    else if (auto* d = std::get_if<from_swarm::ExternalAddrExpired>(&event)) drop(l.external_addrs, d->address);
}

void Behaviour::on_connection_handler_event(const PeerId&, ConnectionId, std::any event) {
    auto* e = std::any_cast<Event>(&event);
    if (!e) return;
    if (auto* r = std::get_if<event::Received>(e)) {
        // Has to come before the event is moved below, because r points into it. Pushed messages
        // are forwarded without touching the cache.
        remember(r->peer, r->info.listen_addrs);
        if (r->info.observed_addr) m_out.push_back(NewExternalAddrCandidate{*r->info.observed_addr});
    }
    m_out.push_back(GenerateEvent<Event>{std::move(*e)});
}

std::optional<ToSwarm<Event>> Behaviour::poll(PollContext&) {
    if (m_out.empty()) return std::nullopt;
    auto out = std::move(m_out.front());
    m_out.pop_front();
    return out;
}

}  // namespace tessaril::libp2p::identify
