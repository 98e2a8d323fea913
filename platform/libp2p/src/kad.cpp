/*
 * Runs a Kademlia node: it answers the requests of other peers and walks towards a key by asking
 * ever nearer peers. State holds the routing table, record store, queries and open requests.
 * step() picks candidates, and send_request() passes a request to a connected peer's Handler or
 * queues it behind a dial. The Handler runs the exchange in a task, and its result reaches
 * on_result(), which adds the peers it names to the lookup and calls step() again. Actions for the
 * swarm collect in State::out and leave one per poll().
 */
#include "tessaril/libp2p/kad.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "framing.hpp"
#include "tessaril/libp2p/yamux.hpp"
#include "tessaril/log.hpp"
#include "tessaril/runtime/oneshot.hpp"

namespace tessaril::libp2p::kad {

using namespace boost::asio::experimental::awaitable_operators;

namespace {
constexpr std::string_view LOG_TARGET = "tessaril::libp2p::kad";
}  // namespace

// ---------------------------------------------------------------- store

namespace {
// Takes the length from the view, so zero bytes inside a key are kept.
std::string key_of(ByteView key) { return std::string(reinterpret_cast<const char*>(key.data()), key.size()); }
}  // namespace

std::string StoreError::message() const {
    switch (kind) {
        case Kind::MaxRecords: return fmt::format("the store holds its maximum of {} records", limit);
        case Kind::ValueTooLarge:
            return fmt::format("a value of {} bytes is larger than the maximum of {} bytes", size, limit);
        case Kind::MaxProviders: return fmt::format("the key has its maximum of {} providers", limit);
        case Kind::MaxProvidedKeys:
            return fmt::format("the store holds providers for its maximum of {} keys", limit);
    }
    return "store error";
}

Result<void, StoreError> MemoryStore::put(Record record) {
    // Checked before the lookup, so an oversized value is refused for a stored key as well and the
    // old record stays.
    if (record.value.size() > m_config.max_value_bytes) {
        return StoreError{StoreError::Kind::ValueTooLarge, record.value.size(), m_config.max_value_bytes};
    }
    const std::string key = key_of(record.key);
    auto it = m_records.find(key);
    if (it != m_records.end()) {
        // Replacing does not grow the map, so it works in a full store too.
        it->second = std::move(record);
        return {};
    }
    if (m_records.size() >= m_config.max_records) {
        return StoreError{StoreError::Kind::MaxRecords, m_records.size(), m_config.max_records};
    }
    m_records.emplace(key, std::move(record));
    return {};
}

const Record* MemoryStore::get(ByteView key) const {
    auto it = m_records.find(key_of(key));
    // The pointer leads into the map: a later put() of this key changes the record under it, and
    // remove() leaves it dangling.
    return it == m_records.end() ? nullptr : &it->second;
}

bool MemoryStore::remove(ByteView key) { return m_records.erase(key_of(key)) > 0; }

Result<void, StoreError> MemoryStore::add_provider(ByteView key, ProviderRecord provider) {
    const std::string k = key_of(key);
    auto it = m_providers.find(k);
    if (it == m_providers.end()) {
        // Counts keys, not providers, so it matters just for a key without an entry yet.
        if (m_providers.size() >= m_config.max_provided_keys) {
            return StoreError{StoreError::Kind::MaxProvidedKeys, m_providers.size(), m_config.max_provided_keys};
        }
        it = m_providers.emplace(k, std::vector<ProviderRecord>{}).first;
    }
    auto& list = it->second;
    auto known = std::find_if(list.begin(), list.end(),
                              [&](const ProviderRecord& p) { return p.provider == provider.provider; });
    if (known != list.end()) {
        // Replaces the addresses instead of merging them. This comes before the per-key limit, so
        // a known provider can update its addresses when the list is full.
        known->addresses = std::move(provider.addresses);
        return {};
    }
    if (list.size() >= m_config.max_providers_per_key) {
        return StoreError{StoreError::Kind::MaxProviders, list.size(), m_config.max_providers_per_key};
    }
    list.push_back(std::move(provider));
    return {};
}

std::vector<ProviderRecord> MemoryStore::providers(ByteView key) const {
    auto it = m_providers.find(key_of(key));
    return it == m_providers.end() ? std::vector<ProviderRecord>{} : it->second;
}

std::string QueryError::message() const {
    if (kind == Kind::NoKnownPeers) return "no known peers";
    return "the query timed out";
}

// ---------------------------------------------------------------- handler

namespace {

using HandlerMessage = handler::Message;

// Settings shared by the handlers of one behaviour. They see them as const, but the server flag
// sits behind a pointer, so update_mode() switches them all at once.
struct HandlerContext {
    std::string protocol;
    std::size_t max_message_size = MAX_MESSAGE_SIZE;
    runtime::Duration request_timeout{};
    std::size_t max_inbound_streams = 32;
    std::shared_ptr<std::atomic<bool>> server;
};

/// Counts a live inbound stream for as long as its task runs.
struct LiveGuard {
    std::shared_ptr<std::atomic<std::size_t>> count;
    explicit LiveGuard(std::shared_ptr<std::atomic<std::size_t>> c) : count(std::move(c)) { count->fetch_add(1); }
    ~LiveGuard() { count->fetch_sub(1); }
    // A copy would subtract twice for one addition.
    LiveGuard(const LiveGuard&) = delete;
    LiveGuard& operator=(const LiveGuard&) = delete;
};

// Answers the requests on one inbound stream in turn, until the peer ends it, a step fails or a
// wait exceeds request_timeout. The answer comes from the behaviour: the request goes out through
// the mailbox with a reply callback, and the task waits until that is called.
runtime::Task<void> serve(std::shared_ptr<Mailbox<HandlerMessage>> box, std::unique_ptr<Stream> s,
                          std::shared_ptr<const HandlerContext> cx, std::shared_ptr<std::atomic<std::size_t>> live) {
    LiveGuard guard(std::move(live));
    for (;;) {
        auto r = co_await (framing::read_uvarint_frame(*s, cx->max_message_size) ||
                           runtime::sleep_for(cx->request_timeout));
        if (r.index() == 1) co_return s->reset();
        auto& frame = std::get<0>(r);
        if (!frame) {
            // The peer's end of its requests, or a broken frame.
            if (frame.error().kind != TransportError::Kind::UnexpectedEof) s->reset();
            co_return;
        }
        auto request = decode_message(*frame, cx->max_message_size);
        if (!request) {
            TESSARIL_DEBUG(LOG_TARGET, "Refused an inbound Kademlia request", log::kv("error", request.error().message()));
            co_return s->reset();
        }
        // Saved now because the request is moved into the mailbox below, and the type decides what
        // an empty reply means.
        const MessageType type = request->type;
        auto [tx, rx] = runtime::oneshot::channel<std::optional<KadMessage>>();
        // std::function needs a copyable callable, so the lambda holds the sender through a shared
        // pointer. The first call moves the sender out, so a reply is meant to be given once.
        auto sender = std::make_shared<runtime::oneshot::Sender<std::optional<KadMessage>>>(std::move(tx));
        auto reply = std::make_shared<std::function<void(std::optional<KadMessage>)>>(
            [sender](std::optional<KadMessage> m) { (void)std::move(*sender).send(std::move(m)); });
        box->push(handler::InboundRequest{std::move(*request), std::move(reply)});
        auto answer = co_await (rx.recv() || runtime::sleep_for(cx->request_timeout));
        // Index 1 is the timeout. An empty first alternative means the channel ended without a
        // reply.
        if (answer.index() == 1 || !std::get<0>(answer)) co_return s->reset();
        auto& response = std::get<0>(answer).value();
        // The behaviour replies with nothing when it refuses a request and when the node is in
        // client mode.
        if (!response) {
            if (type == MessageType::AddProvider) continue;  // it has no response
            co_return s->reset();
        }
        const Bytes out = encode_message_frame(*response);
        if (auto w = co_await s->write(out); !w) co_return s->reset();
    }
}

runtime::Task<Result<KadMessage, std::string>> exchange(Stream& s, const handler::OutboundRequest& req,
                                                        std::size_t max_message_size) {
    if (auto w = co_await s.write(req.frame); !w) co_return w.error().message();
    if (!req.expect_response) {
        (void)co_await s.close_write();
        // A default message stands for success, since there is nothing to read.
        co_return KadMessage{};
    }
    auto frame = co_await framing::read_uvarint_frame(s, max_message_size);
    if (!frame) co_return frame.error().message();
    auto message = decode_message(*frame, max_message_size);
    if (!message) co_return message.error().message();
    (void)co_await s.close_write();
    co_return std::move(*message);
}

// Pushes one OutboundResult whichever way the exchange ends, and the handler's m_active count
// relies on that. If the handler is destroyed first, its destructor aborts the task, and the
// behaviour fails the request when it sees the connection close.
runtime::Task<void> ask(std::shared_ptr<Mailbox<HandlerMessage>> box, std::unique_ptr<Stream> s,
                        handler::OutboundRequest req, std::shared_ptr<const HandlerContext> cx) {
    auto r = co_await (exchange(*s, req, cx->max_message_size) || runtime::sleep_for(cx->request_timeout));
    if (r.index() == 1) {
        s->reset();
        box->push(handler::OutboundResult{req.request, std::string("no response within the request timeout")});
        co_return;
    }
    auto& result = std::get<0>(r);
    if (!result) s->reset();
    box->push(handler::OutboundResult{req.request, std::move(result)});
}

// Carries the requests of one connection. An outbound request waits in m_to_open, moves to
// m_opening while its stream is negotiated, then goes through m_outbound into a task. Its result
// comes back through m_box, or through m_immediate if the stream could not be opened.
class Handler final : public ConnectionHandler {
public:
    explicit Handler(std::shared_ptr<const HandlerContext> cx) : m_cx(std::move(cx)) {}
    ~Handler() override {
        for (auto& t : m_tasks) t.abort();
    }

