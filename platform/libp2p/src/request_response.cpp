/*
 * Runs request and response exchanges over a connection's streams, one stream per exchange.
 * Behaviour gives outgoing requests their ids, holds them until a connection exists and passes
 * them to that connection's Handler, which asks for a stream and spawns a task to run the codec on
 * it. Tasks report through a mailbox; Handler::poll drains it towards on_connection_handler_event,
 * which updates the bookkeeping and queues the public events for Behaviour::poll. An inbound
 * request reaches the application the same way, with a ResponseChannel that send_response later
 * fulfils.
 */
#include "tessaril/libp2p/request_response.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <array>
#include <unordered_set>

namespace tessaril::libp2p::request_response {

using namespace boost::asio::experimental::awaitable_operators;

std::string OutboundFailure::message() const {
    switch (kind) {
    case Kind::DialFailure: return "the requested peer could not be dialled";
    case Kind::Timeout: return "no response within the request timeout";
    case Kind::ConnectionClosed: return "the connection closed before the response came";
    case Kind::UnsupportedProtocols: return "the peer supports none of the request protocols";
    case Kind::TooManyStreams: return "too many request streams on the connection";
    case Kind::Io: return detail;
    }
    return detail;
}

std::string InboundFailure::message() const {
    switch (kind) {
    case Kind::Timeout: return "the request was not read and answered within the request timeout";
    case Kind::ConnectionClosed: return "the connection closed before the response was sent";
    case Kind::UnsupportedProtocols: return "none of the peer's request protocols is supported here";
    case Kind::ResponseOmission: return "the request was dropped without a response";
    case Kind::ResponseQueueFull: return "too many response bytes are waiting for the peer";
    case Kind::Io: return detail;
    }
    return detail;
}

bool ResponseChannel::is_open() const { return m_tx.valid() && !m_tx.is_closed(); }

// ---------------------------------------------------------------- codecs

namespace {

const std::string WRITE_ZERO = "write zero";
const std::string DATA_TOO_LARGE = "data too large";

CodecError io(const TransportError& e) {
    // A stream that takes no more bytes (its write side already closed)
    // wrote nothing of the message.
    if (e.kind == TransportError::Kind::Yamux && e.detail == "write after close") return CodecError{WRITE_ZERO};
    return CodecError{e.message()};
}

runtime::Task<Result<void, CodecError>> write_all(Stream& s, ByteView data) {
    if (data.empty()) co_return Result<void, CodecError>{};
    if (auto w = co_await s.write(data); !w) co_return io(w.error());
    co_return Result<void, CodecError>{};
}

runtime::Task<Result<Bytes, CodecError>> read_all(Stream& s, std::size_t limit) {
    auto r = co_await read_to_end(s, limit);
    if (!r) co_return io(r.error());
    co_return std::move(*r);
}

// Reads a 4-byte big-endian length and then that many bytes. A header of 00 00 01 2c gives 256 +
// 44 = 300. The limit is checked before the body is allocated, so an announced length alone cannot
// cause a larger allocation. Length 0 yields an empty body with no second read.
runtime::Task<Result<Bytes, CodecError>> read_frame(Stream& s, std::size_t limit) {
    std::array<std::uint8_t, 4> header{};
    if (auto r = co_await read_exact(s, header); !r) co_return io(r.error());
    const std::uint32_t len = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                              (std::uint32_t{header[2]} << 8) | header[3];
    if (len > limit) co_return CodecError{DATA_TOO_LARGE};
    Bytes body(len);
    if (len > 0)
        if (auto r = co_await read_exact(s, body); !r) co_return io(r.error());
    co_return body;
}

runtime::Task<Result<void, CodecError>> write_frame(Stream& s, Bytes body, std::size_t limit) {
    // The second test guards the cast below: a longer body would have its length truncated to 32
    // bits even if limit allowed it.
    if (body.size() > limit || body.size() > 0xffffffffu) co_return CodecError{DATA_TOO_LARGE};
    const auto len = static_cast<std::uint32_t>(body.size());
    Bytes frame;
    frame.reserve(4 + body.size());
    for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(len >> shift));
    frame.insert(frame.end(), body.begin(), body.end());
    co_return co_await write_all(s, frame);
}

}  // namespace

