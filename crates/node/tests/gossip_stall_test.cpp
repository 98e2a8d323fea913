// The peer loop stuck in a slow import while peers keep asking and the
// producer keeps publishing, over real loopback networks: the network task
// stops taking swarm events once the event channel is full, yet every
// publish is taken at once; after the import ends every request is
// answered and every block reaches every peer, in publish order.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "log_capture.hpp"
#include "tessaril/node/gossip_loop.hpp"
#include "tessaril/runtime/notify.hpp"
#include "tessaril/runtime/select.hpp"
#include "tessaril/testing/scratch_dir.hpp"

#define CO_ASSERT(cond)             \
    do {                            \
        if (!(cond)) {              \
            ADD_FAILURE() << #cond; \
            co_return;              \
        }                           \
    } while (0)

// gcc 12 mishandles a braced temporary passed straight into an awaited
// coroutine: the command is built first.
#define SEND(tx, ...)                                     \
    do {                                                  \
        network::Command cmd_ = __VA_ARGS__;              \
        auto sent_ = co_await (tx).send(std::move(cmd_)); \
        CO_ASSERT(sent_);                                 \
    } while (0)

namespace {

using namespace tessaril_node;
using tessaril_node::gossip_loop::ConsensusError;
namespace network = tessaril_p2p::network;
namespace message = tessaril_p2p::message;
namespace runtime = tessaril::runtime;
using tessaril::runtime::Task;
using tessaril_types::block::Block;
namespace stdfs = std::filesystem;

constexpr std::uint64_t PEERS = 4;
constexpr std::uint64_t REQUESTS_PER_PEER = 80;  // under the 100 streams of a connection
constexpr std::uint64_t PUBLISHES = 300;  // more than the command channel holds
constexpr std::uint64_t FIRST_PUBLISHED = 1000;
constexpr std::uint64_t HEAD = 10;

// A chain whose first import waits until the test lets it go.
struct GatedChain final : gossip_loop::PeerChain {
    runtime::Notifier stalled, release;
    std::atomic<std::uint64_t> head{HEAD};

    tessaril::Result<std::uint64_t, ConsensusError> head_number() override { return head.load(); }
    Task<tessaril::Result<void, ConsensusError>> import_block(Block b, std::uint64_t) override {
        stalled.notify_one();
        co_await release.notified();
        head = b.header.number;
        co_return tessaril::Result<void, ConsensusError>{};
    }
    std::vector<Block> blocks_in_range(std::uint64_t, std::uint64_t) override { return {}; }
    tessaril::Result<void, std::string> add_transaction(tessaril_types::Transaction) override { return {}; }
    void notify_work() override {}
    bool sealed_by_validator(const Block&) override { return true; }
};

network::GossipMessage block_message(std::uint64_t n) {
    Block b;
    b.header.number = n;
    return network::GossipMessage{network::GossipMessage::NewBlock{std::move(b)}};
}

Task<std::optional<network::Event>> next(runtime::mpsc::Receiver<network::Event>& rx,
                                         std::chrono::milliseconds limit) {
    auto r = co_await runtime::select(runtime::on_recv(rx), runtime::on_sleep(limit));
    if (!r || r->index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(*r));
}

template <class E>
Task<std::optional<E>> next_of(runtime::mpsc::Receiver<network::Event>& rx) {
    const auto until = runtime::Clock::now() + std::chrono::seconds(10);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - runtime::Clock::now());
        if (left.count() <= 0) co_return std::nullopt;
        auto e = co_await next(rx, left);
        if (!e) co_return std::nullopt;
        if (auto* x = std::get_if<E>(&*e)) co_return std::move(*x);
    }
}

// What one peer saw: the blocks B published, in arrival order, and B's
// answers to its GetHead requests.
struct Seen {
    std::vector<std::uint64_t> blocks;
    std::vector<std::uint64_t> heads;
};

// A peer's reader: answers B's own GetHead, collects until it has every
// block and every answer, or nothing came for `quiet`.
Task<Seen> read_peer(runtime::mpsc::Receiver<network::Event> events, runtime::mpsc::Sender<network::Command> commands) {
    Seen seen;
    const auto quiet = std::chrono::seconds(15);
    while (seen.blocks.size() < PUBLISHES || seen.heads.size() < REQUESTS_PER_PEER) {
        auto e = co_await next(events, quiet);
        if (!e) break;
        if (auto* g = std::get_if<network::event::Gossip>(&*e)) {
            if (const auto* b = std::get_if<network::GossipMessage::NewBlock>(&g->message.value))
                if (b->block.header.number >= FIRST_PUBLISHED) seen.blocks.push_back(b->block.header.number);
        } else if (auto* r = std::get_if<network::event::InboundResponse>(&*e)) {
            if (const auto* h = std::get_if<message::Head>(&r->response.value)) seen.heads.push_back(h->number);
        } else if (auto* in = std::get_if<network::event::InboundRequest>(&*e)) {
            network::Command answer = network::command::Respond{std::move(in->channel), {message::Head{0}}};
            (void)co_await commands.send(std::move(answer));
        }
    }
    co_return seen;
}