    [[nodiscard]] std::vector<std::string> inbound_protocols() const override {
        // A client offers no protocol, so peers find nothing to open a stream for. The flag is
        // read on every call, so a mode change needs no new handler.
        if (!m_cx->server->load()) return {};
        return {m_cx->protocol};
    }
    void on_inbound_stream(NegotiatedStream s) override {
        // Queued streams count as well: with a limit of 32, 30 running and 2 queued streams make
        // the next one be reset. The mode is checked again because it may have changed since the
        // protocols were offered.
        if (!m_cx->server->load() || m_live->load() + m_inbound.size() >= m_cx->max_inbound_streams) {
            return s.stream->reset();
        }
        m_inbound.push_back(std::move(s.stream));
    }
    void on_outbound_stream(NegotiatedStream s, std::any info) override {
        // This is the id that poll() put into the OutboundStreamRequest; a value of another type
        // would make any_cast throw.
        const auto id = std::any_cast<std::uint64_t>(info);
        auto it = m_opening.find(id);
        if (it == m_opening.end()) return s.stream->reset();
        m_outbound.emplace_back(std::move(s.stream), std::move(it->second));
        m_opening.erase(it);
    }
    void on_outbound_failure(TransportError e, std::any info) override {
        const auto id = std::any_cast<std::uint64_t>(info);
        m_opening.erase(id);
        // Queued because events leave through poll(), which also lowers m_active for it.
        m_immediate.push_back(handler::OutboundResult{id, e.message()});
    }
    void on_behaviour_event(std::any notice) override {
        if (auto* r = std::any_cast<handler::OutboundRequest>(&notice)) {
            // Counted from here until poll() hands out the result, which keeps the connection
            // alive while the stream is opened and the answer awaited.
            ++m_active;
            m_to_open.push_back(std::move(*r));
        }
    }
    [[nodiscard]] bool keep_alive() const override { return m_active > 0 || m_live->load() > 0 || !m_inbound.empty(); }