runtime::Task<Result<Bytes, CodecError>> ReadToEndCodec::read_request(Stream& s) const {
    return read_all(s, m_max_request);
}
runtime::Task<Result<Bytes, CodecError>> ReadToEndCodec::read_response(Stream& s) const {
    return read_all(s, m_max_response);
}
// This has to be a coroutine of its own: write_all takes only a view, and the co_await keeps
// request alive in this frame until the write ends. Returning the write_all task directly would
// leave the view dangling.
runtime::Task<Result<void, CodecError>> ReadToEndCodec::write_request(Stream& s, Bytes request) const {
    auto r = co_await write_all(s, request);
    co_return r;
}
runtime::Task<Result<void, CodecError>> ReadToEndCodec::write_response(Stream& s, Bytes response) const {
    auto r = co_await write_all(s, response);
    co_return r;
}

runtime::Task<Result<Bytes, CodecError>> LengthPrefixedCodec::read_request(Stream& s) const {
    return read_frame(s, m_max_request);
}
runtime::Task<Result<Bytes, CodecError>> LengthPrefixedCodec::read_response(Stream& s) const {
    return read_frame(s, m_max_response);
}
runtime::Task<Result<void, CodecError>> LengthPrefixedCodec::write_request(Stream& s, Bytes request) const {
    return write_frame(s, std::move(request), m_max_request);
}
runtime::Task<Result<void, CodecError>> LengthPrefixedCodec::write_response(Stream& s, Bytes response) const {
    return write_frame(s, std::move(response), m_max_response);
}

// ---------------------------------------------------------------- handler

namespace impl {

struct OutboundNotice {
    OutboundRequestId id;
    Bytes request;
};

namespace h {
// Events a handler passes to the Behaviour. For an inbound stream Request comes first and is
// followed by one InFail or Sent; InFail can also come alone. An outbound request ends in one
// Response or OutFail.
struct Request { InboundRequestId id; Bytes request; ResponseChannel channel; };
struct Response { OutboundRequestId id; Bytes response; };
struct OutFail { OutboundRequestId id; OutboundFailure error; };
struct InFail { InboundRequestId id; InboundFailure error; };
struct Sent { InboundRequestId id; };
}  // namespace h
using HandlerEvent = std::variant<h::Request, h::Response, h::OutFail, h::InFail, h::Sent>;

// The stream is taken by reference, so the caller must keep it alive until the task ends; outbound
// does so by owning the NegotiatedStream.
runtime::Task<Result<Bytes, CodecError>> exchange(std::shared_ptr<const Codec> codec, Stream& s, Bytes request) {
    if (auto w = co_await codec->write_request(s, std::move(request)); !w) co_return w.error();
    // The request ends with the write side: a reader to the end needs it.
    if (auto c = co_await s.close_write(); !c) co_return io(c.error());
    co_return co_await codec->read_response(s);
}

// Pushes exactly one event on each outcome, which Handler::poll relies on to give back the
// stream's slot. It holds its own references to the mailbox and codec and does not touch the
// Handler.
runtime::Task<void> outbound(std::shared_ptr<Mailbox<HandlerEvent>> box, std::shared_ptr<const Codec> codec,
                             NegotiatedStream s, OutboundNotice n, runtime::Duration timeout) {
    // The || operator completes with whichever side finishes first and cancels the other; index 1
    // means the sleep won. One timeout covers writing the request and reading the response
    // together.
    auto r = co_await (exchange(codec, *s.stream, std::move(n.request)) || runtime::sleep_for(timeout));
    if (r.index() == 1) {
        s.stream->reset();
        box->push(h::OutFail{n.id, {OutboundFailure::Kind::Timeout, {}}});
    } else if (auto& resp = std::get<0>(r); !resp) {
        s.stream->reset();
        box->push(h::OutFail{n.id, {OutboundFailure::Kind::Io, resp.error().message()}});
    } else {
        box->push(h::Response{n.id, std::move(*resp)});
    }
}

// Closing the write side marks the end of the response for a peer that reads to the end. Success
// therefore means that both the write and the close went through, and only then does inbound
// report h::Sent.
runtime::Task<Result<void, CodecError>> answer(std::shared_ptr<const Codec> codec, Stream& s, Bytes response) {
    if (auto w = co_await codec->write_response(s, std::move(response)); !w) co_return w.error();
    if (auto c = co_await s.close_write(); !c) co_return io(c.error());
    co_return Result<void, CodecError>{};
}

}  // namespace impl

