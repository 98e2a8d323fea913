// The gossip network's identity key file, start-up failures as the node
// reports them, and the task between real loopback swarms: connections,
// listen addresses, catch-up requests and answers, back-pressure, the end
// of the task, and the connections a re-dialled bootnode is left with.

#include "tessaril/p2p/network.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "tessaril/error.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/log.hpp"
#include "tessaril/runtime/select.hpp"
#include "tessaril/testing/scratch_dir.hpp"
#include "tessaril/types/testing/sign.hpp"

// A failed check inside a coroutine: record it and leave the coroutine.
#define CO_ASSERT(cond)                  \
    do {                                 \
        if (!(cond)) {                   \
            ADD_FAILURE() << #cond;      \
            co_return;                   \
        }                                \
    } while (0)

// Sends one command built beforehand: gcc 12 mishandles a braced temporary
// passed straight into an awaited coroutine.
#define SEND(tx, ...)                                  \
    do {                                               \
        Command cmd_ = __VA_ARGS__;                    \
        auto sent_ = co_await (tx).send(std::move(cmd_)); \
        CO_ASSERT(sent_);                              \
    } while (0)

namespace {

using namespace tessaril_p2p::network;
using tessaril::Bytes;
using tessaril::libp2p::Multiaddr;
using tessaril::runtime::Task;
using tessaril_p2p::message::GetBlocks;
using tessaril_p2p::message::GetHead;
using tessaril_p2p::message::Head;
namespace stdfs = std::filesystem;

Bytes read_all(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string t = s.str();
    return Bytes(t.begin(), t.end());
}
void write_all(const stdfs::path& p, const Bytes& b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<long>(b.size()));
}
Multiaddr ma(std::string_view t) { return *Multiaddr::parse(t); }

// ---------------------------------------------------------------- identity key

TEST(NodeKey, CreatedOnceThenLoaded) {
    const tessaril::testing::ScratchDir dir{"tessaril-p2p"};
    const stdfs::path path = dir.path() / "data" / "sub" / "node.key";
    auto first = load_or_create_identity(path);
    ASSERT_TRUE(first) << first.error().message();
    const Bytes bytes = read_all(path);
    ASSERT_EQ(bytes.size(), 68u);
    EXPECT_EQ(tessaril::hex::encode(tessaril::ByteView(bytes).first(4)), "08011240");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto second = load_or_create_identity(path);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->public_key().to_peer_id(), first->public_key().to_peer_id());
    EXPECT_EQ(read_all(path), bytes);
    // Only the key is in the directory: no temporary left behind.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(path.parent_path()), stdfs::directory_iterator()), 1);
}

TEST(NodeKey, Refusals) {
    const tessaril::testing::ScratchDir dir{"tessaril-p2p"};
    auto good = load_or_create_identity(dir.path() / "good.key");
    ASSERT_TRUE(good);
    Bytes mismatched = read_all(dir.path() / "good.key");
    mismatched.back() ^= 1;  // the public half no longer belongs to the secret
    Bytes secp = {0x08, 0x02, 0x12, 0x20};
    secp.resize(36, 1);
    struct Case {
        std::string name;
        std::optional<Bytes> content;  // none: the path is a directory
        std::string prefix;
    };
    const Case cases[] = {
        {"empty", Bytes{}, "transport build error: decode node key: "},
        {"mismatched Ed25519 halves", mismatched, "transport build error: decode node key: "},
        {"a secp256k1 key", secp, "transport build error: decode node key: "},
        {"too long", Bytes(5000, 0), "transport build error: read node key: "},
        {"a directory", std::nullopt, "transport build error: read node key: "},
    };
    for (const auto& c : cases) {
        const stdfs::path path = dir.path() / ("k-" + std::to_string(&c - cases));
        if (c.content) write_all(path, *c.content);
        else stdfs::create_directory(path);
        auto r = load_or_create_identity(path);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << c.name << ": " << r.error().message();
        if (c.content) EXPECT_EQ(read_all(path), *c.content) << c.name;  // left as it was
        else EXPECT_TRUE(stdfs::is_empty(path)) << c.name;
    }
    auto under_file = load_or_create_identity(dir.path() / "good.key" / "node.key");
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error().message(), "transport build error: write node key: Not a directory (os error 20)");
}

