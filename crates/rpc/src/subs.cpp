#include "tessaril/rpc/subs.hpp"

#include <chrono>
#include <cstring>
#include <utility>

#include "tessaril/check.hpp"
#include "tessaril/rpc/hexfmt.hpp"
#include "tessaril/rpc/serialize.hpp"
#include "tessaril/runtime/interval.hpp"
#include "tessaril/runtime/random.hpp"
#include "tessaril/runtime/select.hpp"

namespace tessaril_rpc::subs {
namespace {

namespace jsonrpc = tessaril::jsonrpc;
namespace runtime = tessaril::runtime;
namespace json = tessaril::json;

constexpr auto TICK = std::chrono::milliseconds(250);

constexpr std::string_view KINDS_MESSAGE = R"(expected ["newHeads" | "logs" | "newPendingTransactions", filter?])";

std::string json_type_name(const json::Value& v) {
    if (v.is_null()) return "null";
    if (v.as_bool() != nullptr) return "a boolean";
    if (v.as_string() != nullptr) return "a string";
    if (v.as_object() != nullptr) return "a map";
    return "a number";
}

runtime::Task<void> watch(Watcher watcher) {
    runtime::Interval interval(TICK, runtime::MissedTick::Delay);
    for (;;) {
        (void)co_await interval.tick();
        watcher.tick();
    }
}

// Sends every value the event carries for `kind`; false once the client is
// gone.
runtime::Task<bool> forward(jsonrpc::SubscriptionSink& sink, const Kind& kind, const Event& event) {
    switch (kind.type) {
    case Kind::Type::NewHeads:
        if (const auto* head = std::get_if<Event::NewHead>(&event.value))
            co_return static_cast<bool>(co_await sink.send_raw(*head->block));
        co_return true;
    case Kind::Type::Logs:
        if (const auto* logs = std::get_if<Event::Logs>(&event.value)) {
            for (const auto& item : *logs->items) {
                if (!kind.filter.matches(item.address, item.topics)) continue;
                if (!co_await sink.send_raw(item.log)) co_return false;
            }
        }
        co_return true;
    case Kind::Type::NewPendingTransactions:
        if (const auto* tx = std::get_if<Event::PendingTransaction>(&event.value))
            co_return static_cast<bool>(co_await sink.send(json::Value(hexfmt::data(tx->hash.bytes))));
        co_return true;
    }
    co_return true;
}

}  // namespace

std::size_t Watcher::HashOf::operator()(const Bytes32& h) const noexcept {
    // Keyed by the random seed, so which hashes share a bucket cannot be
    // known in advance by whoever picks the transactions.
    auto mix = [](std::uint64_t x) {
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9ULL;
        x ^= x >> 27;
        x *= 0x94d049bb133111ebULL;
        return x ^ (x >> 31);
    };
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, h.bytes.data(), sizeof a);
    std::memcpy(&b, h.bytes.data() + sizeof a, sizeof b);
    return static_cast<std::size_t>(mix(mix(a ^ seed) ^ b));
}

Watcher::Watcher(Chain chain, Sender sender)
    : m_chain(std::move(chain)), m_sender(std::move(sender)),
      m_pending(0, HashOf{runtime::thread_rng().next_u64()}), m_departed(0, m_pending.hash_function()),
      m_from_blocks(0, m_pending.hash_function()) {
    auto head = m_chain.head_number();
    m_last_announced = head ? *head : 0;
}

void Watcher::tick() {
    if (m_sender.receiver_count() == 0) {
        if (auto head = m_chain.head_number()) m_last_announced = *head;
        m_pending.clear();
        m_departed.clear();
        return;
    }
    m_from_blocks.clear();
    auto head = m_chain.head_number();
    if (head) announce_blocks(*head);
    settle_departed(head ? &*head : nullptr);
    announce_pool();
}

void Watcher::announce_blocks(std::uint64_t head) {
    if (head <= m_last_announced) return;
    const std::uint64_t last = std::min(head, m_last_announced + MAX_BLOCKS_PER_TICK);
    const auto& blocks = m_chain.blocks();
    for (std::uint64_t n = m_last_announced + 1; n <= last; ++n) {
        auto block = blocks.get_block_by_number(n);
        // Not readable (yet): the same number is tried on the next tick.
        if (!block || !*block) return;
        const Bytes32 hash = (*block)->header.hash();
        announce_transactions(**block);
        (void)m_sender.send(Event{Event::NewHead{
            std::make_shared<const std::string>(serialize::block_to_json(**block, false))}});
        // A receipts read failure costs the block its logs event only: the
        // head event is out and the block counts as announced.
        if (auto receipts = blocks.get_receipts(hash)) {
            auto items = logs::block_log_items(*receipts, hash, n);
            if (!items.empty())
                (void)m_sender.send(
                    Event{Event::Logs{std::make_shared<const std::vector<logs::LogItem>>(std::move(items))}});
        }
        m_last_announced = n;
    }
}