using namespace impl;

/// The per-connection part: one task per stream, results through the mailbox.
struct Handler final : ConnectionHandler {
    Handler(std::shared_ptr<const Codec> c, std::vector<std::string> in, std::vector<std::string> out, Config cfg,
            PeerId p, std::shared_ptr<std::atomic<std::uint64_t>> next_inbound)
        : codec(std::move(c)),
          in_protocols(std::move(in)),
          out_protocols(std::move(out)),
          config(cfg),
          peer(std::move(p)),
          next_inbound_id(std::move(next_inbound)) {}
    // Tasks still running when the handler goes away are aborted and may never push a final event;
    // the Behaviour fails such exchanges from its own outstanding set when the connection closes.
    ~Handler() override {
        for (auto& t : tasks) t.abort();
    }

    [[nodiscard]] std::vector<std::string> inbound_protocols() const override { return in_protocols; }
    void on_inbound_stream(NegotiatedStream s) override {
        // Over the limit the stream is reset before it gets an id, so no event reaches the
        // application.
        if (active >= config.max_concurrent_streams) {
            s.stream->reset();
            return;
        }
        ++active;
        inbound_todo.push_back(std::move(s));
    }
    void on_outbound_stream(NegotiatedStream s, std::any info) override {
        // info is the id that poll put into its OutboundStreamRequest. It has to be exactly a
        // std::uint64_t, as this any_cast throws on another type.
        const auto id = std::any_cast<std::uint64_t>(info);
        auto it = requested.find(id);
        if (it == requested.end()) return s.stream->reset();
        outbound_todo.emplace_back(std::move(s), OutboundNotice{{id}, std::move(it->second)});
        requested.erase(it);
    }
    void on_outbound_failure(TransportError e, std::any info) override {
        const auto id = std::any_cast<std::uint64_t>(info);
        requested.erase(id);
        // No task exists for this request, so its slot is released here, and the failure goes
        // through immediate, which poll does not count down again.
        --active;
        const auto kind = e.kind == TransportError::Kind::UnsupportedProtocols ? OutboundFailure::Kind::UnsupportedProtocols
                                                                                 : OutboundFailure::Kind::Io;
        immediate.push_back(h::OutFail{{id}, {kind, kind == OutboundFailure::Kind::Io ? e.message() : ""}});
    }
    void on_behaviour_event(std::any notice) override {
        auto* n = std::any_cast<OutboundNotice>(&notice);
        if (!n) return;
        if (active >= config.max_concurrent_streams) {
            immediate.push_back(h::OutFail{n->id, {OutboundFailure::Kind::TooManyStreams, {}}});
            return;
        }
        // The slot is taken here, before a stream is even asked for, so queued requests count
        // towards the limit and keep the connection alive.
        ++active;
        to_request.push_back(std::move(*n));
    }
    [[nodiscard]] bool keep_alive() const override { return active > 0; }

