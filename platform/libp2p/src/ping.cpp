/*
 * Measures round-trip times on an outbound stream and answers the remote's pings on inbound ones.
 * Each connection has a Handler whose poll starts the coroutines: a responder per inbound stream
 * and one pinger at a time for our own stream. The pinger puts its outcomes into a shared mailbox,
 * poll takes them out, and Behaviour queues them as events with the peer and connection they
 * belong to. After a failure a new stream is asked for one interval later, unless the peer does
 * not support the protocol.
 */
#include "tessaril/libp2p/ping.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <array>

#include "tessaril/runtime/random.hpp"

namespace tessaril::libp2p::ping {

std::string Failure::message() const {
    switch (kind) {
    case Kind::Timeout: return "ping timed out";
    case Kind::Unsupported: return "ping is not supported by the peer";
    case Kind::Other: return "ping failed: " + detail;
    }
    return "ping failed";
}

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using Outcome = Result<runtime::Duration, Failure>;

// Succeeds only when exactly the bytes sent come back. The payload is taken by value, so the
// coroutine has its own copy to compare with across its suspensions.
runtime::Task<Result<void, TransportError>> echo_once(Stream& s, std::array<std::uint8_t, PING_SIZE> payload) {
    if (auto w = co_await s.write(payload); !w) co_return w.error();
    std::array<std::uint8_t, PING_SIZE> back{};
    if (auto r = co_await read_exact(s, back); !r) co_return r.error();
    if (back != payload) co_return TransportError{TransportError::Kind::Io, "the echo differs from the ping"};
    co_return Result<void, TransportError>{};
}

/// Pings over one stream until a ping fails; every outcome goes to `box`.
runtime::Task<void> pinger(std::shared_ptr<Mailbox<Outcome>> box, NegotiatedStream s, Config config) {
    for (;;) {
        std::array<std::uint8_t, PING_SIZE> payload{};
        runtime::thread_rng().fill(payload);
        const auto start = runtime::Clock::now();
        // Whichever side finishes first cancels the other. Index 1 is the timer, so a slow write
        // counts against the time-out as well as a slow echo.
        auto r = co_await (echo_once(*s.stream, payload) || runtime::sleep_for(config.timeout));
        if (r.index() == 1) {
            box->push(Failure{Failure::Kind::Timeout, {}});
            co_return;
        }
        if (auto& e = std::get<0>(r); !e) {
            box->push(Failure{Failure::Kind::Other, e.error().message()});
            co_return;
        }
        // The time covers writing the ping and reading the whole echo. The interval is waited out
        // afterwards, so with a 15 s interval and a 2 s echo, pings start 17 s apart.
        box->push(runtime::Clock::now() - start);
        co_await runtime::sleep_for(config.interval);
    }
}

/// Echoes pings until the remote stops.
runtime::Task<void> responder(NegotiatedStream s) {
    std::array<std::uint8_t, PING_SIZE> buf{};
    for (;;) {
        // Nothing is echoed until a full PING_SIZE bytes are in. An error or the end of the stream
        // simply ends the task without an event.
        if (auto r = co_await read_exact(*s.stream, buf); !r) co_return;
        if (auto w = co_await s.stream->write(buf); !w) co_return;
    }
}

class Handler final : public ConnectionHandler {
public:
    explicit Handler(Config config) : m_config(config) {}

    [[nodiscard]] std::vector<std::string> inbound_protocols() const override { return {std::string(PROTOCOL)}; }
    void on_inbound_stream(NegotiatedStream s) override { m_inbound.push_back(std::move(s)); }
    void on_outbound_stream(NegotiatedStream s, std::any) override { m_outbound = std::move(s); }
    // No PollContext is at hand here, so the retry is timed from m_now, the time of the latest
    // poll. An unsupported protocol sets no retry, because poll asks for no further stream once
    // m_unsupported is set.
    void on_outbound_failure(TransportError e, std::any) override {
        m_requested = false;
        if (e.kind == TransportError::Kind::UnsupportedProtocols) {
            m_unsupported = true;
            m_box->push(Failure{Failure::Kind::Unsupported, {}});
        } else {
            m_next = m_now + m_config.interval;
            m_box->push(Failure{Failure::Kind::Other, e.message()});
        }
    }

    std::optional<HandlerAction> poll(PollContext& cx) override {
        m_now = cx.now();
        // The join handles are not kept, so the destructor aborts the pinger but not the
        // responders.
        for (auto& s : m_inbound) (void)cx.runtime().spawn(responder(std::move(s)));
        m_inbound.clear();
        if (m_outbound) {
            // The pinger owns the stream; when it ends, a new stream is asked
            // for one interval later.
            m_task = cx.runtime().spawn(pinger(m_box, std::move(*m_outbound), m_config));
            m_outbound.reset();
        }
        if (auto o = m_box->pop(cx)) {
            // A failure popped while m_requested is set came from the pinger, which has ended with
            // its stream. A failure from on_outbound_failure has already cleared the flag, so its
            // retry time is left alone. A pinger failure seen at 40 s with a 15 s interval allows
            // the next request at 55 s.
            if (!*o && m_requested && m_task.valid()) {
                m_requested = false;
                m_next = cx.now() + m_config.interval;
            }
            return HandlerAction(std::any(std::move(*o)));
        }
        // Reached once the mailbox is empty. The flag stays set from the request until a failure,
        // which keeps a second stream from being asked for while a pinger runs.
        if (!m_requested && !m_unsupported) {
            if (!m_next || cx.now() >= *m_next) {
                m_requested = true;
                return HandlerAction(OutboundStreamRequest{{std::string(PROTOCOL)}, {}});
            }
            cx.wake_at(*m_next);
        }
        return std::nullopt;
    }

    ~Handler() override { m_task.abort(); }

private:
    Config m_config;
    std::vector<NegotiatedStream> m_inbound;
    std::optional<NegotiatedStream> m_outbound;
    // Shared with the pinger, which may still hold the mailbox after the handler is gone.
    std::shared_ptr<Mailbox<Outcome>> m_box = std::make_shared<Mailbox<Outcome>>();
    runtime::JoinHandle<void> m_task;
    std::optional<runtime::Instant> m_next;  // none: at once
    runtime::Instant m_now{};
    bool m_requested = false;  // a stream is asked for or a pinger runs on it
    bool m_unsupported = false;
};

}  // namespace

Result<std::unique_ptr<ConnectionHandler>, ConnectionDenied> Behaviour::handle_established_inbound_connection(
    ConnectionId, const PeerId&, const Multiaddr&, const Multiaddr&) {
    return std::unique_ptr<ConnectionHandler>(std::make_unique<Handler>(m_config));
}

Result<std::unique_ptr<ConnectionHandler>, ConnectionDenied> Behaviour::handle_established_outbound_connection(
    ConnectionId, const PeerId&, const Multiaddr&) {
    return std::unique_ptr<ConnectionHandler>(std::make_unique<Handler>(m_config));
}

void Behaviour::on_connection_handler_event(const PeerId& peer, ConnectionId id, std::any event) {
    // An event holding another type is ignored.
    if (auto* o = std::any_cast<Outcome>(&event)) m_events.push_back(Event{peer, id, std::move(*o)});
}

std::optional<ToSwarm<Event>> Behaviour::poll(PollContext&) {
    if (m_events.empty()) return std::nullopt;
    Event e = std::move(m_events.front());
    m_events.pop_front();
    return GenerateEvent<Event>{std::move(e)};
}

}  // namespace tessaril::libp2p::ping
