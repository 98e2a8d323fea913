/*
 * Takes events from the peer-to-peer network one at a time and replies through a command channel.
 * Transactions are handled in either mode, while gossiped blocks and sync responses count only
 * under ConsensusMode::Pos. Catching up is a cycle: a peer's Head above ours leads to GetBlocks,
 * the blocks that arrive are imported in order, and any progress leads to another GetHead, until
 * the peer is no longer ahead or an import makes no progress. The heads that peers report are
 * recorded in the shared peer_head.
 */
#include "tessaril/node/gossip_loop.hpp"

#include <utility>

#include "tessaril/log.hpp"
#include "tessaril/node/commands.hpp"

namespace tessaril_node::gossip_loop {

namespace network = tessaril_p2p::network;
namespace message = tessaril_p2p::message;
using config::ConsensusMode;

void log_rejected_block(std::string_view label, std::uint64_t number, const ConsensusError& error) {
    // A number that does not fit is logged at debug level, so that out-of-step blocks from peers
    // do not fill the log with warnings.
    if (error.kind == ConsensusError::Kind::BadNumber)
        TESSARIL_DEBUG(LOG_TARGET, "{} #{}: {}", label, number, error.message());
    else
        TESSARIL_WARN(LOG_TARGET, "{} #{}: {}", label, number, error.message());
}

// Both ends are included, hence the 1 taken off the cap. If the maximum were 100, a request for 1
// to 500 would give 1 to 100, and one for 1 to 30 would stay as it is. A reversed request gives
// nullopt. Where the cap wraps near the top of the range, the pair ends before it starts.
std::optional<std::pair<std::uint64_t, std::uint64_t>> answer_range(std::uint64_t from, std::uint64_t to) noexcept {
    if (to < from) return std::nullopt;
    const std::uint64_t cap = from + (MAX_BLOCKS_PER_ANSWER - 1);  // wraps on purpose
    return std::pair{from, std::min(to, cap)};
}

namespace {

// The state of one run. It lives in run's coroutine frame, and run awaits each handle to its end,
// so the methods can use the members across suspension points without two events overlapping.
struct Loop {
    std::shared_ptr<PeerChain> chain;
    tessaril::runtime::mpsc::Sender<network::Command> commands;
    std::shared_ptr<tasks::PeerHead> peer_head;
    ConsensusMode mode;
    std::function<std::uint64_t()> now;

    // A closed channel drops the command: the network is gone. Callers
    // build the command in a variable first: gcc 12 mishandles a braced
    // temporary passed straight into an awaited coroutine.
    Task<void> send(network::Command c) { (void)co_await commands.send(std::move(c)); }

    std::uint64_t local_head() {
        auto n = chain->head_number();
        return n ? *n : 0;
    }

    Task<void> on_transaction(Transaction tx) {
        if (auto r = chain->add_transaction(std::move(tx)); !r) {
            TESSARIL_DEBUG(LOG_TARGET, "rejected peer tx: {}", r.error());
            co_return;
        }
        chain->notify_work();
    }

    Task<void> on_block(Block block) {
        // Copied out because the import consumes the block, while the log lines and the gap check
        // still need its number.
        const std::uint64_t n = block.header.number;
        // Asked before the import: the block is moved into it.
        const bool sealed = chain->sealed_by_validator(block);
        auto r = co_await chain->import_block(std::move(block), now());
        if (r) {
            TESSARIL_INFO(LOG_TARGET, "imported block #{} from peer", n);
            co_return;
        }
        log_rejected_block("rejected peer block", n, r.error());
        const std::uint64_t local = local_head();
        // The first test also keeps the subtraction from going below zero. With a local head of
        // 10, blocks 10 and 11 end here, as no block is missing before them; block 12 shows a gap
        // and starts a catch-up.
        if (n <= local || n - local <= 1) co_return;
        // Anyone can gossip a far-ahead block; only one a validator sealed
        // may hold our production back. Honest catch-up still starts.
        if (sealed) peer_head->record(n, now());
        // Asks all peers, since this method is given the block without the peer that sent it.
        network::Command cmd = network::command::RequestAll{network::SyncRequest{message::GetHead{}}};
        co_await send(std::move(cmd));
    }