TEST(GossipStall, NothingStallsWhileTheLoopWaitsOnAnImport) {
    runtime::Runtime rt({.worker_threads = 4});
    const tessaril::testing::ScratchDir dir{"tessaril-gossip-stall"};
    (void)test_support::log_capture();  // the loop's lines go nowhere
    auto chain = std::make_shared<GatedChain>();
    auto outcome = rt.block_on([&]() -> Task<void> {
        // B: the network task over channels the test can look into, and the
        // peer loop on the gated chain.
        auto identity = network::load_or_create_identity(dir.path() / "b" / "node.key");
        CO_ASSERT(identity);
        auto swarm = network::build_swarm(rt.handle(), *identity);
        CO_ASSERT(swarm);
        CO_ASSERT(swarm->listen(*tessaril::libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")));
        const auto b_peer = swarm->local_peer_id();
        auto [b_commands, command_rx] = runtime::mpsc::channel<network::Command>(network::CHANNEL_CAPACITY);
        auto [event_tx, event_rx] = runtime::mpsc::channel<network::Event>(network::CHANNEL_CAPACITY);
        const runtime::mpsc::Sender<network::Event> probe = event_tx;  // only asked whether there is room
        auto task = rt.handle().spawn(network::run_task(std::move(*swarm), std::move(command_rx), std::move(event_tx)));
        auto listening = co_await next_of<network::event::Listening>(event_rx);
        CO_ASSERT(listening);
        const auto b_address = listening->address.with(tessaril::libp2p::Component::p2p(b_peer));
        auto peer_head = std::make_shared<tasks::PeerHead>();
        auto loop = rt.handle().spawn(gossip_loop::run(std::move(event_rx), chain, b_commands, peer_head,
                                                       config::ConsensusMode::Pos, [] { return 0; }));

        std::vector<network::Started> peers;
        for (std::uint64_t i = 0; i < PEERS; ++i) {
            auto started = network::start(rt.handle(), *tessaril::libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"),
                                          dir.path() / ("p" + std::to_string(i)) / "node.key");
            CO_ASSERT(started);
            SEND(started->commands, network::command::Dial{b_address});
            CO_ASSERT(co_await next_of<network::event::PeerConnected>(started->events));
            peers.push_back(std::move(*started));
        }
        // Meshes form at the first heartbeat, 6 s after start.
        co_await runtime::sleep_for(std::chrono::milliseconds(7500));
        std::vector<runtime::JoinHandle<Seen>> readers;
        for (auto& p : peers) readers.push_back(rt.handle().spawn(read_peer(std::move(p.events), p.commands)));

        // A block from the first peer: B's loop enters the import and stays there.
        SEND(peers[0].commands, network::command::Publish{block_message(HEAD + 1)});
        auto stalled = co_await runtime::select(runtime::on_notified(chain->stalled),
                                                runtime::on_sleep(std::chrono::seconds(10)));
        CO_ASSERT(stalled && stalled->index() == 0);

        // 320 GetHead requests from the peers fill B's event channel.
        for (auto& p : peers)
            for (std::uint64_t i = 0; i < REQUESTS_PER_PEER; ++i)
                SEND(p.commands, network::command::Request{b_peer, network::SyncRequest{message::GetHead{}}});
        for (int i = 0; i < 100 && probe.has_room(); ++i) co_await runtime::sleep_for(std::chrono::milliseconds(50));
        CO_ASSERT(!probe.has_room());

        // The producer's 300 blocks: every send completes while the loop is stuck.
        auto producer = rt.handle().spawn([](runtime::mpsc::Sender<network::Command> tx) -> Task<bool> {
            for (std::uint64_t i = 0; i < PUBLISHES; ++i) {
                network::Command c = network::command::Publish{block_message(FIRST_PUBLISHED + i)};
                if (!co_await tx.send(std::move(c))) co_return false;
            }
            co_return true;
        }(b_commands));
        auto produced = co_await runtime::select(runtime::on_join(producer), runtime::on_sleep(std::chrono::seconds(5)));
        CO_ASSERT(produced && produced->index() == 0);
        CO_ASSERT(std::get<0>(*produced) && *std::get<0>(*produced));
        // Still full: the task took no swarm event past what the channel holds.
        co_await runtime::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(probe.has_room());

        chain->release.notify_one();
        std::vector<std::uint64_t> in_order;
        for (std::uint64_t i = 0; i < PUBLISHES; ++i) in_order.push_back(FIRST_PUBLISHED + i);
        for (auto& r : readers) {
            auto seen = co_await r.join();
            CO_ASSERT(seen);
            EXPECT_EQ(seen->blocks, in_order);
            EXPECT_EQ(seen->heads, std::vector<std::uint64_t>(REQUESTS_PER_PEER, HEAD + 1));
        }
        EXPECT_EQ(chain->head.load(), HEAD + 1);

        // The end: the peers' networks, then B's.
        peers.clear();
        { auto gone = std::move(b_commands); }
        loop.abort();
        auto ended = co_await task.join();
        EXPECT_TRUE(ended);
    }());
    EXPECT_TRUE(outcome);
}

}  // namespace
