// The subscription watcher tick by tick, eth_subscribe's parameter reading,
// and the subscriptions end to end: a real server on 127.0.0.1:0 with the
// watcher running, and WebSocket clients that read (or stop reading).

#include "tessaril/rpc/subs.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chain_fixture.hpp"
#include "log_chain.hpp"
#include "tessaril/jsonrpc/server.hpp"
#include "tessaril/rpc/hexfmt.hpp"
#include "tessaril/rpc/serialize.hpp"
#include "tessaril/secp256k1.hpp"
#include "tessaril/types/constants.hpp"
#include "tessaril/types/testing/sign.hpp"
#include "tessaril/types/transaction.hpp"

namespace {

using namespace tessaril_rpc::testing;
namespace subs = tessaril_rpc::subs;
namespace hexfmt = tessaril_rpc::hexfmt;
namespace runtime = tessaril::runtime;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

/// Concatenation by appending (gcc 12 warns falsely on `"x" + str` chains).
template <class... P>
std::string cat(const P&... parts) {
    // Each piece is viewed as text, so numbers must go through std::to_string first.
    std::string s;
    (s.append(std::string_view(parts)), ...);
    return s;
}

json::Value parse(std::string_view text) {
    auto v = json::Value::parse(text);
    // Failure output is cut to 200 characters because block objects can be long.
    EXPECT_TRUE(v) << text.substr(0, 200);
    return v ? std::move(*v) : json::Value();
}

// --- signed pool transactions --------------------------------------------------

struct Wallet {
    std::array<std::uint8_t, 32> secret{};
    AccountAddress address;
    // The next nonce to use. It advances when a transaction is built, whether or not the pool
    // later accepts it.
    std::uint64_t nonce = 0;

    explicit Wallet(std::uint8_t n) {
        // Just the last byte is set, so `n` must not be 0: zero is not a valid secp256k1 secret,
        // and the dereference below would have no key to read.
        secret[31] = n;
        address = tessaril_types::block::address_of(*tessaril_types::block::SigningKey::from_secret(secret));
    }
    tessaril_types::Transaction next_transfer() {
        tessaril_types::Transaction tx;
        tx.kind = tessaril_types::TxKind::Eip1559{2'000'000'000, 1'000'000'000};
        tx.chain_id = tessaril_types::constants::runtime_chain_id();
        // Taking the old value and then advancing gives successive transfers successive nonces,
        // and so different hashes, which the tests rely on to tell them apart.
        tx.nonce = nonce++;
        tx.gas_limit = 21'000;
        tx.to = address_n(0x77);
        tx.value = tessaril::Uint256(1);
        return tessaril_types::testing::signed_by(std::move(tx), secret);
    }
};

// Writes the balance straight into the chain's state, without a block that the watcher would
// announce. One transfer can cost at most 21,000 * 2,000,000,000 + 1 = 42,000,000,000,001, so
// 10^18 covers many of them.
void fund(const LogChain& c, const Wallet& w) {
    auto account = tessaril_types::Account::empty();
    account.balance = tessaril::Uint256(1'000'000'000'000'000'000ULL);
    TESSARIL_CHECK(c.chain->state().set_account(w.address, account).has_value());
}

// Adds the wallet's next transfer to the pool and returns its hash. A refusal is recorded as a
// failure and gives a zero hash.
Bytes32 pool_transfer(LogChain& c, Wallet& w) {
    auto hash = c.pool->add_transaction(w.next_transfer());
    EXPECT_TRUE(hash) << (hash ? "" : hash.error().message());
    return hash ? *hash : Bytes32{};
}

// --- the watcher, tick by tick -------------------------------------------------

// One event as a short text: "head N", "logs N xK" (K items), "tx <hash>".
std::string describe(const subs::Event& e) {
    if (const auto* head = std::get_if<subs::Event::NewHead>(&e.value)) {
        // The head event carries finished JSON text, so the block number has to be parsed back out
        // of it.
        const auto block = parse(*head->block);
        return cat("head ", std::to_string(*hexfmt::parse_quantity(*block.find("number")->as_string())));
    }
    if (const auto* logs = std::get_if<subs::Event::Logs>(&e.value)) {
        // The block number is read from the first item, which relies on a logs event never being
        // empty. The first test below checks that a block without logs sends no such event.
        const auto first = parse(logs->items->front().log);
        return cat("logs ", std::to_string(*hexfmt::parse_quantity(*first.find("blockNumber")->as_string())), " x",
                   std::to_string(logs->items->size()));
    }
    return cat("tx ", hexfmt::data(std::get<subs::Event::PendingTransaction>(e.value).hash.bytes));
}

// Takes what is waiting in the channel without blocking. A tick sends its events before it
// returns, so draining afterwards yields exactly that tick's output.
std::vector<std::string> drain(runtime::broadcast::Receiver<subs::Event>& rx) {
    std::vector<std::string> out;
    for (;;) {
        auto e = rx.try_recv();
        if (!e) return out;
        out.push_back(describe(*e));
    }
}

class WatcherTicks : public ::testing::Test {
protected:
    // The fixture keeps the channel's first receiver, so the watcher has a listener from the start
    // unless a test drops it.
    WatcherTicks() : m_channel(runtime::broadcast::channel<subs::Event>(subs::EVENT_CAPACITY)) {}