// An ECDSA P-256 key file is accepted (a fixed SEC1 key).
TEST(NodeKey, EcdsaAccepted) {
    const tessaril::testing::ScratchDir dir{"tessaril-p2p"};
    const Bytes der = *tessaril::hex::decode(
        "30770201010420c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721a00a06082a8648ce3d030107a144"
        "0342000460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb67903fe1008b8bc99a41ae9e95628bc64f2"
        "f1b20c2d7e9f5177a3c294d4462299");
    Bytes file = {0x08, 0x03, 0x12, static_cast<std::uint8_t>(der.size())};
    file.insert(file.end(), der.begin(), der.end());
    write_all(dir.path() / "node.key", file);
    auto r = load_or_create_identity(dir.path() / "node.key");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->type(), tessaril::libp2p::KeyType::Ecdsa);
}

TEST(P2pError, TextsAndReport) {
    EXPECT_EQ((P2pError{P2pError::Kind::Transport, "x"}).message(), "transport build error: x");
    EXPECT_EQ((P2pError{P2pError::Kind::Gossipsub, "x"}).message(), "gossipsub error: x");
    EXPECT_EQ((P2pError{P2pError::Kind::Dial, "x"}).message(), "dial error: x");
    EXPECT_EQ((P2pError{P2pError::Kind::Dial, "a\"b"}).debug(), "Dial(\"a\\\"b\")");
}

// ---------------------------------------------------------------- start

TEST(Start, FailuresAndTheKeyThatStays) {
    tessaril::runtime::Runtime rt({.worker_threads = 2});
    const tessaril::testing::ScratchDir dir{"tessaril-p2p"};
    auto outcome = rt.block_on([&]() -> Task<void> {
        auto first = start(rt.handle(), ma("/ip4/127.0.0.1/tcp/0"), dir.path() / "a" / "node.key");
        CO_ASSERT(first);
        // The port the first network took.
        auto listening = co_await first->events.recv();
        CO_ASSERT(listening && std::holds_alternative<event::Listening>(*listening));
        const Multiaddr taken = std::get<event::Listening>(*listening).address;

        auto busy = start(rt.handle(), taken, dir.path() / "b" / "node.key");
        CO_ASSERT(!busy);
        EXPECT_EQ(busy.error(), P2pError::transport(""));
        EXPECT_EQ(busy.error().message(), "transport build error: ");
        EXPECT_TRUE(stdfs::exists(dir.path() / "b" / "node.key"));  // step 1's key stays
        auto udp = start(rt.handle(), ma("/ip4/127.0.0.1/udp/4001"), dir.path() / "b" / "node.key");
        CO_ASSERT(!udp);
        EXPECT_EQ(udp.error().message(), "transport build error: Multiaddr is not supported: /ip4/127.0.0.1/udp/4001");
        // The node's report of a failed start.
        const auto report = tessaril::Error::from(udp.error()).context("starting p2p").exit_message();
        EXPECT_EQ(report, "Error: starting p2p\n\nCaused by:\n    transport build error: Multiaddr is not supported: "
                          "/ip4/127.0.0.1/udp/4001\n");
    }());
    EXPECT_TRUE(outcome);
}

// ---------------------------------------------------------------- the task over loopback swarms

tessaril::log::CaptureSubscriber& log_capture() {
    static const std::shared_ptr<tessaril::log::CaptureSubscriber> capture = [] {
        auto c = std::make_shared<tessaril::log::CaptureSubscriber>();
        (void)tessaril::log::set_global_subscriber(c);
        return c;
    }();
    return *capture;
}
std::vector<std::string> network_lines() {
    std::vector<std::string> out;
    for (const auto& r : log_capture().records())
        if (r.target == LOG_TARGET) out.push_back(std::string(tessaril::log::level_name(r.level)) + " " + r.message);
    return out;
}

using tessaril::runtime::mpsc::Receiver;
using tessaril::runtime::mpsc::Sender;

// The next event within `limit`, or none.
Task<std::optional<Event>> next(Receiver<Event>& rx, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto r = co_await tessaril::runtime::select(tessaril::runtime::on_recv(rx), tessaril::runtime::on_sleep(limit));
    if (!r || r->index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(*r));
}

// The next event of kind E, skipping others (listen addresses, connections).
template <class E>
Task<std::optional<E>> next_of(Receiver<Event>& rx, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = tessaril::runtime::Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - tessaril::runtime::Clock::now());
        if (left.count() <= 0) co_return std::nullopt;
        auto e = co_await next(rx, left);
        if (!e) co_return std::nullopt;
        if (auto* x = std::get_if<E>(&*e)) co_return std::move(*x);
    }
}