    std::optional<HandlerAction> poll(PollContext& cx) override {
        auto rt = cx.runtime();
        // Streams become tasks here because the runtime comes with the PollContext.
        for (auto& s : m_inbound) m_tasks.push_back(rt.spawn(serve(m_box, std::move(s), m_cx, m_live)));
        m_inbound.clear();
        for (auto& [s, req] : m_outbound) m_tasks.push_back(rt.spawn(ask(m_box, std::move(s), std::move(req), m_cx)));
        m_outbound.clear();
        // Without this the list of handles would grow with every stream for as long as the
        // connection lasts.
        std::erase_if(m_tasks, [](const auto& t) { return t.is_finished(); });

        if (!m_immediate.empty()) {
            auto r = std::move(m_immediate.front());
            m_immediate.pop_front();
            --m_active;
            return HandlerAction(std::any(HandlerMessage(std::move(r))));
        }
        if (auto msg = m_box->pop(cx)) {
            // Inbound requests use the same mailbox but were not counted in m_active.
            if (std::holds_alternative<handler::OutboundResult>(*msg)) --m_active;
            return HandlerAction(std::any(std::move(*msg)));
        }
        if (!m_to_open.empty()) {
            auto req = std::move(m_to_open.front());
            m_to_open.pop_front();
            // Copied before req is moved. The stream callbacks get it back and use it to find the
            // request in m_opening.
            const std::uint64_t id = req.request;
            m_opening.emplace(id, std::move(req));
            return HandlerAction(OutboundStreamRequest{{m_cx->protocol}, id});
        }
        return std::nullopt;
    }

private:
    std::shared_ptr<const HandlerContext> m_cx;
    std::shared_ptr<Mailbox<HandlerMessage>> m_box = std::make_shared<Mailbox<HandlerMessage>>();
    std::shared_ptr<std::atomic<std::size_t>> m_live = std::make_shared<std::atomic<std::size_t>>(0);
    std::size_t m_active = 0;  ///< outbound requests not yet answered
    std::vector<std::unique_ptr<Stream>> m_inbound;
    std::vector<std::pair<std::unique_ptr<Stream>, handler::OutboundRequest>> m_outbound;
    std::deque<handler::OutboundRequest> m_to_open;
    std::unordered_map<std::uint64_t, handler::OutboundRequest> m_opening;
    std::deque<handler::OutboundResult> m_immediate;
    std::vector<runtime::JoinHandle<void>> m_tasks;
};

// ---------------------------------------------------------------- lookups

enum class PeerState : std::uint8_t { NotContacted, Waiting, Succeeded, Failed };

struct Candidate {
    PeerId peer;
    std::array<std::uint8_t, 32> distance{};
    std::vector<Multiaddr> addresses;
    PeerState state = PeerState::NotContacted;
};

// The progress of one walk towards target. step() and result_of() take the nearest peers from the
// front, so the order of peers has to hold after every insertion.
struct Lookup {
    Bytes key;
    Key target;
    std::vector<Candidate> peers;  ///< nearest first
    Instant deadline;