    // Spawns tasks for the streams collected since the last call, then returns at most one action:
    // first failures recorded without a task, then mailbox events, then requests for new streams.
    // The rest stays queued for later calls.
    std::optional<HandlerAction> poll(PollContext& cx) override {
        auto rt = cx.runtime();
        for (auto& s : inbound_todo) {
            // The counter is shared by the handlers of one Behaviour, so inbound ids are unique
            // across its connections; response_sizes and refused_for_queue are keyed by the id
            // alone.
            const InboundRequestId id{next_inbound_id->fetch_add(1)};
            tasks.push_back(rt.spawn(inbound(box, codec, std::move(s), id, peer, config.request_timeout)));
        }
        // The elements have been moved from; without the clear, the next poll would spawn tasks on
        // them again.
        inbound_todo.clear();
        for (auto& [s, n] : outbound_todo)
            tasks.push_back(rt.spawn(outbound(box, codec, std::move(s), std::move(n), config.request_timeout)));
        outbound_todo.clear();
        // Without this the vector would keep a handle for every stream the connection ever
        // carried.
        std::erase_if(tasks, [](const auto& t) { return t.is_finished(); });

        if (!immediate.empty()) {
            auto e = std::move(immediate.front());
            immediate.pop_front();
            return HandlerAction(std::any(std::make_shared<HandlerEvent>(std::move(e))));
        }
        if (auto e = box->pop(cx)) {
            // Request leaves the count alone, since its stream still has a response to send; the
            // other kinds end a stream and give back one slot. An inbound exchange that yields
            // Request and then Sent thus has one increment and one decrement.
            if (!std::holds_alternative<h::Request>(*e)) --active;  // the stream's last word
            // Shared, as std::any copies and a response channel cannot be copied.
            return HandlerAction(std::any(std::make_shared<HandlerEvent>(std::move(*e))));
        }
        if (!to_request.empty()) {
            auto n = std::move(to_request.front());
            to_request.pop_front();
            // Stored before the action is returned, so that on_outbound_stream can find the
            // request by the id carried in the stream request's info.
            requested.emplace(n.id.value, std::move(n.request));
            return HandlerAction(OutboundStreamRequest{out_protocols, std::uint64_t{n.id.value}});
        }
        return std::nullopt;
    }

    // Serves one inbound stream: reads the request, hands it out with a channel, waits for the
    // answer and writes it. It is static and gets what it needs as arguments, so the task holds no
    // pointer to the Handler.
    static runtime::Task<void> inbound(std::shared_ptr<Mailbox<HandlerEvent>> box, std::shared_ptr<const Codec> codec,
                                       NegotiatedStream s, InboundRequestId id, PeerId peer,
                                       runtime::Duration timeout) {
        // One absolute deadline spans all three waits. With a 10 s timeout, a read of 4 s and an
        // application taking 5 s leave 1 s for the write.
        const auto deadline = runtime::Clock::now() + timeout;
        auto fail = [&](InboundFailure::Kind kind, std::string detail = {}) {
            s.stream->reset();
            box->push(h::InFail{id, {kind, std::move(detail)}});
        };
        auto req = co_await (codec->read_request(*s.stream) || runtime::sleep_until(deadline));
        if (req.index() == 1) co_return fail(InboundFailure::Kind::Timeout);
        if (auto& r = std::get<0>(req); !r) co_return fail(InboundFailure::Kind::Io, r.error().message());
        // The receiving end stays in this frame. If the application drops the channel unused, recv
        // yields an empty result, and that becomes ResponseOmission.
        auto [tx, rx] = runtime::oneshot::channel<Bytes>();
        box->push(h::Request{id, std::move(std::get<0>(req).value()), ResponseChannel(id, peer, std::move(tx))});
        auto resp = co_await (rx.recv() || runtime::sleep_until(deadline));
        if (resp.index() == 1) co_return fail(InboundFailure::Kind::Timeout);
        if (!std::get<0>(resp)) co_return fail(InboundFailure::Kind::ResponseOmission);
        auto w = co_await (answer(codec, *s.stream, std::move(std::get<0>(resp).value())) ||
                           runtime::sleep_until(deadline));
        if (w.index() == 1) co_return fail(InboundFailure::Kind::Timeout);
        if (auto& r = std::get<0>(w); !r) co_return fail(InboundFailure::Kind::Io, r.error().message());
        box->push(h::Sent{id});
    }