struct Node {
    Started net;
    Multiaddr address;  // where it listens, without /p2p/
    Multiaddr full() const { return address.with(tessaril::libp2p::Component::p2p(net.peer_id)); }
};

Task<std::optional<Node>> start_node(tessaril::runtime::Handle rt, const stdfs::path& dir) {
    auto s = start(rt, ma("/ip4/127.0.0.1/tcp/0"), dir / "node.key");
    if (!s) co_return std::nullopt;
    auto l = co_await next_of<event::Listening>(s->events);
    if (!l) co_return std::nullopt;
    co_return Node{std::move(*s), l->address};
}

// Two nodes: a dial with /p2p/ connects them once (both sides report it); a
// GetHead and a GetBlocks are answered over "/tessaril/sync/1"; a second
// dial with /p2p/ is refused at once and logged; one without /p2p/ makes a
// second connection, after which RequestAll still asks the peer once.
TEST(Task, CatchUpBetweenTwoNodes) {
    tessaril::runtime::Runtime rt({.worker_threads = 2});
    const tessaril::testing::ScratchDir dir{"tessaril-p2p"};
    log_capture().clear();
    auto outcome = rt.block_on([&]() -> Task<void> {
        auto a = co_await start_node(rt.handle(), dir.path() / "a");
        auto b = co_await start_node(rt.handle(), dir.path() / "b");
        CO_ASSERT(a && b);
        SEND(a->net.commands, command::Dial{b->full()});
        auto ca = co_await next_of<event::PeerConnected>(a->net.events);
        auto cb = co_await next_of<event::PeerConnected>(b->net.events);
        CO_ASSERT(ca && cb);
        EXPECT_EQ(ca->peer, b->net.peer_id);
        EXPECT_EQ(cb->peer, a->net.peer_id);

        SEND(a->net.commands, command::Request{b->net.peer_id, SyncRequest{GetHead{}}});
        auto in = co_await next_of<event::InboundRequest>(b->net.events);
        CO_ASSERT(in);
        EXPECT_EQ(in->peer, a->net.peer_id);
        EXPECT_EQ(in->request, SyncRequest{GetHead{}});
        SEND(b->net.commands, command::Respond{std::move(in->channel), SyncResponse{Head{7}}});
        auto answer = co_await next_of<event::InboundResponse>(a->net.events);
        CO_ASSERT(answer);
        EXPECT_EQ(answer->peer, b->net.peer_id);
        EXPECT_EQ(answer->response, SyncResponse{Head{7}});

        SEND(a->net.commands, command::Request{b->net.peer_id, SyncRequest{GetBlocks{1, 2}}});
        auto in2 = co_await next_of<event::InboundRequest>(b->net.events);
        CO_ASSERT(in2);
        EXPECT_EQ(in2->request, (SyncRequest{GetBlocks{1, 2}}));
        tessaril_p2p::message::Block block;
        block.header.number = 1;
        const SyncResponse blocks{tessaril_p2p::message::Blocks{{block}}};
        SEND(b->net.commands, command::Respond{std::move(in2->channel), blocks});
        auto answer2 = co_await next_of<event::InboundResponse>(a->net.events);
        CO_ASSERT(answer2);
        EXPECT_EQ(answer2->response, blocks);

        // Already connected: refused at once, no new connection.
        SEND(a->net.commands, command::Dial{b->full()});
        EXPECT_FALSE(co_await next_of<event::PeerConnected>(a->net.events, std::chrono::milliseconds(300)));
        const auto lines = network_lines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.rfind("DEBUG dial failed: ", 0) == 0; }),
                  1)
            << ::testing::PrintToString(lines);
        // Without /p2p/: a second connection, reported again.
        SEND(a->net.commands, command::Dial{b->address});
        auto again = co_await next_of<event::PeerConnected>(a->net.events);
        CO_ASSERT(again);
        EXPECT_EQ(again->peer, b->net.peer_id);

        SEND(a->net.commands, command::RequestAll{SyncRequest{GetHead{}}});
        auto once = co_await next_of<event::InboundRequest>(b->net.events);
        CO_ASSERT(once);
        EXPECT_FALSE(co_await next_of<event::InboundRequest>(b->net.events, std::chrono::milliseconds(300)));

    }());
    EXPECT_TRUE(outcome);
}