    subs::Sender& sender() { return m_channel.first; }
    /// Drops the channel's first receiver, as subs::start does.
    void start_without_listeners() { auto drop = std::move(m_channel.second); }

    LogChain chain;
    std::pair<subs::Sender, runtime::broadcast::Receiver<subs::Event>> m_channel;
};

TEST_F(WatcherTicks, AnnouncesEachBlockOnceInOrderWithItsLogs) {
    chain.append({});  // exists before the watcher: never announced
    // The watcher takes the head at construction as already announced. Creating it after the first
    // append is what keeps block 1 silent.
    subs::Watcher watcher(*chain.chain, sender());
    auto& rx = m_channel.second;
    watcher.tick();
    EXPECT_EQ(drain(rx), std::vector<std::string>{});
    chain.append({receipt_of({log_of(1), log_of(2)}, 1)});
    chain.append({});
    // This block's first receipt has no logs, so the single log of block 4 comes from its second
    // receipt. Blocks 3 and 4 also show that a logs event is sent after its head, and just when
    // there is something to report.
    chain.append({receipt_of({}, 2), receipt_of({log_of(3)}, 3)});
    watcher.tick();
    EXPECT_EQ(drain(rx), (std::vector<std::string>{"head 2", "logs 2 x2", "head 3", "head 4", "logs 4 x1"}));
    watcher.tick();
    EXPECT_EQ(drain(rx), std::vector<std::string>{});

    // The head event is the block object with hashes; the log items carry
    // the block-wide log index.
    chain.append({receipt_of({log_of(4)}, 4), receipt_of({log_of(5, {word(9)})}, 5)});
    watcher.tick();
    auto head = rx.try_recv();
    ASSERT_TRUE(head);
    // The outer result reports a storage error and the inner optional a missing block, hence the
    // two dereferences.
    Block stored = **chain.blocks().get_block_by_number(5);
    // The texts are compared byte for byte with the serializer's hash form, so a subscriber sees
    // the same object as a caller asking for the block without full transactions.
    EXPECT_EQ(*std::get<subs::Event::NewHead>(head->value).block, tessaril_rpc::serialize::block_to_json(stored, false));
    auto logs = rx.try_recv();
    ASSERT_TRUE(logs);
    const auto& items = *std::get<subs::Event::Logs>(logs->value).items;
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].address, address_n(5));
    EXPECT_EQ(items[1].topics, std::vector<Bytes32>{word(9)});
    // This log is the first of its own receipt but the second of the block, so its index is 1.
    // dump() keeps the JSON quotes, which is why they are part of the expected text.
    EXPECT_EQ(parse(items[1].log).find("logIndex")->dump(), R"("0x1")");
}

TEST_F(WatcherTicks, WorksOffABacklogFiftyBlocksPerTick) {
    subs::Watcher watcher(*chain.chain, sender());
    auto& rx = m_channel.second;
    for (int i = 0; i < 120; ++i) chain.append({});
    // 120 blocks at 50 per tick give 50, 50 and the remaining 20. The fourth tick must be silent,
    // which shows that the watcher has caught up.
    const std::size_t expected[] = {50, 50, 20, 0};
    // The counter runs on across ticks, so a block skipped or repeated at the border between two
    // batches breaks the sequence.
    std::uint64_t next = 1;
    for (std::size_t count : expected) {
        watcher.tick();
        const auto events = drain(rx);
        ASSERT_EQ(events.size(), count);
        for (const auto& e : events) EXPECT_EQ(e, cat("head ", std::to_string(next++)));
    }
    EXPECT_EQ(watcher.last_announced(), 120u);
}