    std::shared_ptr<const Codec> codec;
    std::vector<std::string> in_protocols, out_protocols;
    Config config;
    PeerId peer;
    std::shared_ptr<std::atomic<std::uint64_t>> next_inbound_id;
    std::shared_ptr<Mailbox<HandlerEvent>> box = std::make_shared<Mailbox<HandlerEvent>>();
    // Slots in use, inbound and outbound together: raised when a stream or request is accepted,
    // lowered when its final event or failure is handled. It drives both the stream limit and
    // keep_alive.
    std::size_t active = 0;
    std::deque<HandlerEvent> immediate;
    std::vector<NegotiatedStream> inbound_todo;
    std::vector<std::pair<NegotiatedStream, OutboundNotice>> outbound_todo;
    std::deque<OutboundNotice> to_request;
    std::unordered_map<std::uint64_t, Bytes> requested;
    std::vector<runtime::JoinHandle<void>> tasks;
};

// ---------------------------------------------------------------- behaviour

namespace detail {

struct Shared {
    std::vector<std::string> in_protocols, out_protocols;
    std::shared_ptr<const Codec> codec;
    Config config;
    std::uint64_t next_outbound = 1;
    std::shared_ptr<std::atomic<std::uint64_t>> next_inbound = std::make_shared<std::atomic<std::uint64_t>>(1);

    std::unordered_map<PeerId, std::vector<ConnectionId>> connections;
    std::unordered_map<PeerId, std::vector<OutboundNotice>> waiting_dial;
    struct Outstanding {
        std::unordered_set<std::uint64_t> out, in;
    };
    // Ids still without a final event, per connection, so that closing one can fail each of them.
    std::unordered_map<ConnectionId, Outstanding> outstanding;
    std::unordered_map<PeerId, std::size_t> pending_response_bytes;
    std::unordered_map<std::uint64_t, std::pair<PeerId, std::size_t>> response_sizes;  // by inbound id
    std::unordered_set<std::uint64_t> refused_for_queue;                                // inbound ids
    std::deque<ToSwarm<Event>> out;

    // Gives back the bytes a response held once its exchange ends, and does nothing for a request
    // that never got an answer. With 700 pending, releasing 300 leaves 400; releasing the last 400
    // removes the peer's entry. The min keeps the unsigned count from wrapping below zero.
    void release_response(std::uint64_t inbound_id) {
        auto it = response_sizes.find(inbound_id);
        if (it == response_sizes.end()) return;
        auto& pending = pending_response_bytes[it->second.first];
        pending -= std::min(pending, it->second.second);
        if (pending == 0) pending_response_bytes.erase(it->second.first);
        response_sizes.erase(it);
    }
    void emit(Event e) { out.push_back(GenerateEvent<Event>{std::move(e)}); }
};

}  // namespace detail

Behaviour::Behaviour(std::vector<std::pair<std::string, ProtocolSupport>> protocols, std::shared_ptr<const Codec> codec,
                     Config config)
    : m(std::make_unique<detail::Shared>()) {
    // A support value that is neither Inbound nor Outbound puts the name in both lists. The order
    // given by the caller is kept.
    for (auto& [name, support] : protocols) {
        if (support != ProtocolSupport::Outbound) m->in_protocols.push_back(name);
        if (support != ProtocolSupport::Inbound) m->out_protocols.push_back(name);
    }
    m->codec = std::move(codec);
    m->config = config;
}
Behaviour::Behaviour(Behaviour&&) noexcept = default;
Behaviour& Behaviour::operator=(Behaviour&&) noexcept = default;
Behaviour::~Behaviour() = default;