    // The pointer may go stale once learn() inserts a peer, since that shifts or reallocates the
    // vector.
    Candidate* find(const PeerId& p) {
        auto it = std::find_if(peers.begin(), peers.end(), [&](const Candidate& c) { return c.peer == p; });
        return it == peers.end() ? nullptr : &*it;
    }
    void learn(const PeerId& p, const std::vector<Multiaddr>& addresses) {
        if (Candidate* c = find(p)) {
            // A known peer gains addresses but keeps its state, so hearing of it again causes no
            // second request in this lookup.
            for (const auto& a : addresses)
                if (std::find(c->addresses.begin(), c->addresses.end(), a) == c->addresses.end()) c->addresses.push_back(a);
            return;
        }
        Candidate c{p, target.distance(Key::of(p)), addresses, PeerState::NotContacted};
        // Finds the first candidate that is farther away, so equal distances keep their order of
        // arrival.
        auto at = std::upper_bound(peers.begin(), peers.end(), c.distance,
                                   [](const auto& d, const Candidate& x) { return d < x.distance; });
        peers.insert(at, std::move(c));
    }
};

}  // namespace

// ---------------------------------------------------------------- behaviour state

struct Behaviour::State {
    struct Query {
        QueryId id;
        bool bootstrap = false;
        Lookup lookup;
        PeerId step_target;          ///< bootstrap: the id of the running lookup
        std::deque<PeerId> remaining;  ///< bootstrap: lookups still to run
        bool targets_made = false;
        // Counts finished lookups. Requests carry a copy, which tells an answer to an earlier
        // lookup of the same bootstrap from a current one.
        std::size_t steps = 0;
    };
    struct Request {
        std::uint64_t query = 0;
        std::size_t step = 0;  ///< the lookup of the query it was sent for
        PeerId peer;
        std::optional<ConnectionId> connection;
    };

    // table, store and rng are initialised from the member config, so config has to stay declared
    // before them.
    State(const PeerId& local, BehaviourConfig c)
        : local(local),
          config(std::move(c)),
          table(local, kad::Config{config.replication_factor, config.pending_timeout}),
          store(config.store),
          rng(config.seed ? *config.seed : std::random_device{}()) {
        if (!config.clock) config.clock = [] { return std::chrono::steady_clock::now(); };
        auto cx = std::make_shared<HandlerContext>();
        cx->protocol = config.protocol;
        cx->max_message_size = config.max_message_size;
        cx->request_timeout = config.request_timeout;
        cx->max_inbound_streams = config.max_inbound_streams;
        // With a setting other than Server the node starts as a client, until update_mode() sees a
        // confirmed external address.
        cx->server = std::make_shared<std::atomic<bool>>(config.mode == ModeSetting::Server);
        handler_cx = std::move(cx);
        if (config.bootstrap_interval) next_bootstrap = config.clock() + *config.bootstrap_interval;
    }

    PeerId local;
    BehaviourConfig config;
    RoutingTable table;
    MemoryStore store;
    std::mt19937_64 rng;
    std::shared_ptr<HandlerContext> handler_cx;
    std::vector<Multiaddr> confirmed_external;

    std::uint64_t next_query = 1;
    std::uint64_t next_request = 1;
    std::map<std::uint64_t, Query> queries;
    std::unordered_map<std::uint64_t, Request> requests;
    std::unordered_map<PeerId, std::vector<std::pair<ConnectionId, ConnectedPoint>>> connections;
    // Requests to peers without a connection, held until a connection is established or the dial
    // fails.
    std::unordered_map<PeerId, std::vector<handler::OutboundRequest>> waiting_dial;
    std::deque<ToSwarm<Event>> out;
    bool bootstrap_due = false;
    std::optional<Instant> next_bootstrap;

    Instant now() const { return config.clock(); }
    void emit(Event e) { out.push_back(GenerateEvent<Event>{std::move(e)}); }
    bool is_server() const { return handler_cx->server->load(); }

    void update_mode() {
        // A configured server stays one. Otherwise one confirmed external address is enough, and
        // losing the last one makes the node a client again.
        const bool server = config.mode == ModeSetting::Server || !confirmed_external.empty();
        if (server == handler_cx->server->load()) return;
        handler_cx->server->store(server);
        TESSARIL_DEBUG(LOG_TARGET, "Kademlia mode changed", log::kv("mode", server ? "server" : "client"));
        emit(event::ModeChanged{server ? Mode::Server : Mode::Client});
    }

    AddResult add_address(const PeerId& peer, const Multiaddr& address) {
        // This and the next value are read before the table changes. They decide whether the first
        // entry triggers a bootstrap and whether the event calls the peer new.
        const bool was_empty = table.size() == 0;
        const bool known = table.entry(peer, now()) != nullptr;
        const AddResult r = table.add_address(peer, address, now());
        // Entries the table has let in meanwhile are reported ahead of this peer's own update.
        report_applied();
        if (r.outcome == AddOutcome::Success) {
            const Entry* e = table.entry(peer, now());
            emit(event::RoutingUpdated{peer, !known, e ? e->addresses : std::vector<Multiaddr>{}, std::nullopt});
            // Left to poll(), because on_result() calls this function in the middle of its work on
            // a query.
            if (was_empty && config.bootstrap_on_first_entry) bootstrap_due = true;
        }
        return r;
    }

    void report_applied() {
        for (auto& a : table.take_applied()) {
            const Entry* e = table.entry(a.inserted, now());
            emit(event::RoutingUpdated{a.inserted, true, e ? e->addresses : std::vector<Multiaddr>{}, a.evicted});
        }
    }

    std::vector<Peer> closer_peers(ByteView key, const PeerId& requester) {
        std::vector<Peer> out;
        // One more than needed, as the requester may be among them. With a replication factor of
        // 20, 21 are fetched: either the requester is skipped and 20 remain, or the loop stops
        // after 20.
        for (const Entry& e : table.closest(Key::of_bytes(key), config.replication_factor + 1, now())) {
            if (e.peer == requester) continue;
            if (out.size() == config.replication_factor) break;
            const bool connected = connections.contains(e.peer);
            out.push_back(make_peer(e.peer, e.addresses, connected ? ConnectionType::Connected : ConnectionType::NotConnected));
        }
        return out;
    }