    Task<void> on_request(network::event::InboundRequest in) {
        // The head is the answer to any request other than GetBlocks. A GetBlocks with a reversed
        // range is still answered, with an empty list.
        network::SyncResponse answer{message::Head{local_head()}};
        if (const auto* g = std::get_if<message::GetBlocks>(&in.request.value)) {
            std::vector<Block> blocks;
            if (auto range = answer_range(g->from, g->to))
                blocks = message::cap_sync_blocks(chain->blocks_in_range(range->first, range->second));
            answer = network::SyncResponse{message::Blocks{std::move(blocks)}};
        }
        network::Command cmd = network::command::Respond{std::move(in.channel), std::move(answer)};
        co_await send(std::move(cmd));
    }

    Task<void> on_response(network::event::InboundResponse in) {
        if (const auto* h = std::get_if<message::Head>(&in.response.value)) {
            // Recorded even when the peer is not ahead of us.
            peer_head->record(h->number, now());
            const std::uint64_t local = local_head();
            if (h->number <= local) co_return;
            TESSARIL_INFO(LOG_TARGET, "peer ahead ({} > {}), requesting blocks", h->number, local);
            // With a local head of 10 and a peer at 25 this asks for 11 to 25. The peer may send
            // fewer; the GetHead after the import fetches the rest in another round.
            network::Command cmd =
                network::command::Request{in.peer, network::SyncRequest{message::GetBlocks{local + 1, h->number}}};
            co_await send(std::move(cmd));
            co_return;
        }
        // Whatever is not a Head is taken to be Blocks; std::get would throw for a further
        // alternative.
        auto& list = std::get<message::Blocks>(in.response.value).blocks;
        std::uint64_t count = 0;
        std::uint64_t local = local_head();
        for (auto& b : list) {
            const std::uint64_t m = b.header.number;
            auto r = co_await chain->import_block(std::move(b), now());
            if (!r) {
                log_rejected_block("sync import stopped", m, r.error());
                // Later blocks build on the one that failed, so the rest of the list is dropped.
                break;
            }
            ++count;
            if (auto n = chain->head_number()) local = *n;
        }
        // Without progress nothing more is asked, which keeps a peer whose blocks fail from
        // driving an endless exchange.
        if (count == 0) co_return;
        TESSARIL_INFO(LOG_TARGET, "synced {} blocks (head now {})", count, local);
        network::Command cmd = network::command::Request{in.peer, network::SyncRequest{message::GetHead{}}};
        co_await send(std::move(cmd));
    }

    Task<void> handle(network::Event e) {
        const bool pos = mode == ConsensusMode::Pos;
        if (auto* g = std::get_if<network::event::Gossip>(&e)) {
            if (auto* tx = std::get_if<message::GossipMessage::NewTransaction>(&g->message.value))
                co_await on_transaction(std::move(tx->transaction));
            else if (pos)
                co_await on_block(std::move(std::get<message::GossipMessage::NewBlock>(g->message.value).block));
        } else if (auto* c = std::get_if<network::event::PeerConnected>(&e)) {
            TESSARIL_INFO(LOG_TARGET, "peer connected: {}", c->peer.to_base58());
            // Asking a new peer for its head is what starts the catch-up cycle.
            if (pos) {
                network::Command cmd = network::command::Request{c->peer, network::SyncRequest{message::GetHead{}}};
                co_await send(std::move(cmd));
            }
        } else if (auto* l = std::get_if<network::event::Listening>(&e)) {
            TESSARIL_INFO(LOG_TARGET, "p2p listening on {}", l->address.to_string());
        } else if (auto* r = std::get_if<network::event::InboundRequest>(&e)) {
            co_await on_request(std::move(*r));
        } else if (pos) {
            co_await on_response(std::move(std::get<network::event::InboundResponse>(e)));
        }
    }
};

}  // namespace

// The parameters are taken by value because the coroutine may outlive the caller's variables. It
// ends when recv yields no event.
Task<void> run(tessaril::runtime::mpsc::Receiver<network::Event> events, std::shared_ptr<PeerChain> chain,
               tessaril::runtime::mpsc::Sender<network::Command> commands, std::shared_ptr<tasks::PeerHead> peer_head,
               ConsensusMode mode, std::function<std::uint64_t()> now) {
    Loop loop{std::move(chain), std::move(commands), std::move(peer_head), mode, std::move(now)};
    while (auto e = co_await events.recv()) co_await loop.handle(std::move(*e));
}

}  // namespace tessaril_node::gossip_loop