// Reports no failure directly: the outcome arrives later as an event with the returned id.
// addresses is used only when this call starts the dial; with an open connection, or other
// requests already waiting for a dial, it is ignored.
OutboundRequestId Behaviour::send_request(const PeerId& peer, Bytes request, std::vector<Multiaddr> addresses) {
    const OutboundRequestId id{m->next_outbound++};
    OutboundNotice n{id, std::move(request)};
    if (auto c = m->connections.find(peer); c != m->connections.end() && !c->second.empty()) {
        const ConnectionId conn = c->second.front();
        m->outstanding[conn].out.insert(id.value);
        m->out.push_back(NotifyHandler{peer, conn, std::move(n)});
        return id;
    }
    auto& waiting = m->waiting_dial[peer];
    waiting.push_back(std::move(n));
    if (waiting.size() == 1) {  // the first asks for the dial; the rest ride on it
        auto opts = DialOpts::to_peer(peer, std::move(addresses));
        opts.extend_addresses_through_behaviour = true;
        m->out.push_back(std::move(opts));
    }
    return id;
}

// An error result hands the response back to the caller. The channel is taken by value and ends
// with the call, so a refused request cannot be answered a second time.
Result<void, Bytes> Behaviour::send_response(ResponseChannel channel, Bytes response) {
    if (!channel.is_open()) return response;
    const auto size = response.size();
    // This creates a zero entry for a peer with nothing pending, so the failing paths below remove
    // it again if it is still zero.
    auto& pending = m->pending_response_bytes[channel.peer()];
    // With a limit of 1000 and 700 pending, 300 more bytes are accepted and 301 are refused.
    if (pending + size > m->config.max_pending_response_bytes) {
        // Dropping the channel fails the request; say why.
        m->refused_for_queue.insert(channel.request_id().value);
        if (pending == 0) m->pending_response_bytes.erase(channel.peer());
        return response;
    }
    auto r = std::move(channel.m_tx).send(std::move(response));
    if (!r) {
        if (pending == 0) m->pending_response_bytes.erase(channel.peer());
        return std::move(*r.error().value);
    }
    // Counted only after the send succeeded; release_response takes it back when the response is
    // sent, fails or loses its connection.
    pending += size;
    m->response_sizes.insert_or_assign(channel.request_id().value, std::pair{channel.peer(), size});
    return {};
}

bool Behaviour::is_connected(const PeerId& peer) const {
    auto it = m->connections.find(peer);
    return it != m->connections.end() && !it->second.empty();
}

Result<std::unique_ptr<ConnectionHandler>, ConnectionDenied> Behaviour::handle_established_inbound_connection(
    ConnectionId, const PeerId& peer, const Multiaddr&, const Multiaddr&) {
    return std::unique_ptr<ConnectionHandler>(std::make_unique<Handler>(m->codec, m->in_protocols, m->out_protocols,
                                                                        m->config, peer, m->next_inbound));
}

Result<std::unique_ptr<ConnectionHandler>, ConnectionDenied> Behaviour::handle_established_outbound_connection(
    ConnectionId, const PeerId& peer, const Multiaddr&) {
    return std::unique_ptr<ConnectionHandler>(std::make_unique<Handler>(m->codec, m->in_protocols, m->out_protocols,
                                                                        m->config, peer, m->next_inbound));
}