TEST_F(WatcherTicks, IdleTicksFollowTheHeadAndForgetThePool) {
    Wallet w(1);
    fund(chain, w);
    // The channel's own receiver has to go before the first tick, otherwise the watcher would
    // count it as a listener.
    start_without_listeners();
    subs::Watcher watcher(*chain.chain, sender());
    chain.append({receipt_of({log_of(1)}, 1)});
    const auto before = pool_transfer(chain, w);
    watcher.tick();  // nobody listens
    // The position moves on although nothing was sent. Without that, the first subscriber would
    // receive old blocks as if they were new.
    EXPECT_EQ(watcher.last_announced(), 1u);

    auto rx = sender().subscribe();
    chain.append({});
    watcher.tick();
    // Block 1 came while nobody listened; the pooled transaction is new to
    // the first tick that has a listener.
    EXPECT_EQ(drain(rx), (std::vector<std::string>{"head 2", cat("tx ", hexfmt::data(before.bytes))}));
    watcher.tick();
    EXPECT_EQ(drain(rx), std::vector<std::string>{});

    const auto a = pool_transfer(chain, w);
    const auto b = pool_transfer(chain, w);
    watcher.tick();
    const auto events = drain(rx);
    // The two hashes may come in either order, so they are compared as a set. The size check after
    // it catches a repeated event, which a set would hide.
    EXPECT_EQ(std::set<std::string>(events.begin(), events.end()),
              (std::set<std::string>{cat("tx ", hexfmt::data(a.bytes)), cat("tx ", hexfmt::data(b.bytes))}));
    EXPECT_EQ(events.size(), 2u);
}

TEST_F(WatcherTicks, RetriesABlockItCannotReadYet) {
    subs::Watcher watcher(*chain.chain, sender());
    auto& rx = m_channel.second;
    // The tick finds block 1 missing, sends nothing and must leave its position alone. Resetting
    // the head to 0 then lets the two appended blocks take numbers 1 and 2, and the next tick
    // announces both.
    chain.jump_head_to(2);  // the head names blocks 1 and 2 before they are stored
    watcher.tick();
    EXPECT_EQ(drain(rx), std::vector<std::string>{});
    chain.jump_head_to(0);
    chain.append({});
    chain.append({});
    watcher.tick();
    EXPECT_EQ(drain(rx), (std::vector<std::string>{"head 1", "head 2"}));
}

// --- pool transactions that blocks announce ----------------------------------

// A real chain whose produced blocks take the pool's transactions and clear
// them from it, watched tick by tick. Transactions go by label: "a" is
// alice's, "b" bob's, "c" carol's first transfer.
class PendingWatch {
public:
    PendingWatch() : m_channel(runtime::broadcast::channel<subs::Event>(subs::EVENT_CAPACITY)) {}

    /// Starts the watcher: what the chain holds by now is never announced.
    void start() { m_watcher.emplace(*f.chain, m_channel.first); }

    void submit(std::string_view label) {
        // Any label other than "a" or "b" means carol. Transfers use nonce 0, so a label can be
        // submitted once per PendingWatch.
        const TestKey& from = label == "a" ? f.alice : label == "b" ? f.bob : f.carol;
        auto hash = f.submit(ChainFixture::eip1559_tx(from, 0, f.validator.address, Uint256(1)));
        ASSERT_TRUE(hash) << hash.error().message();
        // The key is the text that describe() gives for the event, so tick() can look up an event
        // without taking it apart.
        m_labels[cat("tx ", hexfmt::data(hash->bytes))] = cat("tx ", label);
    }

    /// Appends one tick's events to `out` (hashes by label), then "|".
    void tick(std::vector<std::string>& out) {
        // start() must have run before this, because the watcher does not exist until then.
        m_watcher->tick();
        for (auto& e : drain(m_channel.second)) {
            const auto it = m_labels.find(e);
            // Heads are not in the map and pass through unchanged. So does an unknown hash, which
            // then shows up in full in the failure output.
            out.push_back(it == m_labels.end() ? e : it->second);
        }
        out.emplace_back("|");
    }

    /// Runs "start", "tick", "mine" (produce a block from the pool) or a
    /// label to submit; the events of every tick.
    std::vector<std::string> run(const std::vector<std::string_view>& steps) {
        // Calls build on one another: chain, pool and watcher keep their state, so a test can run
        // some steps, act on the chain directly and then run more.
        std::vector<std::string> out;
        for (const auto step : steps) {
            if (step == "start")
                start();
            else if (step == "tick")
                tick(out);
            else if (step == "mine")
                (void)f.produce();
            else
                submit(step);
        }
        return out;
    }