    // -------------------------------------------------- queries

    Lookup new_lookup(Bytes key) {
        // The deadline belongs to the lookup, so each lookup of a bootstrap gets the full
        // query_timeout.
        Lookup l{std::move(key), {}, {}, now() + config.query_timeout};
        // Taken from l.key because the parameter has been moved from.
        l.target = Key::of_bytes(l.key);
        for (const Entry& e : table.closest(l.target, config.replication_factor, now())) l.learn(e.peer, e.addresses);
        return l;
    }

    QueryId start_find_node(Bytes key) {
        const QueryId id{next_query++};
        Query q{id, false, new_lookup(std::move(key)), local, {}, false, 0};
        // Stored before step(), which finds the query by its id and may finish and erase it at
        // once, for example with an empty table. The event is then just queued, so the caller has
        // the id before poll() delivers it.
        queries.emplace(id.value, std::move(q));
        step(id.value);
        return id;
    }

    QueryId start_bootstrap() {
        const QueryId id{next_query++};
        // The first lookup is for the local id. The peers that answer it enter the table, which
        // bootstrap_targets() reads afterwards.
        Query q{id, true, new_lookup(local.to_bytes()), local, {}, false, 0};
        queries.emplace(id.value, std::move(q));
        // A bootstrap started by hand also restarts the interval.
        if (config.bootstrap_interval) next_bootstrap = now() + *config.bootstrap_interval;
        step(id.value);
        return id;
    }

    bool bootstrap_running() const {
        return std::any_of(queries.begin(), queries.end(), [](const auto& q) { return q.second.bootstrap; });
    }

    /// Random ids falling in the buckets farther than the nearest
    /// non-empty one, farthest first. A bucket i holds a 2^(i-256) share
    /// of the keyspace, so only the far buckets can be hit by chance.
    std::deque<PeerId> bootstrap_targets() {
        std::deque<PeerId> out;
        const auto buckets = table.buckets(now());
        if (buckets.empty()) return out;
        const std::size_t nearest = buckets.front().index;
        const Key& lk = table.local_key();
        for (std::size_t i = NUM_BUCKETS - 1; i > nearest && out.size() < config.max_bootstrap_buckets; --i) {
            // Bucket 255 takes half of the random ids and needs about 2 tries. Bucket 244 takes 1
            // in 4096, so 4096 tries still miss it about 37 times in 100. A missed bucket is left
            // out and the next one is tried.
            for (int attempt = 0; attempt < 4096; ++attempt) {
                Bytes id = {0x12, 0x20};
                // Four draws of 8 bytes give the 32 random bytes behind the two fixed ones.
                for (int w = 0; w < 4; ++w) {
                    const std::uint64_t v = rng();
                    for (int b = 0; b < 8; ++b) id.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
                }
                if (lk.bucket_index(Key::of_bytes(id)) != i) continue;
                if (auto p = PeerId::from_bytes(id)) out.push_back(*p);
                break;
            }
        }
        return out;
    }

    void send_request(Query& q, Candidate& c) {
        KadMessage msg;
        msg.type = MessageType::FindNode;
        msg.key = q.lookup.key;
        const std::uint64_t rid = next_request++;
        handler::OutboundRequest req{rid, encode_message_frame(msg), true};
        Request r{q.id.value, q.steps, c.peer, std::nullopt};
        if (auto it = connections.find(c.peer); it != connections.end() && !it->second.empty()) {
            // Noting the connection lets fail_requests() end this request when that connection
            // closes.
            r.connection = it->second.front().first;
            requests.emplace(rid, std::move(r));
            out.push_back(NotifyHandler{c.peer, it->second.front().first, std::move(req)});
            return;
        }
        requests.emplace(rid, std::move(r));
        auto& waiting = waiting_dial[c.peer];
        waiting.push_back(std::move(req));
        // The first waiting request asks for the dial. Later ones, perhaps from other queries,
        // share it.
        if (waiting.size() == 1) {
            auto opts = DialOpts::to_peer(c.peer, c.addresses);
            opts.extend_addresses_through_behaviour = true;
            out.push_back(std::move(opts));
        }
    }

    /// Sends what the query may send now; finishes it when it is done.
    void step(std::uint64_t qid) {
        // Looks at the replication_factor nearest candidates that have not failed, and the lookup
        // is done once all of those have answered. A failed peer thus makes room for the next
        // farther one. With no candidates the lookup is done at once.
        for (;;) {
            auto it = queries.find(qid);
            if (it == queries.end()) return;
            Query& q = it->second;
            std::size_t waiting = 0;
            // Counts the whole list, not just the nearest, so parallelism limits the lookup as a
            // whole. With a parallelism of 3 and 2 waiting, one more peer is asked.
            for (const auto& c : q.lookup.peers) waiting += c.state == PeerState::Waiting;
            std::size_t considered = 0;
            bool done = true;
            std::vector<Candidate*> to_ask;
            for (auto& c : q.lookup.peers) {
                if (c.state == PeerState::Failed) continue;
                // A peer waiting beyond this point does not hold up the end of the lookup;
                // on_result() drops its late answer.
                if (considered++ == config.replication_factor) break;
                if (c.state == PeerState::Waiting) done = false;
                if (c.state != PeerState::NotContacted) continue;
                done = false;
                if (waiting < config.parallelism) {
                    c.state = PeerState::Waiting;
                    ++waiting;
                    to_ask.push_back(&c);
                }
            }
            // The pointers still hold, because send_request() adds no candidates to the lookup.
            for (Candidate* c : to_ask) send_request(q, *c);
            if (!done) return;
            if (!finish(q)) return;  // a bootstrap went on to its next lookup: step that
        }
    }

