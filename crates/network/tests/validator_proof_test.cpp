// Validator proofs: the frame codec over an in-memory stream, the
// behaviour between real swarms on the loopback with a raw-stream peer
// that writes whatever frames it is told to, and the composed behaviour
// carrying identify and proofs between two nodes.

#include "tessaril/network/validator_proof/behaviour.hpp"

#include <gtest/gtest.h>

#include "tessaril/libp2p/streams.hpp"
#include "tessaril/network/behaviour.hpp"
#include "tessaril/multiformats/varint.hpp"
#include "tessaril/runtime/select.hpp"
#include "task_support.hpp"
#include "test_support.hpp"

namespace {

using namespace qor_rarodadezuva_network::validator_proof;
namespace lp = tessaril::libp2p;
namespace rt = tessaril::runtime;
using tessaril::Bytes;
using tessaril::Result;
using rt::Task;

// The raw-stream peer opens its streams under this same name, which is how its frames reach the
// proof behaviour.
const std::string PROTOCOL = "/rarodadezuva-validator-proof/v1";

// The ASSERT macros of gtest leave with a plain return, which a coroutine may not contain. This
// one records the failure and uses co_return, so it fits only inside coroutines that return no
// value.
#define CO_ASSERT(cond)                        \
    do {                                       \
        if (!(cond)) {                         \
            ADD_FAILURE() << "failed: " #cond; \
            co_return;                         \
        }                                      \
    } while (0)

/// Reads from a fixed buffer, then either ends or never answers.
class MemStream final : public lp::Stream {
public:
    MemStream(Bytes input, bool hang_at_end) : m_in(std::move(input)), m_hang(hang_at_end) {}
    Task<Result<std::size_t, lp::TransportError>> read_some(std::span<std::uint8_t> buf) override {
        // The pause starts only once the whole input has been handed out, so a partial frame
        // arrives first and silence follows. An hour is far beyond the timeouts used here, so the
        // reader has to give up by itself.
        if (m_pos == m_in.size() && m_hang) {
            co_await rt::sleep_for(std::chrono::hours(1));
        }
        // With the input used up n is 0, which the reader takes as the end of the stream.
        const auto n = std::min(buf.size(), m_in.size() - m_pos);
        std::copy_n(m_in.begin() + static_cast<std::ptrdiff_t>(m_pos), n, buf.begin());
        m_pos += n;
        co_return n;
    }
    Task<Result<void, lp::TransportError>> write(tessaril::ByteView data) override {
        written.insert(written.end(), data.begin(), data.end());
        co_return Result<void, lp::TransportError>{};
    }
    Task<Result<void, lp::TransportError>> close_write() override {
        closed = true;
        co_return Result<void, lp::TransportError>{};
    }
    void reset() override {}
    Bytes written;
    bool closed = false;

private:
    Bytes m_in;
    std::size_t m_pos = 0;
    bool m_hang;
};

// Runs one task to its end on a runtime of its own. A failure of the task itself becomes an
// exception; the codec's own Result is the value returned, so callers still check that for success
// or error.
template <class T>
T run(Task<T> task) {
    rt::Runtime runtime({.worker_threads = 1});
    auto out = runtime.block_on(std::move(task));
    if (!out) throw std::runtime_error(out.error().message());
    return std::move(*out);
}

tessaril::proto::SharedBytes SharedBytesOf(std::size_t n) { return tessaril::proto::SharedBytes(Bytes(n, 1)); }

// The announced length and the body size are separate so that a frame can lie: frame(100, 50) is
// one length byte and 50 bytes of body. frame(1024, 1024) takes 1026 bytes, because 1024 needs two
// varint bytes.
Bytes frame(std::uint64_t announced, std::size_t actual) {
    Bytes b;
    tessaril::multiformats::append_varint(b, announced);
    b.resize(b.size() + actual, 0x42);
    return b;
}

TEST(ProofCodec, ReadsOneFrame) {
    struct Case {
        const char* name;
        Bytes input;
        bool hang;
        // A value means the read must succeed with that many bytes; without one it must fail with
        // exactly the text in error.
        std::optional<std::size_t> size;
        std::string error;
    };
    auto trailing = frame(3, 3);
    trailing.push_back(0x99);
    // The 1025-byte row carries its whole body, so only the length limit can refuse it. The byte
    // 0x80 has its continuation bit set and promises another length byte that never comes. An end
    // before the first byte has an error of its own, apart from an end inside a frame.
    const Case cases[] = {
        {"1024 bytes", frame(1024, 1024), false, 1024, ""},
        {"empty proof", frame(0, 0), false, 0, ""},
        {"bytes after the frame are not read", trailing, false, 3, ""},
        {"1025 bytes announced", frame(1025, 1025), false, std::nullopt, "IO error: len > max"},
        {"half a frame", frame(100, 50), false, std::nullopt, "IO error: bytes remaining in stream"},
        {"a length cut inside its varint", Bytes{0x80}, false, std::nullopt, "IO error: bytes remaining in stream"},
        {"closed before any byte", {}, false, std::nullopt, "Stream closed unexpectedly"},
        {"silence", {}, true, std::nullopt, "IO error: read timed out"},
        {"silence after half a frame", frame(10, 2), true, std::nullopt, "IO error: read timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemStream s(c.input, c.hang);
        // The short timeout keeps the two hanging rows quick; the other rows end without waiting.
        auto r = run(codec::read_proof(s, std::chrono::milliseconds(50)));
        if (c.size) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->size(), *c.size);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
    // 0x81 0x00 spells the value 1 in two bytes where 0x01 is enough. The codec must refuse the
    // longer spelling, and only the kind of error is checked.
    MemStream not_minimal(Bytes{0x81, 0x00}, false);
    auto r = run(codec::read_proof(not_minimal));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::Io);
}

TEST(ProofCodec, WritesOneFrame) {
    MemStream s({}, false);
    ASSERT_TRUE(run(codec::write_proof(s, Bytes(1024, 7))));
    // Two varint bytes for the length 1024, then the 1024 bytes of the proof.
    EXPECT_EQ(s.written.size(), 1026u);
    EXPECT_TRUE(s.closed);
    MemStream over({}, false);
    auto r = run(codec::write_proof(over, Bytes(1025, 7)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "IO error: len > max when encoding");
    // The size is checked before anything goes out, so the other side never sees the start of a
    // frame that cannot be finished.
    EXPECT_TRUE(over.written.empty());
}

// ---------------------------------------------------------------- between swarms

lp::Keypair identity(std::uint8_t seed) {
    // The same seed gives the same key pair, so a test can call this twice and get one identity.
    // Nodes in one test need different seeds to have different peer ids.
    std::array<std::uint8_t, 32> secret{};
    secret[0] = seed;
    secret[31] = 0x77;
    return lp::Keypair::ed25519_from_secret(secret);
}

using ProofSwarm = lp::Swarm<Behaviour>;
using RawSwarm = lp::Swarm<lp::streams::Behaviour>;

lp::SwarmConfig keep_open() {
    // Thirty seconds is longer than the default limit of drive, so a connection that closes during
    // a test was not closed for being idle.
    lp::SwarmConfig c;
    c.idle_connection_timeout = std::chrono::seconds(30);
    return c;
}

std::unique_ptr<ProofSwarm> proof_node(rt::Handle h, std::uint8_t seed, std::optional<Bytes> proof) {
    // The proof is set before the behaviour moves into the swarm. Without one the node has nothing
    // to send but still reads what others send.
    Behaviour b(*lp::StreamProtocol::try_from(PROTOCOL), h);
    if (proof) b.set_proof(*proof);
    return std::make_unique<ProofSwarm>(h, identity(seed), std::move(b), keep_open());
}

/// Everything a swarm reported, as the test reads it.
struct Seen {
    std::vector<Event> proofs;
    // Counts connections rather than peers: two connections to the same peer make 2.
    int established = 0;
    int closed = 0;
};

void note(Seen& seen, const ProofSwarm::Event& e) {
    // Alternative 0 of a swarm event is the behaviour's own event; the rest are reports of the
    // swarm about connections and listeners.
    if (auto* ev = std::get_if<0>(&e)) seen.proofs.push_back(*ev);
    if (std::holds_alternative<lp::swarm_event::ConnectionEstablished>(e)) ++seen.established;
    if (std::holds_alternative<lp::swarm_event::ConnectionClosed>(e)) ++seen.closed;
}

template <class S>
lp::Multiaddr listen(S& s) {
    (void)s.listen(*lp::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    // Port 0 lets the system pick a free port, so the address is known only from this event. Other
    // events seen on the way are dropped, which is why the tests listen before they dial.
    for (;;) {
        auto e = s.poll_next();
        if (!e) continue;
        if (auto* l = std::get_if<lp::swarm_event::NewListenAddr>(&*e)) return l->address;
    }
}

/// Drives both swarms until `done` holds (true) or `limit` passes (false).
template <class A, class B, class FA, class FB>
Task<bool> drive(A& a, FA on_a, B& b, FB on_b, std::function<bool()> done,
                 rt::Duration limit = std::chrono::seconds(10)) {
    // One deadline covers the whole call; events that keep arriving do not extend it.
    const auto until = rt::Clock::now() + limit;
    while (!done()) {
        // Both swarms are waited on together, since a handshake or a proof needs both ends to
        // move. The index tells who answered: 0 is a, 1 is b and 2 is the deadline.
        auto r = co_await rt::select(lp::on_swarm(a), lp::on_swarm(b), rt::on_deadline(until));
        if (!r || r->index() == 2) co_return false;
        if (r->index() == 0) on_a(std::get<0>(*r));
        else on_b(std::get<1>(*r));
    }
    co_return true;
}

std::size_t count_received(const Seen& s) {
    return static_cast<std::size_t>(std::count_if(s.proofs.begin(), s.proofs.end(),
                                                  [](const Event& e) { return std::holds_alternative<ProofReceived>(e); }));
}

TEST(ValidatorProofExchange, OncePerFirstConnectionFromEitherSide) {
    rt::Runtime runtime({.worker_threads = 2});
    // The lambda holds references and is itself a temporary. That works because block_on finishes
    // the coroutine before the full expression ends; a task stored and run later would use a
    // lambda that is gone.
    auto outcome = runtime.block_on([&]() -> Task<void> {
        auto a = proof_node(runtime.handle(), 1, Bytes(1024, 0xa1));
        auto b = proof_node(runtime.handle(), 2, std::nullopt);  // no proof of its own, still reads
        (void)listen(*a);
        const auto addr_b = listen(*b);
        Seen sa, sb;
        auto on_a = [&](const ProofSwarm::Event& e) { note(sa, e); };
        auto on_b = [&](const ProofSwarm::Event& e) { note(sb, e); };
        CO_ASSERT(a->dial(lp::DialOpts::to_peer(b->local_peer_id(), {addr_b})));
        // Sending and receiving are reported by different swarms in no fixed order. Waiting for
        // both also makes the two proofs[0] reads below valid.
        CO_ASSERT(co_await drive(*a, on_a, *b, on_b, [&] { return count_received(sb) == 1 && !sa.proofs.empty(); }));
        auto* got = std::get_if<ProofReceived>(&sb.proofs[0]);
        CO_ASSERT(got);
        EXPECT_EQ(got->peer, a->local_peer_id());
        EXPECT_EQ(got->bytes.size(), 1024u);
        EXPECT_TRUE(std::holds_alternative<ProofSent>(sa.proofs[0]));
        EXPECT_TRUE(b->behaviour().has_received(a->local_peer_id()));

        // A second connection sends nothing more and closes nothing.
        auto second = lp::DialOpts::to_peer(b->local_peer_id(), {addr_b});
        // Asks for the dial even though the peer is already connected.
        second.condition = lp::PeerCondition::Always;
        CO_ASSERT(a->dial(second));
        (void)co_await drive(*a, on_a, *b, on_b, [] { return false; }, std::chrono::milliseconds(500));
        // The drive above can only end by its time limit, leaving half a second for unwanted
        // events to show up. The count of 2 proves that the second connection was made; without
        // it, an unchanged proof count would mean nothing.
        EXPECT_EQ(sb.established, 2);
        EXPECT_EQ(count_received(sb), 1u);
        EXPECT_EQ(sb.closed, 0);
    }());
    EXPECT_TRUE(outcome) << outcome.error().message();
}

TEST(ValidatorProofExchange, BothRolesSendTheirProof) {
    rt::Runtime runtime({.worker_threads = 2});
    auto outcome = runtime.block_on([&]() -> Task<void> {
        auto a = proof_node(runtime.handle(), 3, Bytes{1, 2, 3});
        auto b = proof_node(runtime.handle(), 4, Bytes{4, 5});
        (void)listen(*a);
        const auto addr_b = listen(*b);
        Seen sa, sb;
        auto on_a = [&](const ProofSwarm::Event& e) { note(sa, e); };
        auto on_b = [&](const ProofSwarm::Event& e) { note(sb, e); };
        CO_ASSERT(a->dial(lp::DialOpts::to_peer(b->local_peer_id(), {addr_b})));
        CO_ASSERT(co_await drive(*a, on_a, *b, on_b, [&] { return count_received(sa) == 1 && count_received(sb) == 1; }));
        for (const auto& e : sa.proofs)
            if (auto* r = std::get_if<ProofReceived>(&e)) {
                // The proof of b has two bytes and that of a has three, so the size shows that a
                // received the other side's proof and not its own.
                EXPECT_EQ(r->bytes.size(), 2u);
            }
    }());
    EXPECT_TRUE(outcome) << outcome.error().message();
}

TEST(ValidatorProofBehaviour, ProofOfAPeerWithoutConnectionsIsDropped) {
    rt::Runtime runtime({.worker_threads = 1});
    // No swarm runs here. Connection events and stream results are fed in by hand and each poll
    // takes out the next action, so the order of a close and a late proof is fixed instead of left
    // to timing.
    Behaviour b(*lp::StreamProtocol::try_from(PROTOCOL), runtime.handle());
    lp::PollContext cx(runtime.handle(), std::make_shared<rt::Notifier>(), rt::Clock::now());
    const auto peer = identity(9).public_key().to_peer_id();
    const auto addr = *lp::Multiaddr::parse("/ip4/127.0.0.1/tcp/1");
    // Both counts leave out the connection the event is about: established(0) is the first one,
    // established(1) a second, and closed(1) leaves one open.
    auto established = [&](std::uint32_t others) {
        b.on_swarm_event(lp::from_swarm::ConnectionEstablished{peer, lp::ConnectionId::next(),
                                                               lp::ConnectedPoint::dialer(addr), others});
    };
    auto closed = [&](std::uint32_t remaining) {
        b.on_swarm_event(lp::from_swarm::ConnectionClosed{peer, lp::ConnectionId::next(),
                                                          lp::ConnectedPoint::dialer(addr), remaining, std::nullopt});
    };
    auto next = [&] { return b.poll(cx); };
    auto is_event = [](const std::optional<lp::ToSwarm<Event>>& a) {
        return a && std::holds_alternative<lp::GenerateEvent<Event>>(*a);
    };
    auto is_close = [](const std::optional<lp::ToSwarm<Event>>& a) {
        return a && std::holds_alternative<lp::CloseConnection>(*a);
    };

    established(0);
    established(1);
    closed(1);
    b.report(ProofReceived{peer, SharedBytesOf(3)});
    EXPECT_TRUE(is_event(next()));  // one connection is still open
    closed(0);
    // The last close forgets the peer. A late proof must not bring the record back, or the first
    // proof after a reconnect would count as a duplicate.
    EXPECT_FALSE(b.has_received(peer));
    b.report(ProofReceived{peer, SharedBytesOf(3)});  // read after the last close
    EXPECT_FALSE(next());
    EXPECT_FALSE(b.has_received(peer));

    established(0);  // it comes back: its proof is its first again
    b.report(ProofReceived{peer, SharedBytesOf(3)});
    EXPECT_TRUE(is_event(next()));
    // A second proof on the same connection is a duplicate and closes it, as does a failed read. A
    // failed send is only reported as an event.
    b.report(ProofReceived{peer, SharedBytesOf(3)});
    EXPECT_TRUE(is_close(next()));
    b.report(ProofReceiveFailed{peer, Error::io("read timed out")});
    EXPECT_TRUE(is_close(next()));
    b.report(ProofSendFailed{peer, Error::io("x")});
    EXPECT_TRUE(is_event(next()));
}

/// A peer that writes raw frames on proof streams, one stream per entry.
Task<void> write_frames(lp::streams::Control control, lp::PeerId peer, std::vector<Bytes> frames, bool close) {
    for (auto& f : frames) {
        auto s = co_await control.open_stream(peer, PROTOCOL);
        // Opening can fail once the other node has closed the connection, and then there is nobody
        // left to write to.
        if (!s) co_return;
        // An empty entry writes nothing: with close set the stream ends without a byte, otherwise
        // it stays open in silence.
        if (!f.empty()) (void)co_await (*s)->write(f);
        if (close) (void)co_await (*s)->close_write();
        // Leaves time for one proof to be handled before the next stream opens, so the second of
        // two frames is the duplicate.
        co_await rt::sleep_for(std::chrono::milliseconds(50));
        if (!close) co_await rt::sleep_for(std::chrono::seconds(5));  // holds the stream open, silent
    }
    co_await rt::sleep_for(std::chrono::seconds(5));
}

TEST(ValidatorProofExchange, BadFramesCloseThePeersConnections) {
    struct Case {
        const char* name;
        std::vector<Bytes> frames;
        bool close;
        std::size_t received;  // ProofReceived events expected
        bool closes;
        const char* logged;    // the warning that says why ("" for none)
    };
    const char* failed = "Failed to receive validator proof, closing connection";
    const Case cases[] = {
        {"1024 bytes accepted", {frame(1024, 1024)}, true, 1, false, ""},
        {"0 bytes accepted", {frame(0, 0)}, true, 1, false, ""},
        {"1025 bytes", {frame(1025, 1025)}, true, 0, true, failed},
        {"half a frame", {frame(100, 50)}, true, 0, true, failed},
        {"empty stream", {Bytes{}}, true, 0, true, failed},
        {"silence", {Bytes{}}, false, 0, true, failed},
        {"a second proof", {frame(3, 3), frame(3, 3)}, true, 1, true,
         "Duplicate validator proof received, closing connection (anti-spam)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rt::Runtime runtime({.worker_threads = 2});
        nettest::Capture capture;
        // Lines kept from an earlier row would be added to the count of warnings for this one.
        tasktest::log_capture().clear();  // the swarm's lines come from the runtime's threads
        auto outcome = runtime.block_on([&]() -> Task<void> {
            auto victim = proof_node(runtime.handle(), 5, std::nullopt);
            // Well under the five seconds that a silent stream is held open, so the timeout ends
            // the read and not the end of the stream.
            victim->behaviour().set_read_timeout(std::chrono::milliseconds(300));
            const auto addr = listen(*victim);
            lp::streams::Behaviour raw;
            // Taken before raw moves into its swarm; it stays the handle through which the writing
            // task opens streams there.
            auto control = raw.control();
            RawSwarm attacker(runtime.handle(), identity(6), std::move(raw), keep_open());
            Seen seen;
            bool closed = false;
            auto on_victim = [&](const ProofSwarm::Event& e) {
                note(seen, e);
                if (std::holds_alternative<lp::swarm_event::ConnectionClosed>(e)) closed = true;
            };
            auto on_attacker = [](const RawSwarm::Event&) {};
            CO_ASSERT(attacker.dial(lp::DialOpts::to_peer(victim->local_peer_id(), {addr})));
            // The writer opens streams to a peer that must already be connected, so it starts only
            // after this.
            CO_ASSERT(co_await drive(*victim, on_victim, attacker, on_attacker, [&] { return seen.established == 1; }));
            // Runs beside the drive calls below, because its streams make progress only while both
            // swarms are being polled.
            auto job = runtime.handle().spawn(write_frames(control, victim->local_peer_id(), c.frames, c.close));
            if (c.closes) {
                CO_ASSERT(co_await drive(*victim, on_victim, attacker, on_attacker, [&] { return closed; }));
            } else {
                (void)co_await drive(*victim, on_victim, attacker, on_attacker, [] { return false; },
                                     std::chrono::milliseconds(600));
                // The 600 ms spent above are twice the read timeout, so a close caused by that
                // timeout would have been seen.
                EXPECT_FALSE(closed);
            }
            EXPECT_EQ(count_received(seen), c.received);
            const auto lines = tasktest::logged("qor_rarodadezuva_network::validator_proof::behaviour");
            const auto warned = std::count(lines.begin(), lines.end(), std::string(c.logged));
            // A closing row must log its warning exactly once; a repeated line fails as well as a
            // missing one.
            EXPECT_EQ(warned, *c.logged ? 1 : 0);
            // The writer would otherwise still be sleeping when the row is done.
            job.abort();
        }());
        EXPECT_TRUE(outcome) << outcome.error().message();
    }
}

}  // namespace

// ---------------------------------------------------------------- the composed behaviour

namespace {

namespace nb = qor_rarodadezuva_network::behaviour;

/// A pub/sub slot left empty.
struct NoPubSub final : lp::NetworkBehaviour<lp::NoEvent> {
    // Never asks the swarm for anything; the type only fills the two pub/sub parameters of
    // Composed, and both slots are passed as nullopt.
    std::optional<lp::ToSwarm<lp::NoEvent>> poll(lp::PollContext&) override { return std::nullopt; }
};
using Node = nb::Composed<NoPubSub, NoPubSub>;

TEST(ComposedBehaviour, IdentifiesAndExchangesProofs) {
    rt::Runtime runtime({.worker_threads = 2});
    auto outcome = runtime.block_on([&]() -> Task<void> {
        qor_rarodadezuva_network::Config config;
        tessaril::metrics::Registry ra, rb;
        // Seeds 30 and 31 are used again for the swarms below, so each behaviour is built with the
        // same key as the swarm that runs it.
        auto ma = nb::new_with_metrics(config, identity(30), "alpha", ra, runtime.handle());
        auto mb = nb::new_with_metrics(config, identity(31), "beta", rb, runtime.handle());
        CO_ASSERT(ma && mb);
        // Has to happen before ma is moved into the swarm. Only a gets a proof, and the test
        // watches only for its arrival at b.
        ma->validator_proof->set_proof(Bytes{9, 9, 9});
        lp::Swarm<Node> a(runtime.handle(), identity(30),
                          nb::compose<NoPubSub, NoPubSub>(std::move(*ma), std::nullopt, std::nullopt), keep_open());
        lp::Swarm<Node> b(runtime.handle(), identity(31),
                          nb::compose<NoPubSub, NoPubSub>(std::move(*mb), std::nullopt, std::nullopt), keep_open());
        // A slot composed from nullopt is read back as a null pointer, while sync is present
        // without being asked for.
        CO_ASSERT(a.behaviour().get<nb::GOSSIPSUB>() == nullptr);
        CO_ASSERT(a.behaviour().get<nb::SYNC>() != nullptr);
        (void)listen(a);
        const auto addr_b = listen(b);
        std::optional<std::string> agent_seen_by_b;
        bool proof_at_b = false;
        auto on_a = [](const lp::Swarm<Node>::Event&) {};
        auto on_b = [&](const lp::Swarm<Node>::Event& e) {
            // Events are nested: alternative 0 is the composed behaviour's event, which is again a
            // variant indexed by the nb constants.
            auto* out = std::get_if<0>(&e);
            if (!out) return;
            if (auto* id = std::get_if<nb::IDENTIFY>(out))
                if (auto* r = std::get_if<lp::identify::event::Received>(id)) agent_seen_by_b = r->info.agent_version;
            if (auto* vp = std::get_if<nb::VALIDATOR_PROOF>(out))
                if (std::holds_alternative<ProofReceived>(*vp)) proof_at_b = true;
        };
        CO_ASSERT(a.dial(lp::DialOpts::to_peer(b.local_peer_id(), {addr_b})));
        // Identify and the proof run independently and may finish in either order, so both are
        // awaited.
        CO_ASSERT(co_await drive(a, on_a, b, on_b, [&] { return proof_at_b && agent_seen_by_b.has_value(); }));
        // The name given to new_with_metrics reaches the other node inside the agent version, here
        // alpha as moniker=alpha.
        EXPECT_EQ(*agent_seen_by_b, "moniker=alpha");
    }());
    EXPECT_TRUE(outcome) << outcome.error().message();
}

}  // namespace
