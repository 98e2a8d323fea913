// Raw streams between two swarms, driven from other tasks through the
// control handle: open and accept, refusals, and dialling on demand with
// the addresses identify learned.

#include <gtest/gtest.h>

#include "hostile_peer.hpp"
#include "swarm_harness.hpp"
#include "tessaril/libp2p/compose.hpp"
#include "tessaril/libp2p/identify.hpp"
#include "tessaril/libp2p/streams.hpp"
#include "tessaril/multiformats/varint.hpp"

namespace tessaril::libp2p::testing {
namespace {

using runtime::Task;
using Node = Composed<identify::Behaviour, streams::Behaviour>;
using NodeSwarm = Swarm<Node>;

SwarmConfig quick_idle() {
    SwarmConfig config;
    config.idle_connection_timeout = std::chrono::milliseconds(100);  // only open streams keep a connection
    return config;
}

std::unique_ptr<NodeSwarm> make_node(runtime::Handle rt, std::uint8_t seed, streams::Control& control,
                                     SwarmConfig config = quick_idle()) {
    auto key = test_identity(seed);
    streams::Behaviour raw;
    control = raw.control();
    return std::make_unique<NodeSwarm>(
        rt, key, Node(identify::Behaviour(key, {.protocol_version = "/t/1"}), std::move(raw)), config);
}

template <class T>
Task<void> run_and_send(Task<T> job, runtime::oneshot::Sender<T> tx) {
    (void)std::move(tx).send(co_await std::move(job));
}

/// Drives both swarms until `job` (on its own task) finishes. (Its result
/// comes back over a one-shot channel, not a join, so a select pass that
/// takes a swarm event leaves it untouched.)
template <class T>
Task<std::optional<T>> drive_until(runtime::Handle rt, NodeSwarm& a, NodeSwarm& b, Task<T> job) {
    auto [tx, rx] = runtime::oneshot::channel<T>();
    auto handle = rt.spawn(run_and_send(std::move(job), std::move(tx)));
    const auto until = runtime::Clock::now() + std::chrono::seconds(20);
    for (;;) {
        auto r = co_await runtime::select(on_swarm(a), on_swarm(b), runtime::on_recv(rx),
                                          runtime::on_deadline(until));
        if (!r || r->index() == 3) co_return std::nullopt;
        if (r->index() == 2) co_return std::get<2>(std::move(*r));
    }
}

Task<std::string> echo_client(streams::Control control, PeerId peer, std::string protocol, std::string text) {
    auto s = co_await control.open_stream(peer, protocol);
    if (!s) co_return "error: " + s.error().message();
    if (auto w = co_await (*s)->write(bytes_of(text)); !w) co_return "write: " + w.error().message();
    if (auto c = co_await (*s)->close_write(); !c) co_return "close: " + c.error().message();
    auto back = co_await read_to_end(**s, 1 << 20);
    if (!back) co_return "read: " + back.error().message();
    co_return std::string(back->begin(), back->end());
}

Task<void> echo_server(streams::IncomingStreams incoming) {
    for (;;) {
        auto s = co_await incoming.next();
        if (!s) co_return;
        auto data = co_await read_to_end(*s->stream, 1 << 20);
        if (!data) continue;
        (void)co_await s->stream->write(*data);
        (void)co_await s->stream->close_write();
    }
}

TEST(RawStreams, OpenAcceptAndRefusals) {
    runtime::Runtime rt({.worker_threads = 4});
    auto outcome = rt.block_on([&]() -> Task<void> {
        streams::Control ca(nullptr), cb(nullptr);
        auto a = make_node(rt.handle(), 1, ca);
        auto b = make_node(rt.handle(), 2, cb);
        CO_ASSERT(b->listen(ma("/ip4/127.0.0.1/tcp/0")));
        const Multiaddr addr_b = first_listen_addr(*b);
        const PeerId pb = b->local_peer_id();

        auto incoming = cb.accept("/echo/1");
        CO_ASSERT(incoming);
        auto twice = cb.accept("/echo/1");
        CO_ASSERT(!twice);
        EXPECT_EQ(twice.error().message(), "protocol /echo/1 is already accepted");
        auto server = rt.spawn(echo_server(std::move(*incoming)));

        // Unconnected and unknown: the dial has nowhere to go.
        auto nowhere = co_await drive_until(rt.handle(), *a, *b, echo_client(ca, pb, "/echo/1", "x"));
        CO_ASSERT(nowhere);
        EXPECT_EQ(*nowhere, "error: dial refused: no addresses to dial");

        // Once a has met b (and identify cached its address), the connection
        // may idle away: opening a stream dials it again.
        CO_ASSERT(a->dial(DialOpts::to_peer(pb, {addr_b})));
        bool identified = false, closed = false;
        CO_ASSERT(co_await drive(*a, *b, [&](int side, const NodeSwarm::Event& e) {
            if (side == 0)
                if (const auto* ev = std::get_if<0>(&e))
                    if (const auto* id = std::get_if<0>(ev))
                        identified = identified || std::holds_alternative<identify::event::Received>(*id);
            closed = closed || (side == 0 && std::holds_alternative<swarm_event::ConnectionClosed>(e));
            return identified && closed;
        }));
        EXPECT_FALSE(a->is_connected(pb));
        auto echoed = co_await drive_until(rt.handle(), *a, *b, echo_client(ca, pb, "/echo/1", "hello"));
        CO_ASSERT(echoed);
        EXPECT_EQ(*echoed, "hello");

        auto unsupported = co_await drive_until(rt.handle(), *a, *b, echo_client(ca, pb, "/nope/1", "x"));
        CO_ASSERT(unsupported);
        EXPECT_EQ(*unsupported, "error: the peer does not support /nope/1");
        server.abort();
    }());
    EXPECT_TRUE(outcome);
}

/// A peer that opens `stalled` streams and never negotiates on them, then
/// tries one more for real; then resets one stalled stream and tries again
/// until the listener has room (its count drops on another task).
Task<std::string> stall_negotiations(runtime::Handle rt, Multiaddr address, std::size_t stalled) {
    auto peer = co_await HostilePeer::connect(address, test_identity(9));
    if (!peer) co_return "connect: " + peer.error().message();
    auto conn = yamux::Connection::make(std::move(peer->secure), yamux::Role::Dialer);
    auto io = rt.spawn(conn->run());
    struct Stop {
        std::shared_ptr<yamux::Connection>& c;
        ~Stop() { c->close(); }
    } stop{conn};

    std::vector<std::unique_ptr<yamux::YamuxStream>> held;
    for (std::size_t i = 0; i < stalled; ++i) {
        auto s = conn->open_stream();
        if (!s) co_return "open: " + s.error().message();
        held.push_back(std::move(*s));
    }
    const std::vector<std::string> echo = {"/echo/1"};  // (gcc 12: no braced lists inside co_await)
    const Bytes hi = bytes_of("hi");
    std::string out;
    auto over = conn->open_stream();
    if (!over) co_return "open: " + over.error().message();
    auto refused = co_await multistream::dialer_select(**over, echo);
    out += refused ? "over the cap: negotiated" : "over the cap: refused";
    (*over)->reset();
    out += conn->is_closed() ? "; connection closed" : "; connection open";

    held.front()->reset();
    for (int attempt = 0; attempt < 500; ++attempt) {
        auto s = conn->open_stream();
        if (!s) co_return out + "; open: " + s.error().message();
        if (!co_await multistream::dialer_select(**s, echo)) {
            co_await runtime::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (!co_await (*s)->write(hi) || !co_await (*s)->close_write()) co_return out + "; write failed";
        auto back = co_await read_to_end(**s, 1 << 10);
        if (!back) co_return out + "; read: " + back.error().message();
        co_return out + "; after a reset: " + std::string(back->begin(), back->end());
    }
    co_return out + "; no room after a reset";
}

// Inbound streams still negotiating are capped per connection: one more is
// reset while the connection and the streams under the cap stay, and a
// stream that ends makes room (on the same connection, so it stayed).
TEST(Swarm, CapsInboundStreamsStillNegotiating) {
    runtime::Runtime rt({.worker_threads = 4});
    auto outcome = rt.block_on([&]() -> Task<void> {
        SwarmConfig config;
        config.idle_connection_timeout = std::chrono::seconds(60);        // stalled streams keep nothing
        config.stream_negotiation_timeout = std::chrono::seconds(60);     // nor may they time out here
        streams::Control cb(nullptr);
        auto b = make_node(rt.handle(), 2, cb, config);
        EXPECT_EQ(config.max_negotiating_inbound_streams, 128u);
        CO_ASSERT(b->listen(ma("/ip4/127.0.0.1/tcp/0")));
        const Multiaddr addr_b = first_listen_addr(*b);
        auto incoming = cb.accept("/echo/1");
        CO_ASSERT(incoming);
        auto server = rt.spawn(echo_server(std::move(*incoming)));

        auto [tx, rx] = runtime::oneshot::channel<std::string>();
        auto job = rt.spawn(run_and_send(stall_negotiations(rt.handle(), addr_b, 128), std::move(tx)));
        std::optional<std::string> result;
        const auto until = runtime::Clock::now() + std::chrono::seconds(30);
        while (!result) {
            auto r = co_await runtime::select(on_swarm(*b), runtime::on_recv(rx), runtime::on_deadline(until));
            if (!r || r->index() == 2) break;
            if (r->index() == 1) result = std::get<1>(std::move(*r));
        }
        CO_ASSERT(result);
        EXPECT_EQ(*result, "over the cap: refused; connection open; after a reset: hi");
        server.abort();
    }());
    EXPECT_TRUE(outcome);
}

Task<std::string> push_identify(streams::Control control, PeerId peer, Bytes message) {
    auto s = co_await control.open_stream(peer, std::string(identify::PUSH_PROTOCOL));
    if (!s) co_return "error: " + s.error().message();
    Bytes frame;
    multiformats::append_varint(frame, message.size());
    frame.insert(frame.end(), message.begin(), message.end());
    if (auto w = co_await (*s)->write(frame); !w) co_return "write: " + w.error().message();
    (void)co_await (*s)->close_write();
    std::uint8_t b;
    (void)co_await (*s)->read_some({&b, 1});  // until the reader is done
    co_return "pushed";
}

// Identify takes pushes: a peer that opens the push protocol and writes its
// message is reported as Pushed.
TEST(Identify, ReportsPushes) {
    runtime::Runtime rt({.worker_threads = 4});
    auto outcome = rt.block_on([&]() -> Task<void> {
        streams::Control ca(nullptr), cb(nullptr);
        auto a = make_node(rt.handle(), 1, ca);
        auto b = make_node(rt.handle(), 2, cb);
        CO_ASSERT(b->listen(ma("/ip4/127.0.0.1/tcp/0")));
        CO_ASSERT(a->dial(DialOpts::to_peer(b->local_peer_id(), {first_listen_addr(*b)})));
        identify::Info info{test_identity(1).public_key(), "/t/1", "pusher", {ma("/ip4/10.0.0.7/tcp/7")}, {"/x/1"},
                            std::nullopt, std::nullopt};
        std::optional<identify::Info> pushed;
        auto job = rt.spawn(push_identify(ca, b->local_peer_id(), identify::encode_message(info)));
        CO_ASSERT(co_await drive(*a, *b, [&](int side, const NodeSwarm::Event& e) {
            if (side == 1)
                if (const auto* ev = std::get_if<0>(&e))
                    if (const auto* id = std::get_if<0>(ev))
                        if (const auto* p = std::get_if<identify::event::Pushed>(id)) pushed = p->info;
            return pushed.has_value();
        }));
        EXPECT_EQ(pushed->agent_version, "pusher");
        EXPECT_EQ(pushed->listen_addrs, info.listen_addrs);
        EXPECT_EQ(pushed->protocols, info.protocols);
        job.abort();
    }());
    EXPECT_TRUE(outcome);
}

}  // namespace
}  // namespace tessaril::libp2p::testing