    std::vector<PeerInfo> result_of(const Lookup& l) const {
        std::vector<PeerInfo> out;
        for (const auto& c : l.peers) {
            // Peers that were heard of but did not answer are left out.
            if (c.state != PeerState::Succeeded) continue;
            out.push_back(PeerInfo{c.peer, c.addresses});
            if (out.size() == config.replication_factor) break;
        }
        return out;
    }

    /// Ends the running lookup of `q`; true when `q` started another one.
    bool finish(Query& q) {
        // On false the query has been erased, so the caller must not use q again.
        if (!q.bootstrap) {
            emit(event::ClosestPeers{q.id, q.lookup.key, result_of(q.lookup)});
            queries.erase(q.id.value);
            return false;
        }
        // From here on, answers to the lookup that just ended no longer match and are ignored.
        ++q.steps;
        // Chosen once, after the first lookup has had its chance to fill the table.
        if (!q.targets_made) {
            q.remaining = bootstrap_targets();
            q.targets_made = true;
        }
        // One event per lookup. With 3 targets there are 4 events: steps 1 to 4 with 3, 2, 1 and 0
        // lookups remaining, the fourth marked as the last.
        emit(event::Bootstrap{q.id, BootstrapOk{q.step_target, q.remaining.size()}, {q.steps, q.remaining.empty()}});
        if (q.remaining.empty()) {
            queries.erase(q.id.value);
            return false;
        }
        q.step_target = q.remaining.front();
        q.remaining.pop_front();
        q.lookup = new_lookup(q.step_target.to_bytes());
        return true;
    }

    void time_out(Query& q) {
        // Just reports the timeout; poll() erases the query afterwards. A bootstrap ends as a
        // whole even if lookups remain, so its event is marked as the last.
        if (!q.bootstrap) {
            emit(event::ClosestPeers{q.id, q.lookup.key, QueryError{QueryError::Kind::Timeout, std::nullopt, 0}});
        } else {
            const std::size_t remaining = q.targets_made ? q.remaining.size() : 0;
            emit(event::Bootstrap{q.id, QueryError{QueryError::Kind::Timeout, q.step_target, remaining},
                                  {q.steps + 1, true}});
        }
    }

    void on_result(std::uint64_t rid, Result<KadMessage, std::string> response) {
        auto r = requests.find(rid);
        if (r == requests.end()) return;
        const Request req = std::move(r->second);
        requests.erase(r);
        // An answer counts while its query exists, is still on the same lookup and is waiting for
        // this peer. Anything later is dropped, and the request is forgotten either way.
        auto q = queries.find(req.query);
        if (q == queries.end() || q->second.steps != req.step) return;
        Candidate* c = q->second.lookup.find(req.peer);
        if (!c || c->state != PeerState::Waiting) return;
        if (!response) {
            TESSARIL_DEBUG(LOG_TARGET, "Kademlia request failed", log::kv("peer", req.peer.to_base58()),
                           log::kv("error", response.error()));
            // step() now passes over this peer and may ask a farther one in its place.
            c->state = PeerState::Failed;
            return step(req.query);
        }
        c->state = PeerState::Succeeded;
        // Copied because learn() may reallocate the candidates below and leave c dangling.
        const std::vector<Multiaddr> known = c->addresses;
        for (const Peer& p : response->closer_peers) {
            auto parsed = parse_peer(p);
            // The local node must not become a candidate, or the lookup would try to dial itself.
            if (!parsed || parsed->peer == local) continue;
            q->second.lookup.learn(parsed->peer, parsed->addresses);
        }
        // It speaks the protocol: keep it, under the address we reached it at.
        std::optional<Multiaddr> address;
        // An address we dialled is known to have worked; with several such connections the last
        // one is taken. The remote address of an inbound connection is passed over.
        if (auto it = connections.find(req.peer); it != connections.end())
            for (const auto& [id, point] : it->second)
                if (point.is_dialer()) address = point.address;
        // With no dialled connection, fall back on the first address the candidate had before this
        // answer.
        if (!address && !known.empty()) address = known.front();
        if (address) (void)add_address(req.peer, *address);
        else emit(event::UnroutablePeer{req.peer});
        // Comes last because it may erase the query that q refers to.
        step(req.query);
    }