void Behaviour::on_swarm_event(const FromSwarm& event) {
    if (auto* e = std::get_if<from_swarm::ConnectionEstablished>(&event)) {
        m->connections[e->peer].push_back(e->connection_id);
        m->outstanding.emplace(e->connection_id, detail::Shared::Outstanding{});
        // The waiting requests all go to this one connection, in the order they were made. Those
        // beyond its stream limit come back as TooManyStreams.
        if (auto w = m->waiting_dial.find(e->peer); w != m->waiting_dial.end()) {
            for (auto& n : w->second) {
                m->outstanding[e->connection_id].out.insert(n.id.value);
                m->out.push_back(NotifyHandler{e->peer, e->connection_id, std::move(n)});
            }
            m->waiting_dial.erase(w);
        }
    } else if (auto* c = std::get_if<from_swarm::ConnectionClosed>(&event)) {
        auto& ids = m->connections[c->peer];
        ids.erase(std::remove(ids.begin(), ids.end(), c->connection_id), ids.end());
        if (ids.empty()) m->connections.erase(c->peer);
        // The handler's reports can no longer be relied on for these exchanges, so they are failed
        // here and the response bytes they held are given back.
        if (auto o = m->outstanding.find(c->connection_id); o != m->outstanding.end()) {
            for (auto id : o->second.out)
                m->emit(event::OutboundFailure{c->peer, c->connection_id, {id},
                                               {OutboundFailure::Kind::ConnectionClosed, {}}});
            for (auto id : o->second.in) {
                m->release_response(id);
                m->emit(event::InboundFailure{c->peer, c->connection_id, {id},
                                              {InboundFailure::Kind::ConnectionClosed, {}}});
            }
            m->outstanding.erase(o);
        }
    } else if (auto* d = std::get_if<from_swarm::DialFailure>(&event)) {
        // A dial refused because another is under way leaves the requests
        // waiting for that one.
        if (!d->peer || d->error.kind == DialError::Kind::DialPeerConditionFalse) return;
        if (is_connected(*d->peer)) return;
        if (auto w = m->waiting_dial.find(*d->peer); w != m->waiting_dial.end()) {
            for (auto& n : w->second)
                m->emit(event::OutboundFailure{*d->peer, std::nullopt, n.id,
                                               {OutboundFailure::Kind::DialFailure, {}}});
            m->waiting_dial.erase(w);
        }
    }
}

void Behaviour::on_connection_handler_event(const PeerId& peer, ConnectionId conn, std::any event) {
    // The event arrives as a shared pointer inside std::any; other types and null pointers are
    // ignored. The contents are moved out below, so an event can be handled only once.
    auto* shared = std::any_cast<std::shared_ptr<HandlerEvent>>(&event);
    if (!shared || !*shared) return;
    HandlerEvent* e = shared->get();
    auto& o = m->outstanding[conn];
    std::visit(
        [&](auto&& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, h::Request>) {
                o.in.insert(v.id.value);
                m->emit(event::Message{peer, conn, event::Request{v.id, std::move(v.request), std::move(v.channel)}});
            } else if constexpr (std::is_same_v<T, h::Response>) {
                o.out.erase(v.id.value);
                m->emit(event::Message{peer, conn, event::Response{v.id, std::move(v.response)}});
            } else if constexpr (std::is_same_v<T, h::OutFail>) {
                o.out.erase(v.id.value);
                m->emit(event::OutboundFailure{peer, conn, v.id, std::move(v.error)});
            } else if constexpr (std::is_same_v<T, h::InFail>) {
                o.in.erase(v.id.value);
                m->release_response(v.id.value);
                // erase runs first, so the mark is cleared whatever the failure was, but only an
                // omission is renamed: a timeout that struck before the dropped channel was
                // noticed stays a timeout.
                if (m->refused_for_queue.erase(v.id.value) && v.error.kind == InboundFailure::Kind::ResponseOmission)
                    v.error = {InboundFailure::Kind::ResponseQueueFull, {}};
                m->emit(event::InboundFailure{peer, conn, v.id, std::move(v.error)});
            } else if constexpr (std::is_same_v<T, h::Sent>) {
                o.in.erase(v.id.value);
                m->release_response(v.id.value);
                m->emit(event::ResponseSent{peer, conn, v.id});
            }
        },
        std::move(*e));
}

// Hands out one queued action per call, oldest first, so a request's events leave in the order
// they were emitted.
std::optional<ToSwarm<Event>> Behaviour::poll(PollContext&) {
    if (m->out.empty()) return std::nullopt;
    auto a = std::move(m->out.front());
    m->out.pop_front();
    return a;
}

}  // namespace tessaril::libp2p::request_response