    // Declared before the watcher, which works on this chain. Members are destroyed in reverse
    // order, so the watcher goes first.
    ChainFixture f;
    std::pair<subs::Sender, runtime::broadcast::Receiver<subs::Event>> m_channel;
    std::optional<subs::Watcher> m_watcher;
    std::map<std::string, std::string> m_labels;
};

struct PendingCase {
    std::string_view name;
    std::vector<std::string_view> steps;  // "start", "tick", "mine", or a label to submit
    std::vector<std::string> expect;      // every tick's events, each tick closed by "|"
};

TEST(WatcherPending, AnnouncesEveryAdmittedTransactionOnce) {
    // Mining clears the pool, so a transaction submitted and mined between two ticks can be
    // learned of just from its block; it is then announced before that block's head. In the third
    // case "a" was already seen in the pool, so the block adds "tx b" alone. Most cases end with
    // an extra tick that must print a bare "|", which shows that nothing is repeated later.
    const PendingCase cases[] = {
        {"submitted and mined between two looks: announced before its block's head",
         {"start", "tick", "a", "mine", "tick", "tick"},
         {"|", "tx a", "head 1", "|", "|"}},
        {"seen in the pool and then mined: not again from the block",
         {"start", "tick", "a", "tick", "mine", "tick", "tick"},
         {"|", "tx a", "|", "head 1", "|", "|"}},
        {"one seen in the pool, its block mate only through the block",
         {"start", "tick", "a", "tick", "b", "mine", "tick", "tick"},
         {"|", "tx a", "|", "tx b", "head 1", "|", "|"}},
        {"two blocks between looks: each block's own before its head",
         {"start", "tick", "a", "mine", "b", "mine", "tick", "tick"},
         {"|", "tx a", "head 1", "tx b", "head 2", "|", "|"}},
        {"mined before the watcher started: never announced",
         {"a", "mine", "start", "tick", "b", "tick"},
         {"|", "tx b", "|"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh chain for each case restarts block numbers at 1 and account nonces at 0, which
        // the expected texts assume.
        PendingWatch w;
        EXPECT_EQ(w.run(c.steps), c.expect);
    }
}

TEST(WatcherPending, ABlockAnnouncesItsTransactionsInBlockOrder) {
    PendingWatch w;
    (void)w.run({"start", "tick", "a", "b", "c"});
    // The block is produced directly instead of through "mine" because its transaction order is
    // needed to build the expectation.
    const Block block = w.f.produce();
    ASSERT_EQ(block.transactions.size(), 3u);
    std::vector<std::string> expect;
    // at() throws if the block holds a transaction that was never submitted through a label.
    for (const auto& tx : block.transactions) expect.push_back(w.m_labels.at(cat("tx ", hexfmt::data(tx.hash().bytes))));
    expect.insert(expect.end(), {"head 1", "|"});
    EXPECT_EQ(w.run({"tick"}), expect);
}

TEST(WatcherPending, AHashThatLeftThePoolDuringABacklogIsNotAnnouncedAgain) {
    // "a" is announced from the pool while the watcher works off a backlog,
    // then mined; its block is announced two ticks after "a" left the pool.
    PendingWatch w;
    w.start();
    std::vector<std::string> events;
    w.tick(events);
    // 110 blocks take more than two ticks at 50 per tick, which leaves room for "a" to be pooled,
    // mined and forgotten by the pool before its own block, number 111, is reached.
    for (int i = 0; i < 110; ++i) (void)w.f.produce();
    w.submit("a");
    w.tick(events);  // heads 1..50, then "a" from the pool
    (void)w.f.produce();
    // At this tick "a" is in neither the pool nor the blocks handled so far. If the watcher
    // dropped hashes as soon as they left the pool, block 111 would announce "a" a second time on
    // the next tick.
    w.tick(events);  // heads 51..100; "a" is gone from the pool
    w.tick(events);  // heads 101..111
    w.tick(events);
    std::vector<std::string> expect{"|"};
    // Pool transactions follow the heads of the same tick, so "tx a" stands after head 50 and
    // before the first separator. The other separators fall after 100 and 111, and the last tick
    // adds an empty one.
    for (int n = 1; n <= 111; ++n) {
        expect.push_back(cat("head ", std::to_string(n)));
        if (n == 50) expect.insert(expect.end(), {"tx a", "|"});
        if (n == 100 || n == 111) expect.emplace_back("|");
    }
    expect.emplace_back("|");
    EXPECT_EQ(events, expect);
}

// --- eth_subscribe's parameters ------------------------------------------------

struct KindCase {
    std::string_view name;
    std::string_view params;  // empty: absent
    std::string_view expect;  // a kind name, or the error's "message"
};

TEST(SubscribeParams, KindsAndRefusals) {
    const std::string kinds = R"(expected ["newHeads" | "logs" | "newPendingTransactions", filter?])";
    ASSERT_EQ(kinds.size(), 66u);
    // The refusals come in stages. Params that are absent or not an array give "Invalid params",
    // an array without a string in front gives the expected shape, and an unknown name is quoted
    // back. Names are case-sensitive, and elements that a kind does not use are ignored.
    const KindCase cases[] = {
        {"new heads", R"(["newHeads"])", "newHeads"},
        {"later elements ignored", R"(["newHeads", 5])", "newHeads"},
        {"pending with a flag", R"(["newPendingTransactions", true])", "newPendingTransactions"},
        {"logs without a filter", R"(["logs"])", "logs"},
        {"logs with a range only", R"(["logs", {"fromBlock":"0x1"}])", "logs"},
        {"absent", "", "Invalid params"},
        {"an object", R"({"kind":"newHeads"})", "Invalid params"},
        {"a string", R"("newHeads")", "Invalid params"},
        {"empty array", "[]", kinds},
        {"a number first", "[1]", kinds},
        {"unknown kind", R"(["newBlocks"])",
         "unsupported subscription: newBlocks (use newHeads, logs or newPendingTransactions)"},
        {"kind in other case", R"(["NewHeads"])",
         "unsupported subscription: NewHeads (use newHeads, logs or newPendingTransactions)"},
        {"logs with topics null", R"(["logs", {"topics":null}])", "topics must be an array"},
        {"logs with a bad address", R"(["logs", {"address":["0x12"]}])", "address: invalid string length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        jsonrpc::Params params;
        // A default-constructed Params stands for a request that has no params member.
        if (!c.params.empty()) params = jsonrpc::Params(parse(c.params));
        auto r = subs::parse_kind(params);
        if (!r) {
            EXPECT_EQ(r.error().code, -32602);
            EXPECT_EQ(r.error().message, c.expect);
            // Only the reader's refusal carries a description.
            EXPECT_EQ(r.error().data.has_value(), c.expect == "Invalid params");
            continue;
        }
        // The names are indexed by the numeric value of the kind, so their order must match the
        // enumeration: heads, logs, pending transactions.
        const char* names[] = {"newHeads", "logs", "newPendingTransactions"};
        EXPECT_EQ(names[static_cast<int>(r->type)], c.expect);
        // This covers the case with just a fromBlock: the range is dropped while reading, so the
        // result equals a default filter.
        EXPECT_EQ(r->filter, tessaril_rpc::logs::Filter{});
    }
    const std::string filter_params =
        R"(["logs", {"address":"0x00000000000000000000000000000000000000aa","topics":[null,[]]}])";
    auto filtered = subs::parse_kind(jsonrpc::Params(parse(filter_params)));
    ASSERT_TRUE(filtered);
    EXPECT_EQ(filtered->filter.addresses, std::vector<AccountAddress>{address_n(0xaa)});
    // Both null and an empty list keep their place in the topics. Dropping either one would shift
    // later conditions to the wrong topic position.
    EXPECT_EQ(filtered->filter.topics.size(), 2u);
}

// --- end to end over WebSocket -------------------------------------------------

/// One WebSocket connection on a private io_context; every wait is bounded.
class WsClient {
public:
    explicit WsClient(std::uint16_t port, int receive_buffer = 0) : m_ws(m_io) {
        auto& sock = beast::get_lowest_layer(m_ws);
        sock.open(tcp::v4());
        // The size is set after open() and before connect() because TCP agrees on window scaling
        // during the connection handshake. 0 keeps the system's default.
        if (receive_buffer > 0) sock.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
        sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        m_ws.handshake("127.0.0.1", "/");
        // Raised to 64 MiB so that the client's own limit does not end the connection on a large
        // message.
        m_ws.read_message_max(64 * 1024 * 1024);
    }

    void send(const std::string& text) {
        m_ws.text(true);
        m_ws.write(asio::buffer(text));
    }

    /// The next message, or nullopt after `wait` without one.
    std::optional<std::string> read(std::chrono::milliseconds wait = 10s) {
        // The handler writes to these locals by reference, so read() must not return while the
        // operation is still pending.
        std::optional<std::string> out;
        bool done = false;
        m_ws.async_read(m_buffer, [&](boost::system::error_code ec, std::size_t) {
            done = true;
            if (!ec) out = beast::buffers_to_string(m_buffer.data());
            // Emptying the buffer keeps this message from being put in front of the next one.
            m_buffer.consume(m_buffer.size());
        });
        // An io_context that ran out of work stays stopped, so it has to be restarted before it
        // can run again.
        m_io.restart();
        m_io.run_for(wait);
        // On a timeout the read is cancelled and the context run until the handler has finished,
        // so that nothing touches the dead locals later. A timed-out read must therefore be the
        // client's last. An error also gives nullopt, but without waiting out the time.
        if (!done) {
            beast::get_lowest_layer(m_ws).cancel();  // the stream is unusable after this
            m_io.restart();
            m_io.run();
        }
        return out;
    }

    // The next message is taken to be the answer, so use this while no notification can be on its
    // way.
    json::Value call(const std::string& text) {
        send(text);
        auto r = read();
        if (!r) ADD_FAILURE() << "no answer to " << text;
        return r ? parse(*r) : json::Value();
    }

    /// Subscribes with `params_json`; the new id, or empty with a failure.
    std::string subscribe(const std::string& params_json) {
        auto answer = call(cat(R"({"jsonrpc":"2.0","id":1,"method":"eth_subscribe","params":)", params_json, "}"));
        const auto* id = answer.find("result");
        if (id == nullptr || id->as_string() == nullptr) {
            ADD_FAILURE() << "no subscription id in " << answer.dump();
            return {};
        }
        return *id->as_string();
    }

private:
    // The stream is built on this context, so the context must be declared first and destroyed
    // last.
    asio::io_context m_io;
    websocket::stream<tcp::socket> m_ws;
    beast::flat_buffer m_buffer;
};

/// The node's wiring: the watcher on a runtime, the subscription methods in
/// a table, and the server on a port the system picks.
class Node {
public:
    Node() : m_rt({.worker_threads = 4}) {
        // The sender is kept so that tests can count the live receivers and push events of their
        // own into the channel.
        sender.emplace(subs::start(m_rt.handle(), *chain.chain));
        jsonrpc::MethodTable table;
        subs::register_(table, *sender);
        auto bound = jsonrpc::Server::bind(m_rt.handle(), {});
        TESSARIL_CHECK(bound.has_value());
        // The port must be read before start(), which consumes the bound server. Binding to a
        // system-chosen port keeps parallel runs from colliding.
        port = bound->local_endpoint().port();
        m_server = std::move(*bound).start(std::move(table));
    }
    ~Node() {
        // The order matters: the server is told to stop and waited for while the runtime can still
        // run its tasks, then the sender is released, and the runtime is shut down last.
        m_server.stop();
        (void)m_rt.block_on(m_server.stopped());
        sender.reset();
        m_rt.shutdown();
    }

    // Declared before the runtime, so the chain outlives the watcher task that reads it.
    LogChain chain;
    std::optional<subs::Sender> sender;
    std::uint16_t port = 0;

private:
    runtime::Runtime m_rt;
    jsonrpc::ServerHandle m_server;
};

// Polls about once a millisecond until the condition holds. The last check after the deadline
// covers a condition that became true during the final sleep.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return cond();
}

// The subscription id and result of one notification, after checking the
// notification's fixed key order.
std::pair<std::string, json::Value> notification(const std::string& text) {
    // The checks work on the raw text because the key order is lost once members are looked up by
    // name. The id starts right after this prefix and ends at the next quote.
    const std::string head = R"({"jsonrpc":"2.0","method":"eth_subscription","params":{"subscription":")";
    EXPECT_TRUE(text.starts_with(head)) << text.substr(0, 120);
    const auto id_end = text.find('"', head.size());
    // 11 is the length of the compared text, from the quote that closes the id to the colon after
    // "result".
    EXPECT_EQ(text.compare(id_end, 11, R"(","result":)"), 0) << text.substr(0, 160);
    auto v = parse(text);
    const auto* params = v.find("params");
    if (params == nullptr) return {};
    return {*params->find("subscription")->as_string(), *params->find("result")};
}

TEST(Subscriptions, EachEventArrivesOnceOverSeveralBlocks) {
    Node node;
    Wallet w(2);
    fund(node.chain, w);
    WsClient client(node.port);
    const std::string heads = client.subscribe(R"(["newHeads"])");
    // The filter asks for blocks from 5 on, yet logs of blocks 1 to 4 are expected below.
    const std::string logs = client.subscribe(
        R"(["logs", {"address":"0x0000000000000000000000000000000000000001","fromBlock":"0x5"}])");
    const std::string pending = client.subscribe(R"(["newPendingTransactions"])");
    EXPECT_TRUE(heads.starts_with("0x"));
    EXPECT_NE(heads, logs);

    // Five blocks and three transactions, spread over several watcher ticks.
    std::vector<std::string> tx_hashes;
    for (int n = 1; n <= 5; ++n) {
        // The logs at index 0 and 2 come from address 1, the one at index 1 from address 2. The
        // filter lets two per block through, which makes 10 over five blocks, and the gap in the
        // indexes shows that they count unfiltered logs.
        node.chain.append({receipt_of({log_of(1), log_of(2), log_of(1, {word(static_cast<std::uint8_t>(n))})},
                                      static_cast<std::uint64_t>(n))});
        // Odd rounds add a transaction, so rounds 1, 3 and 5 give the three hashes expected.
        if (n % 2 == 1) tx_hashes.push_back(hexfmt::data(pool_transfer(node.chain, w).bytes));
        // Uneven pauses let some blocks fall into the same tick and others into different ones.
        std::this_thread::sleep_for(n % 2 == 0 ? 300ms : 50ms);
    }
    std::vector<std::uint64_t> head_numbers;
    std::vector<std::string> log_positions;
    std::set<std::string> seen_txs;
    std::size_t tx_count = 0;
    // The counts must match exactly. A surplus event that arrives before the others are complete
    // keeps this false, and the loop then ends in a failed read.
    const auto wanted = [&] { return head_numbers.size() == 5 && log_positions.size() == 10 && tx_count == 3; };
    while (!wanted()) {
        // The three subscriptions share one connection and their messages can interleave, so each
        // is sorted by its id and order is checked within a subscription.
        auto m = client.read();
        ASSERT_TRUE(m) << "missing notifications";
        auto [id, result] = notification(*m);
        if (id == heads) {
            EXPECT_EQ(result.as_object()->size(), 19u);
            head_numbers.push_back(*hexfmt::parse_quantity(*result.find("number")->as_string()));
        } else if (id == logs) {
            EXPECT_EQ(*result.find("address")->as_string(), hexfmt::data(address_n(1).bytes));
            log_positions.push_back(cat(*result.find("blockNumber")->as_string(), ":",
                                        *result.find("logIndex")->as_string()));
        } else if (id == pending) {
            seen_txs.insert(*result.as_string());
            // Counted apart from the set, because a hash sent twice would leave the set's size
            // unchanged.
            ++tx_count;
        } else {
            ADD_FAILURE() << "unknown subscription " << id;
        }
    }
    EXPECT_EQ(head_numbers, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    // The filter's block range plays no part in a subscription.
    EXPECT_EQ(log_positions, (std::vector<std::string>{"0x1:0x0", "0x1:0x2", "0x2:0x0", "0x2:0x2", "0x3:0x0",
                                                       "0x3:0x2", "0x4:0x0", "0x4:0x2", "0x5:0x0", "0x5:0x2"}));
    EXPECT_EQ(seen_txs, std::set<std::string>(tx_hashes.begin(), tx_hashes.end()));
    // Nothing more arrives over the next ticks.
    EXPECT_FALSE(client.read(700ms));
}

TEST(Subscriptions, UnsubscribeTakesTheStringOrTheNumber) {
    Node node;
    WsClient client(node.port);
    const auto unsubscribe = [&](const std::string& id_json) {
        return client.call(cat(R"({"jsonrpc":"2.0","id":2,"method":"eth_unsubscribe","params":[)", id_json, "]}"))
            .find("result")
            ->dump();
    };
    const std::string first = client.subscribe(R"(["newHeads"])");
    EXPECT_EQ(unsubscribe(cat("\"", first, "\"")), "true");
    // Ending a subscription that is already gone answers false and is not an error.
    EXPECT_EQ(unsubscribe(cat("\"", first, "\"")), "false");
    const std::string second = client.subscribe(R"(["newHeads"])");
    // The id is sent here as a bare JSON number, the value behind its hex text.
    EXPECT_EQ(unsubscribe(std::to_string(*hexfmt::parse_quantity(second))), "true");
    // An id that cannot be read is treated like an unknown one and answers false.
    EXPECT_EQ(unsubscribe(R"("0xzz")"), "false");
    // A refused subscription is answered with its error and starts nothing.
    EXPECT_EQ(client.call(R"({"jsonrpc":"2.0","id":3,"method":"eth_subscribe","params":["newBlocks"]})").dump(),
              R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":)"
              R"x("unsupported subscription: newBlocks (use newHeads, logs or newPendingTransactions)"}})x");
    // A subscription's receiver is dropped in the background after the answer, so the test waits
    // for the count to reach zero before it makes a block.
    ASSERT_TRUE(eventually([&] { return node.sender->receiver_count() == 0; }));
    node.chain.append({});
    EXPECT_FALSE(client.read(600ms));  // no notification for the ended ids
}

TEST(Subscriptions, ALaggingSubscriberEndsAndTheOthersContinue) {
    Node node;
    // A small receive buffer makes the connection back up quickly once this client stops reading.
    WsClient slow(node.port, 4096);
    WsClient fast(node.port);
    const std::string slow_id = slow.subscribe(R"(["newHeads"])");
    const std::string fast_id = fast.subscribe(R"(["newHeads"])");
    ASSERT_EQ(node.sender->receiver_count(), 2u);

    // These two are written by the reader thread and read by the main thread while it paces the
    // sending, hence the atomics.
    std::atomic<std::uint64_t> fast_received{0};
    std::atomic<bool> fast_in_order{true};
    std::thread reader([&] {
        for (;;) {
            auto m = fast.read();
            if (!m) return;
            // The count is raised before the end marker is tested, so the marker is included, just
            // as `produced` includes it below.
            const auto n = ++fast_received;
            if (m->find("\"end\"") != std::string::npos) return;
            // Message number k must carry "n":k. The comma is part of the search text so that 1
            // does not match 12.
            if (m->find(cat("\"n\":", std::to_string(n), ",")) == std::string::npos) fast_in_order = false;
        }
    });

    // Head events sent straight into the watcher's channel, big enough that
    // the slow client's socket and queue fill long before the channel's
    // capacity is used up.
    const std::string padding(1000, 'p');
    std::uint64_t produced = 0;
    // Four times the capacity, so a subscriber that stands still is certain to be overrun once its
    // socket and queue are full.
    const std::uint64_t total = 4 * subs::EVENT_CAPACITY;
    while (produced < total) {
        for (int i = 0; i < 256; ++i) {
            ++produced;
            (void)node.sender->send(subs::Event{subs::Event::NewHead{std::make_shared<const std::string>(
                cat(R"({"n":)", std::to_string(produced), R"(,"p":")", padding, R"("})"))}});
        }
        // Pacing by the fast client bounds its backlog: at most 1023 events are open when a batch
        // of 256 starts, so never more than 1279. The slow client gets no such consideration.
        ASSERT_TRUE(eventually([&] { return produced - fast_received < 1024; }));
    }
    (void)node.sender->send(subs::Event{subs::Event::NewHead{std::make_shared<const std::string>(R"("end")")}});
    ++produced;
    // Joining first makes the final counts stable and leaves the fast client to this thread alone
    // for the read further down.
    reader.join();
    EXPECT_EQ(fast_received, produced);
    EXPECT_TRUE(fast_in_order);

    // The slow client reads again: what was queued for it, then nothing; its
    // forwarder left the channel at its first receive after the backlog.
    std::uint64_t slow_received = 0;
    while (slow.read(1500ms)) ++slow_received;
    std::printf("sent %llu events; the slow subscriber got %llu before it ended\n",
                static_cast<unsigned long long>(produced), static_cast<unsigned long long>(slow_received));
    // The slow client must have missed more than a full channel of events, so it was cut off and
    // did not merely finish late.
    EXPECT_LT(slow_received, produced - subs::EVENT_CAPACITY);
    // One receiver remains, the fast one. The slow subscription gave up its place in the channel
    // although its connection is still open.
    EXPECT_TRUE(eventually([&] { return node.sender->receiver_count() == 1; }));

    // The fast subscription still receives from the real watcher.
    node.chain.append({});
    // The events so far were sent by hand and the chain was empty, so the watcher's first own
    // announcement is block 1.
    auto m = fast.read();
    ASSERT_TRUE(m);
    auto [id, result] = notification(*m);
    EXPECT_EQ(id, fast_id);
    EXPECT_EQ(*result.find("number")->as_string(), "0x1");
    (void)slow_id;
}

}  // namespace
