// The peer event loop's rules on a fake chain: the peer-head record of
// far-ahead blocks and its seal gate, the GetBlocks window and its wrap,
// a catch-up answer that stops part-way, and what mode "bft" ignores.

#include "tessaril/node/gossip_loop.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "log_capture.hpp"

namespace {

using namespace tessaril_node;
using tessaril_node::gossip_loop::ConsensusError;
using tessaril_node::test_support::log_capture;
using tessaril_node::test_support::shell_lines;
namespace network = tessaril_p2p::network;
namespace message = tessaril_p2p::message;
using tessaril::runtime::Task;
using tessaril_types::block::Block;

constexpr std::uint64_t NOW = 1'900'000'000;

// A chain whose head moves only by importing head + 1; `refuse` makes the
// import of that number fail with a bad seal instead.
struct FakeChain final : gossip_loop::PeerChain {
    std::uint64_t head = 10;
    std::optional<std::uint64_t> refuse;
    bool sealed = true;
    std::size_t imports = 0, pool_adds = 0, wakes = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;

    tessaril::Result<std::uint64_t, ConsensusError> head_number() override { return head; }
    Task<tessaril::Result<void, ConsensusError>> import_block(Block b, std::uint64_t) override {
        ++imports;
        const std::uint64_t n = b.header.number;
        if (n != head + 1) co_return ConsensusError::bad_number(head + 1, n);
        if (refuse && *refuse == n) co_return ConsensusError::invalid_seal("junk");
        head = n;
        co_return tessaril::Result<void, ConsensusError>{};
    }
    std::vector<Block> blocks_in_range(std::uint64_t from, std::uint64_t to) override {
        ranges.emplace_back(from, to);
        return {};
    }
    tessaril::Result<void, std::string> add_transaction(tessaril_types::Transaction) override {
        ++pool_adds;
        return {};
    }
    void notify_work() override { ++wakes; }
    bool sealed_by_validator(const Block&) override { return sealed; }
};

Block block(std::uint64_t n) {
    Block b;
    b.header.number = n;
    return b;
}
tessaril::libp2p::PeerId some_peer() {
    auto k = tessaril::libp2p::Keypair::generate_ed25519();
    return tessaril::libp2p::PeerId::from_public_key(k->public_key());
}

// Runs the loop over `events` to their end; the commands it sent.
std::vector<network::Command> run_loop(FakeChain& chain, tasks::PeerHead& head, std::vector<network::Event> events,
                                       config::ConsensusMode mode = config::ConsensusMode::Pos) {
    tessaril::runtime::Runtime rt({.worker_threads = 1});
    auto [etx, erx] = tessaril::runtime::mpsc::channel<network::Event>(256);
    auto [ctx, crx] = tessaril::runtime::mpsc::channel<network::Command>(256);
    for (auto& e : events) EXPECT_TRUE(etx.try_send(std::move(e)));
    { auto closed = std::move(etx); }
    std::shared_ptr<FakeChain> shared(&chain, [](FakeChain*) {});
    std::shared_ptr<tasks::PeerHead> peer_head(&head, [](tasks::PeerHead*) {});
    EXPECT_TRUE(rt.block_on(
        gossip_loop::run(std::move(erx), shared, std::move(ctx), peer_head, mode, [] { return NOW; })));
    std::vector<network::Command> out;
    while (auto c = crx.try_recv()) out.push_back(std::move(*c));
    return out;
}

network::Event gossip_block(std::uint64_t n) {
    return network::event::Gossip{message::GossipMessage{message::GossipMessage::NewBlock{block(n)}}};
}
bool is_request_all_heads(const network::Command& c) {
    const auto* r = std::get_if<network::command::RequestAll>(&c);
    return r && std::holds_alternative<message::GetHead>(r->request.value);
}

// A refused gossiped block: the log line's level, and for a block more than
// one ahead a GetHead to all; the peer head is recorded only for a block a
// known validator sealed.
TEST(GossipLoop, RejectedPeerBlocksAndTheSealGate) {
    struct Case {
        const char* name;
        std::uint64_t number;
        bool sealed;
        const char* line;
        bool asks_all;
        std::uint64_t recorded;
    };
    const Case cases[] = {
        {"far ahead, sealed by a validator", 15, true,
         "DEBUG rejected peer block #15: non-sequential block number: expected 11, got 15", true, 15},
        {"far ahead, no validator's seal", 15, false,
         "DEBUG rejected peer block #15: non-sequential block number: expected 11, got 15", true, 0},
        {"the next one, refused", 11, true, "WARN rejected peer block #11: invalid seal: junk", false, 0},
        {"an old one", 5, true, "DEBUG rejected peer block #5: non-sequential block number: expected 11, got 5",
         false, 0},
    };
    for (const auto& c : cases) {
        log_capture().clear();
        FakeChain chain;
        chain.refuse = 11;
        chain.sealed = c.sealed;
        tasks::PeerHead head;
        std::vector<network::Event> events;
        events.push_back(gossip_block(c.number));
        const auto commands = run_loop(chain, head, std::move(events));
        EXPECT_EQ(shell_lines(), std::vector<std::string>{c.line}) << c.name;
        EXPECT_EQ(commands.size(), c.asks_all ? 1u : 0u) << c.name;
        if (!commands.empty()) {
            EXPECT_TRUE(is_request_all_heads(commands[0])) << c.name;
        }
        EXPECT_EQ(head.number(), c.recorded) << c.name;
        EXPECT_EQ(head.seen_at(), c.recorded ? NOW : 0) << c.name;
    }
}

TEST(GossipLoop, AnswerWindow) {
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t from, to;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
    };
    const Case cases[] = {
        {10, 1000, std::pair{10ull, 137ull}},
        {0, 127, std::pair{0ull, 127ull}},
        {0, 128, std::pair{0ull, 127ull}},
        {7, 7, std::pair{7ull, 7ull}},
        {5, 4, std::nullopt},
        // from + 127 wraps past 2^64: the window ends below its start.
        {MAX - 1, MAX, std::pair{MAX - 1, 125ull}},
        {MAX - 99, MAX, std::pair{MAX - 99, 27ull}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gossip_loop::answer_range(c.from, c.to), c.range) << c.from << ".." << c.to;
}

// A catch-up answer whose third block fails: two imported, one line for the
// stop, the summary, and a new GetHead to that peer. A Head answer ahead of
// us asks that peer for the blocks between.
TEST(GossipLoop, CatchUpAnswers) {
    log_capture().clear();
    FakeChain chain;
    chain.refuse = 13;
    tasks::PeerHead head;
    const auto peer = some_peer();
    std::vector<network::Event> events;
    events.push_back(network::event::InboundResponse{peer, network::SyncResponse{message::Head{40}}});
    events.push_back(network::event::InboundResponse{
        peer, network::SyncResponse{message::Blocks{{block(11), block(12), block(13), block(14)}}}});
    events.push_back(network::event::InboundResponse{peer, network::SyncResponse{message::Blocks{{block(99)}}}});
    const auto commands = run_loop(chain, head, std::move(events));
    EXPECT_EQ(chain.head, 12u);
    EXPECT_EQ(chain.imports, 4u);  // 11, 12, 13; then 99 of the last answer
    EXPECT_EQ(head.number(), 40u);
    EXPECT_EQ(shell_lines(), (std::vector<std::string>{
                                 "INFO peer ahead (40 > 10), requesting blocks",
                                 "WARN sync import stopped #13: invalid seal: junk",
                                 "INFO synced 2 blocks (head now 12)",
                                 "DEBUG sync import stopped #99: non-sequential block number: expected 13, got 99",
                             }));
    ASSERT_EQ(commands.size(), 2u);
    const auto* blocks = std::get_if<network::command::Request>(&commands[0]);
    ASSERT_TRUE(blocks);
    EXPECT_EQ(blocks->peer, peer);
    EXPECT_EQ(blocks->request, (network::SyncRequest{message::GetBlocks{11, 40}}));
    const auto* again = std::get_if<network::command::Request>(&commands[1]);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->request, network::SyncRequest{message::GetHead{}});
}

// Mode "bft": gossiped blocks and catch-up answers are dropped unseen; peer
// transactions still reach the pool and wake the producer.
TEST(GossipLoop, BftModeIgnoresBlocksAndAnswers) {
    log_capture().clear();
    FakeChain chain;
    tasks::PeerHead head;
    std::vector<network::Event> events;
    events.push_back(gossip_block(11));
    events.push_back(network::event::InboundResponse{some_peer(), network::SyncResponse{message::Head{40}}});
    tessaril_types::Transaction tx;
    events.push_back(network::event::Gossip{message::GossipMessage{message::GossipMessage::NewTransaction{tx}}});
    const auto commands = run_loop(chain, head, std::move(events), config::ConsensusMode::Bft);
    EXPECT_EQ(chain.imports, 0u);
    EXPECT_EQ(chain.pool_adds, 1u);
    EXPECT_EQ(chain.wakes, 1u);
    EXPECT_EQ(head.number(), 0u);
    EXPECT_TRUE(commands.empty());
    EXPECT_TRUE(shell_lines().empty()) << ::testing::PrintToString(shell_lines());
}

}  // namespace