void Watcher::announce_transactions(const tessaril_types::block::Block& block) {
    for (const auto& tx : block.transactions) {
        const Bytes32 hash = tx.hash();
        // Seen in the pool at the previous look, or before it left the pool:
        // announced then.
        if (m_pending.contains(hash) || m_departed.erase(hash) != 0) continue;
        if (!m_from_blocks.insert(hash).second) continue;
        (void)m_sender.send(Event{Event::PendingTransaction{hash}});
    }
}

void Watcher::settle_departed(const std::uint64_t* head) {
    // The chain commits a block before it takes the block's transactions out
    // of the pool, so a hash found gone at one look belongs, if mined, to a
    // block at or below the head read on the tick after it. Once the
    // announcements have passed that number the hash cannot come up again.
    for (auto it = m_departed.begin(); it != m_departed.end();) {
        if (it->second == DEPARTED_UNBOUND && head != nullptr) it->second = *head;
        if (it->second <= m_last_announced)
            it = m_departed.erase(it);
        else
            ++it;
    }
}

void Watcher::announce_pool() {
    HashSet now(0, m_pending.hash_function());
    for (const auto& hash : m_chain.mempool()->hashes()) now.insert(hash);
    for (const auto& hash : now) {
        if (!m_pending.contains(hash) && !m_from_blocks.contains(hash))
            (void)m_sender.send(Event{Event::PendingTransaction{hash}});
    }
    for (const auto& hash : m_pending) {
        if (!now.contains(hash)) m_departed.insert_or_assign(hash, DEPARTED_UNBOUND);
    }
    m_pending = std::move(now);
}

Sender start(runtime::Handle rt, Chain chain) {
    auto [sender, first] = runtime::broadcast::channel<Event>(EVENT_CAPACITY);
    { auto drop = std::move(first); }  // the channel starts without a receiver: the watcher idles
    // Detached on purpose: the watcher lives as long as the runtime, which
    // aborts it at shutdown; nothing it does can fail.
    (void)rt.spawn(watch(Watcher(std::move(chain), sender)));
    return sender;
}

tessaril::Result<Kind, jsonrpc::ErrorObject> parse_kind(const jsonrpc::Params& params) {
    const auto* items = params.value().as_array();
    if (items == nullptr) {
        std::string found = params.is_absent() ? "no parameters" : json_type_name(params.value());
        std::string description = "invalid type: ";
        description += found;
        description += ", expected a sequence";
        return jsonrpc::ErrorObject{jsonrpc::codes::INVALID_PARAMS, "Invalid params",
                                    json::Value(std::move(description))};
    }
    const json::Text* name = items->empty() ? nullptr : (*items)[0].as_string();
    if (name == nullptr) return jsonrpc::ErrorObject::invalid_params(std::string(KINDS_MESSAGE));
    Kind kind;
    if (*name == "newHeads") {
        kind.type = Kind::Type::NewHeads;
    } else if (*name == "newPendingTransactions") {
        kind.type = Kind::Type::NewPendingTransactions;
    } else if (*name == "logs") {
        kind.type = Kind::Type::Logs;
        if (items->size() > 1) {
            auto filter = logs::Filter::parse((*items)[1]);
            if (!filter) return jsonrpc::ErrorObject::invalid_params(std::move(filter).error());
            kind.filter = std::move(filter).value();
        }
    } else {
        std::string message = "unsupported subscription: ";
        message += *name;
        message += " (use newHeads, logs or newPendingTransactions)";
        return jsonrpc::ErrorObject::invalid_params(std::move(message));
    }
    return kind;
}

runtime::Task<void> run(jsonrpc::Params params, jsonrpc::PendingSubscription pending, Sender sender) {
    auto kind = parse_kind(params);
    if (!kind) {
        std::move(pending).reject(std::move(kind).error());
        co_return;
    }
    // Joined before the answer goes out: every event from here on follows
    // the confirmation, in order.
    auto rx = sender.subscribe();
    auto sink = co_await std::move(pending).accept();
    if (!sink) co_return;
    for (;;) {
        auto r = co_await runtime::select(runtime::on_notified(sink->closed()), runtime::on_recv(rx));
        if (!r || r->index() == 0) co_return;
        auto& event = std::get<1>(*r);
        // Lagged past the channel's capacity: the subscription ends and the
        // server closes the connection with a reason, so the client can
        // reconnect. The channel closed: the node is stopping.
        if (!event) {
            if (event.error().kind == runtime::RecvError::Kind::Lagged) sink->lagged();
            co_return;
        }
        if (!co_await forward(*sink, *kind, *event)) co_return;
    }
}

void register_(jsonrpc::MethodTable& table, Sender sender) {
    auto registered = table.register_subscription(
        "eth_subscribe", "eth_subscription", "eth_unsubscribe",
        [sender = std::move(sender)](jsonrpc::Params params, jsonrpc::PendingSubscription pending) {
            return run(std::move(params), std::move(pending), sender);
        });
    // The three names belong to nothing else in the node's table.
    TESSARIL_CHECK(registered.has_value());
}

}  // namespace tessaril_rpc::subs