    void fail_requests(const PeerId& peer, const std::optional<ConnectionId>& connection, const std::string& why) {
        // Collected first, because on_result() erases requests and may send new ones while this
        // runs. Given a connection, requests still waiting for a dial do not match; given none,
        // all requests to the peer do.
        std::vector<std::uint64_t> ids;
        for (const auto& [id, r] : requests)
            if (r.peer == peer && (!connection || r.connection == connection)) ids.push_back(id);
        // The map has no order, so sorting makes requests fail in the order they were created.
        std::sort(ids.begin(), ids.end());
        for (auto id : ids) on_result(id, why);
    }
};

// ---------------------------------------------------------------- behaviour

Behaviour::Behaviour(const PeerId& local, BehaviourConfig config) : m(std::make_unique<State>(local, std::move(config))) {}
// Defaulted here, where State is complete, as the unique_ptr needs the full type to destroy it.
Behaviour::Behaviour(Behaviour&&) noexcept = default;
Behaviour& Behaviour::operator=(Behaviour&&) noexcept = default;
Behaviour::~Behaviour() = default;

AddResult Behaviour::add_address(const PeerId& peer, const Multiaddr& address) { return m->add_address(peer, address); }

bool Behaviour::remove_peer(const PeerId& peer) {
    const bool removed = m->table.remove(peer);
    // Reports entries that the table has let in from its pending ones.
    m->report_applied();
    return removed;
}

std::vector<BucketView> Behaviour::kbuckets() {
    auto out = m->table.buckets(m->now());
    m->report_applied();
    return out;
}

std::optional<std::vector<Multiaddr>> Behaviour::addresses_of(const PeerId& peer) {
    const Entry* e = m->table.entry(peer, m->now());
    if (!e) return std::nullopt;
    return e->addresses;
}

Result<QueryId, QueryError> Behaviour::bootstrap() {
    // With an empty table there is no one to ask, so no query is started and no event follows.
    if (m->table.size() == 0) return QueryError{QueryError::Kind::NoKnownPeers, std::nullopt, 0};
    return m->start_bootstrap();
}

QueryId Behaviour::get_closest_peers(Bytes key) { return m->start_find_node(std::move(key)); }

Mode Behaviour::mode() const noexcept { return m->is_server() ? Mode::Server : Mode::Client; }
MemoryStore& Behaviour::store() noexcept { return m->store; }
const BehaviourConfig& Behaviour::config() const noexcept { return m->config; }

std::optional<KadMessage> Behaviour::handle_request(const PeerId& peer, const KadMessage& request) {
    auto answer = answer_request(peer, request);
    if (!answer) return answer;
    // A peer refuses a message past the limit: send fewer peers instead,
    // and nothing when even that is too large.
    while (encode_message(*answer).size() > m->config.max_message_size) {
        // Closer peers are given up before providers, which are what a GetProviders request is
        // after.
        if (!answer->closer_peers.empty()) answer->closer_peers.pop_back();
        else if (!answer->provider_peers.empty()) answer->provider_peers.pop_back();
        else return std::nullopt;
    }
    return answer;
}

// An empty result means that nothing is sent back: serve() then resets the stream, or reads the
// next request if this was AddProvider.
std::optional<KadMessage> Behaviour::answer_request(const PeerId& peer, const KadMessage& request) {
    KadMessage resp;
    resp.type = request.type;
    resp.key = request.key;
    switch (request.type) {
        case MessageType::FindNode: resp.closer_peers = m->closer_peers(request.key, peer); return resp;
        case MessageType::Ping: resp.key.clear(); return resp;
        case MessageType::GetValue:
            if (const Record* r = m->store.get(request.key)) resp.record = *r;
            // Sent along even when a record was found, so the requester can go on searching.
            resp.closer_peers = m->closer_peers(request.key, peer);
            return resp;
        case MessageType::PutValue: {
            // The record has to be filed under the key that was asked for; a missing or different
            // one is refused before the store is touched.
            if (!request.record || request.record->key != request.key) return std::nullopt;
            if (auto r = m->store.put(*request.record); !r) {
                TESSARIL_DEBUG(LOG_TARGET, "Record not stored", log::kv("peer", peer.to_base58()),
                               log::kv("error", r.error().message()));
                return std::nullopt;
            }
            return request;  // the answer repeats the request
        }
        case MessageType::GetProviders:
            for (const ProviderRecord& p : m->store.providers(request.key))
                resp.provider_peers.push_back(make_peer(p.provider, p.addresses));
            resp.closer_peers = m->closer_peers(request.key, peer);
            return resp;
        case MessageType::AddProvider:
            // Only the sender may name itself a provider.
            for (const Peer& p : request.provider_peers) {
                auto parsed = parse_peer(p);
                if (!parsed || parsed->peer != peer) continue;
                if (auto r = m->store.add_provider(request.key, {parsed->peer, parsed->addresses}); !r) {
                    TESSARIL_DEBUG(LOG_TARGET, "Provider not stored", log::kv("peer", peer.to_base58()),
                                   log::kv("error", r.error().message()));
                }
            }
            return std::nullopt;
    }
    return std::nullopt;
}

Result<std::vector<Multiaddr>, ConnectionDenied> Behaviour::handle_pending_outbound_connection(
    ConnectionId, const std::optional<PeerId>& peer, const std::vector<Multiaddr>&) {
    std::vector<Multiaddr> out;
    if (!peer) return out;
    // Table addresses come first, then those heard of in running lookups, since a candidate may be
    // dialled before it has entered the table.
    if (const Entry* e = m->table.entry(*peer, m->now())) out = e->addresses;
    for (auto& [id, q] : m->queries)
        if (Candidate* c = q.lookup.find(*peer))
            for (const auto& a : c->addresses)
                if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    return out;
}

Result<std::unique_ptr<ConnectionHandler>, ConnectionDenied> Behaviour::handle_established_inbound_connection(
    ConnectionId, const PeerId&, const Multiaddr&, const Multiaddr&) {
    return std::unique_ptr<ConnectionHandler>(std::make_unique<Handler>(m->handler_cx));
}

Result<std::unique_ptr<ConnectionHandler>, ConnectionDenied> Behaviour::handle_established_outbound_connection(
    ConnectionId, const PeerId&, const Multiaddr&) {
    return std::unique_ptr<ConnectionHandler>(std::make_unique<Handler>(m->handler_cx));
}

void Behaviour::on_swarm_event(const FromSwarm& event) {
    if (auto* e = std::get_if<from_swarm::ConnectionEstablished>(&event)) {
        m->connections[e->peer].emplace_back(e->connection_id, e->endpoint);
        if (auto w = m->waiting_dial.find(e->peer); w != m->waiting_dial.end()) {
            for (auto& req : w->second) {
                // Filled in now, so that closing this connection fails the request.
                if (auto r = m->requests.find(req.request); r != m->requests.end()) r->second.connection = e->connection_id;
                m->out.push_back(NotifyHandler{e->peer, e->connection_id, std::move(req)});
            }
            m->waiting_dial.erase(w);
        }
    } else if (auto* c = std::get_if<from_swarm::ConnectionClosed>(&event)) {
        auto& list = m->connections[c->peer];
        std::erase_if(list, [&](const auto& x) { return x.first == c->connection_id; });
        // No empty list is left behind, because closer_peers() takes the mere presence of an entry
        // as being connected.
        if (list.empty()) m->connections.erase(c->peer);
        // Runs after the connection has left the list, or the next request of a lookup could be
        // sent over it.
        m->fail_requests(c->peer, c->connection_id, "the connection closed");
    } else if (auto* d = std::get_if<from_swarm::DialFailure>(&event)) {
        // The queued requests stay in place in this case and are sent once a connection is
        // established.
        if (!d->peer || d->error.kind == DialError::Kind::DialPeerConditionFalse) return;
        if (m->connections.contains(*d->peer)) return;
        auto w = m->waiting_dial.find(*d->peer);
        if (w == m->waiting_dial.end()) return;
        // Erased before the failures are handled. The next lookup of a bootstrap may want this
        // peer again, and its request has to be the first in a new list to start another dial.
        m->waiting_dial.erase(w);
        m->fail_requests(*d->peer, std::nullopt, "dial failed: " + d->error.message());
    } else if (auto* a = std::get_if<from_swarm::ExternalAddrConfirmed>(&event)) {
        if (std::find(m->confirmed_external.begin(), m->confirmed_external.end(), a->address) ==
            m->confirmed_external.end())
            m->confirmed_external.push_back(a->address);
        m->update_mode();
    } else if (auto* x = std::get_if<from_swarm::ExternalAddrExpired>(&event)) {
        std::erase(m->confirmed_external, x->address);
        m->update_mode();
    }
}

void Behaviour::on_connection_handler_event(const PeerId& peer, ConnectionId, std::any event) {
    auto* msg = std::any_cast<HandlerMessage>(&event);
    if (!msg) return;
    if (auto* in = std::get_if<handler::InboundRequest>(msg)) {
        // Stays empty in client mode. The reply is still given, so that serve() does not wait for
        // its timeout.
        std::optional<KadMessage> answer;
        if (m->is_server()) {
            answer = handle_request(peer, in->request);
            m->emit(event::InboundRequest{peer, in->request.type});
        }
        if (in->reply) (*in->reply)(std::move(answer));
        return;
    }
    auto& r = std::get<handler::OutboundResult>(*msg);
    m->on_result(r.request, std::move(r.response));
}

std::optional<ToSwarm<Event>> Behaviour::poll(PollContext& cx) {
    const Instant now = m->now();
    if (m->bootstrap_due) {
        // Cleared even if a bootstrap is already running, since that one serves the same purpose.
        m->bootstrap_due = false;
        if (!m->bootstrap_running() && m->table.size() > 0) (void)m->start_bootstrap();
    }
    if (m->next_bootstrap && now >= *m->next_bootstrap) {
        m->next_bootstrap = now + *m->config.bootstrap_interval;
        if (!m->bootstrap_running() && m->table.size() > 0) (void)m->start_bootstrap();
    }
    // Collected first, as erasing inside the loop would invalidate its iterator. Answers that
    // arrive for an expired query find no query in on_result().
    std::vector<std::uint64_t> expired;
    for (auto& [id, q] : m->queries)
        if (now >= q.lookup.deadline) expired.push_back(id);
    for (auto id : expired) {
        m->time_out(m->queries.at(id));
        m->queries.erase(id);
    }
    m->report_applied();

    // The next instant that needs a poll, on the runtime's clock.
    std::optional<Instant> next = m->next_bootstrap;
    for (const auto& [id, q] : m->queries)
        if (!next || q.lookup.deadline < *next) next = q.lookup.deadline;
    // The two clocks may have different origins, so the distance is carried over, not the instant.
    // A deadline 5 seconds ahead on config.clock wakes 5 seconds from now, and one already past
    // wakes at once.
    if (next) cx.wake_at(runtime::Clock::now() + std::max<runtime::Duration>(*next - now, runtime::Duration::zero()));

    if (m->out.empty()) return std::nullopt;
    auto a = std::move(m->out.front());
    m->out.pop_front();
    return a;
}

}  // namespace tessaril::libp2p::kad