// ---------------------------------------------------------------- gossip

tessaril_types::Transaction sample_tx(std::uint64_t nonce) {
    tessaril_types::Transaction tx;
    tx.kind = tessaril_types::TxKind::Eip1559{2'000'000'000, 1'000'000'000};
    tx.chain_id = 7;
    tx.nonce = nonce;
    tx.gas_limit = 21'000;
    tx.to = tessaril_types::AccountAddress{};
    tx.value = tessaril_types::Uint256(5);
    std::array<std::uint8_t, 32> secret{};
    secret[31] = 1;
    return tessaril_types::testing::signed_by(tx, secret);
}
GossipMessage block_message(std::uint64_t number, std::size_t extra = 0) {
    tessaril_p2p::message::Block b;
    b.header.number = number;
    b.header.extra_data = tessaril_types::ByteString(Bytes(extra, 0xab));
    b.transactions.push_back(sample_tx(number));
    return GossipMessage{GossipMessage::NewBlock{std::move(b)}};
}
std::size_t lines_starting(std::string_view prefix) {
    const auto lines = network_lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// Three nodes in a line, A - B - C, A and C never connected (C dialled B
// without /p2p/): once the meshes formed at the first heartbeat, a block
// from A and a transaction from C reach both other nodes through B, a 1 MiB
// block too. A node alone, a second publish of the same bytes and a frame
// over 10 MiB are refused and logged at debug, and nothing else follows.
TEST(Gossip, BothTopicsAcrossALineOfThree) {
    tessaril::runtime::Runtime rt({.worker_threads = 2});
    const tessaril::testing::ScratchDir dir{"tessaril-p2p"};
    log_capture().clear();
    auto outcome = rt.block_on([&]() -> Task<void> {
        auto a = co_await start_node(rt.handle(), dir.path() / "a");
        auto b = co_await start_node(rt.handle(), dir.path() / "b");
        auto c = co_await start_node(rt.handle(), dir.path() / "c");
        CO_ASSERT(a && b && c);
        SEND(a->net.commands, command::Publish{GossipMessage{GossipMessage::NewTransaction{sample_tx(0)}}});
        SEND(a->net.commands, command::Dial{b->full()});
        SEND(c->net.commands, command::Dial{b->address});
        CO_ASSERT(co_await next_of<event::PeerConnected>(a->net.events));
        CO_ASSERT(co_await next_of<event::PeerConnected>(c->net.events));
        EXPECT_EQ(lines_starting("DEBUG publish failed: no peer subscribed to the topic"), 1u)
            << ::testing::PrintToString(network_lines());
        // The first heartbeat comes 6 s after start; B then meshes both sides.
        co_await tessaril::runtime::sleep_for(std::chrono::milliseconds(7500));

        const GossipMessage block = block_message(1);
        SEND(a->net.commands, command::Publish{block});
        for (auto* n : {&*b, &*c}) {
            auto g = co_await next_of<event::Gossip>(n->net.events);
            CO_ASSERT(g);
            EXPECT_EQ(g->message, block);
        }
        const GossipMessage tx{GossipMessage::NewTransaction{sample_tx(1)}};
        SEND(c->net.commands, command::Publish{tx});
        for (auto* n : {&*b, &*a}) {
            auto g = co_await next_of<event::Gossip>(n->net.events);
            CO_ASSERT(g);
            EXPECT_EQ(g->message, tx);
        }
        const GossipMessage big = block_message(2, 512 * 1024);  // 1 MiB of hex in the JSON
        SEND(a->net.commands, command::Publish{big});
        for (auto* n : {&*b, &*c}) {
            auto g = co_await next_of<event::Gossip>(n->net.events);
            CO_ASSERT(g);
            EXPECT_EQ(g->message, big);
        }

        // The same bytes again, from another node: one message, refused.
        SEND(c->net.commands, command::Publish{block});
        SEND(a->net.commands, command::Publish{block_message(3, 6 * 1024 * 1024)});
        EXPECT_FALSE(co_await next_of<event::Gossip>(b->net.events, std::chrono::milliseconds(500)));
        EXPECT_EQ(lines_starting("DEBUG publish failed: duplicate message"), 1u)
            << ::testing::PrintToString(network_lines());
        EXPECT_EQ(lines_starting("DEBUG publish failed: message too large"), 1u)
            << ::testing::PrintToString(network_lines());
    }());
    EXPECT_TRUE(outcome);
}

// The swarm-event step on a swarm that is not driven: identify's listen
// addresses enter Kademlia's table in order; a gossiped payload becomes an
// event only when it decodes. Kademlia is a client.
TEST(Gossip, SwarmEventStep) {
    tessaril::runtime::Runtime rt({.worker_threads = 1});
    auto identity = tessaril::libp2p::Keypair::generate_ed25519();
    ASSERT_TRUE(identity);
    auto swarm = build_swarm(rt.handle(), *identity);
    ASSERT_TRUE(swarm);
    auto& kad = *swarm->behaviour().get<KAD>();
    EXPECT_EQ(kad.mode(), tessaril::libp2p::kad::Mode::Client);

    auto other = tessaril::libp2p::Keypair::generate_ed25519();
    ASSERT_TRUE(other);
    const auto peer = tessaril::libp2p::PeerId::from_public_key(other->public_key());
    namespace id = tessaril::libp2p::identify;
    id::Info info{other->public_key(),
                  "/tessaril/1.0.0",
                  "",
                  {ma("/ip4/10.0.0.1/tcp/30333"), ma("/ip4/127.0.0.1/tcp/30333")},
                  {},
                  std::nullopt,
                  std::nullopt};
    const auto identify_event = [&](id::Event e) {
        return GossipSwarm::Event(std::in_place_index<0>, BehaviourEvent(std::in_place_index<IDENTIFY>, std::move(e)));
    };
    EXPECT_FALSE(handle_swarm_event(*swarm, identify_event(id::event::Received{{1}, peer, info})));
    const auto texts = [](const std::optional<std::vector<Multiaddr>>& v) {
        std::vector<std::string> out;
        if (v)
            for (const auto& a : *v) out.push_back(a.to_string());
        return out;
    };
    std::vector<Multiaddr> expected;  // the table keeps each with the peer's id
    for (const auto& a : info.listen_addrs) expected.push_back(a.with(tessaril::libp2p::Component::p2p(peer)));
    EXPECT_EQ(texts(kad.addresses_of(peer)), texts(expected));

    namespace gs = tessaril::libp2p::gossipsub;
    const GossipMessage block = block_message(4);
    struct Case {
        const char* name;
        Bytes data;
        std::optional<GossipMessage> expected;
    };
    const std::string text = "not a message";
    const Case cases[] = {
        {"a block", block.encode(), block},
        {"not JSON", Bytes(text.begin(), text.end()), std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string topic(tessaril_p2p::message::BLOCKS_TOPIC);
        gs::event::Message m{peer, {}, gs::GossipMessage{peer, c.data, 1, topic}};
        auto e = handle_swarm_event(*swarm, GossipSwarm::Event(std::in_place_index<0>,
                                                               BehaviourEvent(std::in_place_index<GOSSIPSUB>,
                                                                              gs::Event(m))));
        if (!c.expected) {
            EXPECT_FALSE(e) << c.name;
            continue;
        }
        ASSERT_TRUE(e) << c.name;
        auto* g = std::get_if<event::Gossip>(&*e);
        ASSERT_TRUE(g) << c.name;
        EXPECT_EQ(g->message, *c.expected) << c.name;
    }
}

// Dropping every command sender ends the task: the reader takes the events
// still queued, then sees the end of the stream.
TEST(Task, EndsWhenTheCommandChannelCloses) {
    tessaril::runtime::Runtime rt({.worker_threads = 2});
    const tessaril::testing::ScratchDir dir{"tessaril-p2p"};
    auto outcome = rt.block_on([&]() -> Task<void> {
        auto s = start(rt.handle(), ma("/ip4/127.0.0.1/tcp/0"), dir.path() / "node.key");
        CO_ASSERT(s);
        auto events = std::move(s->events);
        { auto gone = std::move(s->commands); }
        // The listening event may or may not have come before the end; the end comes.
        for (;;) {
            auto r = co_await tessaril::runtime::select(tessaril::runtime::on_recv_or_closed(events),
                                                        tessaril::runtime::on_sleep(std::chrono::seconds(5)));
            CO_ASSERT(r && r->index() == 0);  // the end of the stream, not the time limit
            auto e = std::get<0>(std::move(*r));
            if (!e) break;
            EXPECT_TRUE(std::holds_alternative<event::Listening>(*e));
        }
    }());
    EXPECT_TRUE(outcome);
}

// A reader that stops reading while it has commands for the network (a slow
// import while the forwarder and the producer queue): with an event waiting
// for room, the task still takes every command, more than the command
// channel holds, so no sender blocks on it; once the reader reads again the
// held events come, and the requests go out and are answered. Requests past
// the stream cap of a connection fail without an event.
TEST(Task, CommandsFlowWhileAnEventWaitsForRoom) {
    tessaril::runtime::Runtime rt({.worker_threads = 2});
    const tessaril::testing::ScratchDir dir{"tessaril-p2p"};
    auto outcome = rt.block_on([&]() -> Task<void> {
        auto a = co_await start_node(rt.handle(), dir.path() / "a");
        CO_ASSERT(a);
        // B runs its task over an event channel of one, so one unread event fills it.
        auto identity = load_or_create_identity(dir.path() / "b" / "node.key");
        CO_ASSERT(identity);
        auto swarm = build_swarm(rt.handle(), *identity);
        CO_ASSERT(swarm);
        CO_ASSERT(swarm->listen(ma("/ip4/127.0.0.1/tcp/0")));
        const auto b_peer = swarm->local_peer_id();
        auto [b_commands, command_rx] = tessaril::runtime::mpsc::channel<Command>(CHANNEL_CAPACITY);
        auto [event_tx, b_events] = tessaril::runtime::mpsc::channel<Event>(1);
        auto task = rt.handle().spawn(run_task(std::move(*swarm), std::move(command_rx), std::move(event_tx)));
        auto listening = co_await next_of<event::Listening>(b_events);
        CO_ASSERT(listening);
        // A connects (B's PeerConnected fills its channel) and asks B for its head
        // (B's InboundRequest then waits in the task).
        SEND(a->net.commands, command::Dial{listening->address.with(tessaril::libp2p::Component::p2p(b_peer))});
        CO_ASSERT(co_await next_of<event::PeerConnected>(a->net.events));
        SEND(a->net.commands, command::Request{b_peer, SyncRequest{GetHead{}}});
        co_await tessaril::runtime::sleep_for(std::chrono::milliseconds(300));
        // 300 commands into a channel of 256: every send completes, and soon.
        constexpr std::uint64_t N = 300;
        auto sender = rt.handle().spawn([](Sender<Command> tx, tessaril::libp2p::PeerId to) -> Task<bool> {
            for (std::uint64_t i = 0; i < N; ++i) {
                Command c = command::Request{to, SyncRequest{GetBlocks{i, i}}};
                if (!co_await tx.send(std::move(c))) co_return false;
            }
            co_return true;
        }(b_commands, a->net.peer_id));
        auto sent = co_await tessaril::runtime::select(tessaril::runtime::on_join(sender),
                                                       tessaril::runtime::on_sleep(std::chrono::seconds(5)));
        CO_ASSERT(sent && sent->index() == 0);
        CO_ASSERT(std::get<0>(*sent) && *std::get<0>(*sent));
        // B's reader reads again: the connection, A's request (answered), then answers.
        auto connected = co_await next(b_events);
        CO_ASSERT(connected && std::holds_alternative<event::PeerConnected>(*connected));
        auto asked = co_await next_of<event::InboundRequest>(b_events);
        CO_ASSERT(asked);
        SEND(b_commands, command::Respond{std::move(asked->channel), SyncResponse{Head{42}}});
        // A answers what reaches it (B's requests and B's answer interleave); B gets every answer.
        std::set<std::uint64_t> served, answered;
        std::optional<SyncResponse> head;
        for (;;) {
            auto e = co_await next(a->net.events, std::chrono::milliseconds(1500));
            if (!e) break;
            if (auto* r = std::get_if<event::InboundResponse>(&*e)) head = r->response;
            auto* in = std::get_if<event::InboundRequest>(&*e);
            if (!in) continue;
            CO_ASSERT(std::holds_alternative<GetBlocks>(in->request.value));
            const std::uint64_t from = std::get<GetBlocks>(in->request.value).from;
            served.insert(from);
            SEND(a->net.commands, command::Respond{std::move(in->channel), SyncResponse{Head{from}}});
        }
        EXPECT_EQ(head, SyncResponse{Head{42}});
        EXPECT_GE(served.size(), 1u);
        EXPECT_LE(served.size(), 100u);  // the stream cap of one connection
        for (std::size_t i = 0; i < served.size(); ++i) {
            auto r = co_await next_of<event::InboundResponse>(b_events);
            CO_ASSERT(r);
            answered.insert(std::get<Head>(r->response.value).number);
        }
        EXPECT_EQ(answered, served);
        { auto gone = std::move(b_commands); }
        auto ended = co_await task.join();
        EXPECT_TRUE(ended);
    }());
    EXPECT_TRUE(outcome);
}

// A peer that speaks the sync protocol badly: a body that is no CBOR, or a
// request in the form of an answer, costs that exchange only; it produces
// no event, and the same peer's next well-formed request is served.
TEST(Task, UndecodableRequestsProduceNoEvent) {
    tessaril::runtime::Runtime rt({.worker_threads = 2});
    const tessaril::testing::ScratchDir dir{"tessaril-p2p"};
    auto outcome = rt.block_on([&]() -> Task<void> {
        auto b = co_await start_node(rt.handle(), dir.path() / "b");
        CO_ASSERT(b);
        namespace rr = tessaril::libp2p::request_response;
        using Raw = tessaril::libp2p::Swarm<rr::Behaviour>;
        auto key = tessaril::libp2p::Keypair::generate_ed25519();
        CO_ASSERT(key);
        tessaril::libp2p::SwarmConfig config;
        config.idle_connection_timeout = std::chrono::seconds(10);
        Raw raw(rt.handle(), *key,
                rr::Behaviour({{std::string(tessaril_p2p::message::SYNC_PROTOCOL), rr::ProtocolSupport::Full}},
                              std::make_shared<rr::ReadToEndCodec>(1 << 20, 10 << 20)),
                config);
        const Bytes junk = {0xff, 0x00, 0x13};
        const Bytes answer_form = SyncResponse{Head{1}}.encode();
        const Bytes good = SyncRequest{GetHead{}}.encode();
        auto& behaviour = raw.behaviour();
        (void)behaviour.send_request(b->net.peer_id, junk, {b->address});
        (void)behaviour.send_request(b->net.peer_id, answer_form, {b->address});
        // Drive the raw peer while watching B: two failures come back, no request reaches B.
        int failures = 0;
        bool sent_good = false;
        std::optional<event::InboundRequest> served;
        const auto until = tessaril::runtime::Clock::now() + std::chrono::seconds(10);
        while (!served) {
            auto r = co_await tessaril::runtime::select(tessaril::libp2p::on_swarm(raw),
                                                        tessaril::runtime::on_recv(b->net.events),
                                                        tessaril::runtime::on_deadline(until));
            CO_ASSERT(r && r->index() != 2);
            if (r->index() == 0) {
                auto& e = std::get<0>(*r);
                if (e.index() == 0 && std::holds_alternative<rr::event::OutboundFailure>(std::get<0>(e))) ++failures;
                if (failures == 2 && !sent_good) {
                    sent_good = true;
                    (void)behaviour.send_request(b->net.peer_id, good, {b->address});
                }
                continue;
            }
            auto& e = std::get<1>(*r);
            if (auto* in = std::get_if<event::InboundRequest>(&e)) {
                EXPECT_TRUE(sent_good) << "a refused body reached the node";
                served = std::move(*in);
            }
        }
        EXPECT_EQ(served->request, SyncRequest{GetHead{}});
        EXPECT_EQ(failures, 2);
    }());
    EXPECT_TRUE(outcome);
}

// The command channel closes while an event waits for room: that event is
// still delivered, after the ones queued before it, and then the stream ends.
TEST(Task, AWaitingEventOutlivesTheCommandChannel) {
    tessaril::runtime::Runtime rt({.worker_threads = 2});
    const tessaril::testing::ScratchDir dir{"tessaril-p2p"};
    auto outcome = rt.block_on([&]() -> Task<void> {
        auto a = co_await start_node(rt.handle(), dir.path() / "a");
        CO_ASSERT(a);
        auto identity = load_or_create_identity(dir.path() / "b" / "node.key");
        CO_ASSERT(identity);
        auto swarm = build_swarm(rt.handle(), *identity);
        CO_ASSERT(swarm);
        CO_ASSERT(swarm->listen(ma("/ip4/127.0.0.1/tcp/0")));
        const auto b_peer = swarm->local_peer_id();
        auto [b_commands, command_rx] = tessaril::runtime::mpsc::channel<Command>(CHANNEL_CAPACITY);
        auto [event_tx, b_events] = tessaril::runtime::mpsc::channel<Event>(1);
        auto task = rt.handle().spawn(run_task(std::move(*swarm), std::move(command_rx), std::move(event_tx)));
        auto listening = co_await next_of<event::Listening>(b_events);
        CO_ASSERT(listening);
        // A connects (B's PeerConnected fills its channel), then asks B for its
        // head: B's InboundRequest waits in the task.
        SEND(a->net.commands, command::Dial{listening->address.with(tessaril::libp2p::Component::p2p(b_peer))});
        CO_ASSERT(co_await next_of<event::PeerConnected>(a->net.events));
        SEND(a->net.commands, command::Request{b_peer, SyncRequest{GetHead{}}});
        co_await tessaril::runtime::sleep_for(std::chrono::milliseconds(300));
        { auto gone = std::move(b_commands); }
        auto connected = co_await next(b_events);
        CO_ASSERT(connected && std::holds_alternative<event::PeerConnected>(*connected));
        auto request = co_await next(b_events);
        CO_ASSERT(request && std::holds_alternative<event::InboundRequest>(*request));
        auto end = co_await tessaril::runtime::select(tessaril::runtime::on_recv_or_closed(b_events),
                                                      tessaril::runtime::on_sleep(std::chrono::seconds(5)));
        CO_ASSERT(end && end->index() == 0);
        EXPECT_FALSE(std::get<0>(*end).has_value());
        auto ended = co_await task.join();
        EXPECT_TRUE(ended);
    }());
    EXPECT_TRUE(outcome);
}

}  // namespace

namespace {

// Established TCP connections of this host whose far end is loopback port `port`.
std::size_t connections_to(std::uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the header
    std::size_t n = 0;
    char buf[8];
    std::snprintf(buf, sizeof buf, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "01" && remote.size() > 5 && remote.substr(remote.size() - 5) == buf) ++n;
    }
    return n;
}

// The 60 s idle rule and the 30 s re-dial scaled down to 2 s and 1 s: a node
// that re-dials its bootnode without /p2p/ holds at most 4 connections to
// it at any time, since only gossipsub keeps one alive (the one it sends
// on), identify and a client Kademlia none. One kept per re-dial would
// give 12.
TEST(Task, ARedialledBootnodeHoldsAtMostFourConnections) {
    tessaril::runtime::Runtime rt({.worker_threads = 2});
    const tessaril::testing::ScratchDir dir{"tessaril-p2p"};
    auto outcome = rt.block_on([&]() -> Task<void> {
        auto b = co_await start_node(rt.handle(), dir.path() / "b");
        CO_ASSERT(b);
        auto identity = load_or_create_identity(dir.path() / "c" / "node.key");
        CO_ASSERT(identity);
        auto behaviour = build_behaviour(*identity);
        CO_ASSERT(behaviour);
        tessaril::libp2p::SwarmConfig config;
        config.idle_connection_timeout = std::chrono::seconds(2);
        config.upgrade.setup_timeout = std::chrono::seconds(10);
        config.upgrade.tcp.nodelay = true;
        GossipSwarm swarm(rt.handle(), *identity, std::move(*behaviour), std::move(config));
        auto [c_commands, command_rx] = tessaril::runtime::mpsc::channel<Command>(CHANNEL_CAPACITY);
        auto [event_tx, c_events] = tessaril::runtime::mpsc::channel<Event>(CHANNEL_CAPACITY);
        auto task = rt.handle().spawn(run_task(std::move(swarm), std::move(command_rx), std::move(event_tx)));
        const std::string text = b->address.to_string();
        const auto port = static_cast<std::uint16_t>(std::stoul(text.substr(text.rfind('/') + 1)));

        std::size_t most = 0;
        for (int round = 0; round < 12; ++round) {
            SEND(c_commands, command::Dial{b->address});
            co_await tessaril::runtime::sleep_for(std::chrono::milliseconds(1000));
            most = std::max(most, connections_to(port));
        }
        EXPECT_LE(most, 4u);
        EXPECT_GE(most, 2u);                  // the re-dials did connect
        EXPECT_GE(connections_to(port), 1u);  // the one gossipsub sends on stays
        { auto gone = std::move(c_commands); }
        EXPECT_TRUE(co_await task.join());
    }());
    EXPECT_TRUE(outcome);
}

}  // namespace
