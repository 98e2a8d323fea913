#pragma once
// The Kademlia behaviour on the swarm: a routing table (kbucket.hpp), the
// FIND_NODE lookup, the bootstrap, and, in server mode, the answers to all
// six request types from a bounded in-memory store.
//
//   kad::Behaviour kad(local_peer, {.protocol = "/ipfs/kad/1.0.0", .mode = kad::ModeSetting::Server});
//   kad.add_address(peer, address);       // success, pending or failed
//   auto id = kad.get_closest_peers(key); // Event ClosestPeers when done
//
// Wire. One message per request, each preceded by its varint length, at
// most `max_message_size` bytes; a request stream is opened per request
// and closed after its response. An inbound stream may carry several
// requests in turn; it is dropped at its end, at the first bad message or
// after `request_timeout` without one.
//
// Lookups. A lookup keeps the peers it learnt by XOR distance to its key,
// asks at most `parallelism` of them at once, and ends once the
// `replication_factor` nearest peers that did not fail have all answered,
// when nobody is left to ask, or after `query_timeout`. Peers that answer
// a request we sent enter the routing table (they speak the protocol).
//
// Bootstrap. It runs when the table gets its first entry and every
// `bootstrap_interval`: a lookup of the local id, then of one random id in
// each bucket farther than the nearest non-empty one. Every lookup ends in
// a Bootstrap event counting the steps, telling whether it is the last and
// how many remain; a lookup that times out ends the bootstrap with an
// error.
//
// Mode. Automatic: server only while the swarm has a confirmed external
// address; forced server otherwise. In client mode the protocol is not
// offered on connections (so identify does not announce it) and inbound
// streams of it are refused.
//
// Time comes from `BehaviourConfig::clock`, so tests drive it. Not thread-safe: the
// swarm's task owns it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessaril/libp2p/kad_proto.hpp"
#include "tessaril/libp2p/kbucket.hpp"
#include "tessaril/libp2p/swarm.hpp"

namespace tessaril::libp2p::kad {

// ---------------------------------------------------------------- store

struct StoreConfig {
    /// Default 1,024 records.
    std::size_t max_records = 1024;
    /// Default 65 KiB per record value.
    std::size_t max_value_bytes = 65 * 1024;
    /// Default 20 providers per key.
    std::size_t max_providers_per_key = 20;
    /// Default 1,024 keys with providers.
    std::size_t max_provided_keys = 1024;
};

struct StoreError {
    enum class Kind : std::uint8_t {
        MaxRecords,        ///< "the store holds its maximum of {} records"
        ValueTooLarge,     ///< "a value of {} bytes is larger than the maximum of {} bytes"
        MaxProviders,      ///< "the key has its maximum of {} providers"
        MaxProvidedKeys,   ///< "the store holds providers for its maximum of {} keys"
    };
    Kind kind = Kind::MaxRecords;
    std::size_t size = 0;
    std::size_t limit = 0;
    [[nodiscard]] std::string message() const;
    friend bool operator==(const StoreError&, const StoreError&) = default;
};

struct ProviderRecord {
    PeerId provider;
    std::vector<Multiaddr> addresses;
    friend bool operator==(const ProviderRecord&, const ProviderRecord&) = default;
};

/// Records and provider records in memory, within StoreConfig's bounds.
class MemoryStore {
public:
    explicit MemoryStore(StoreConfig config = {}) : m_config(config) {}
    /// Stores or replaces the record under its key.
    Result<void, StoreError> put(Record record);
    [[nodiscard]] const Record* get(ByteView key) const;
    bool remove(ByteView key);
    /// Adds a provider of `key`, or refreshes the addresses of one known.
    Result<void, StoreError> add_provider(ByteView key, ProviderRecord provider);
    [[nodiscard]] std::vector<ProviderRecord> providers(ByteView key) const;
    [[nodiscard]] std::size_t records() const noexcept { return m_records.size(); }
    [[nodiscard]] std::size_t provided_keys() const noexcept { return m_providers.size(); }

private:
    StoreConfig m_config;
    // Keyed by the key's bytes as a string.
    std::unordered_map<std::string, Record> m_records;
    std::unordered_map<std::string, std::vector<ProviderRecord>> m_providers;
};

// ---------------------------------------------------------------- configuration

enum class Mode : std::uint8_t { Client, Server };
enum class ModeSetting : std::uint8_t {
    Automatic,  ///< server while an external address is confirmed
    Server,     ///< always server
};

struct BehaviourConfig {
    /// Default "/ipfs/kad/1.0.0".
    std::string protocol = std::string(DEFAULT_PROTOCOL);
    /// Default 16,384 bytes per message, both directions.
    std::size_t max_message_size = MAX_MESSAGE_SIZE;
    /// Default 20: bucket size, and peers a lookup ends with.
    std::size_t replication_factor = 20;
    /// Default 3 requests of one lookup at once.
    std::size_t parallelism = 3;
    /// Default 60 s per lookup.
    std::chrono::seconds query_timeout{60};
    /// Default 10 s for one request's response, or between two inbound requests.
    std::chrono::seconds request_timeout{10};
    /// Default 60 s: a pending routing entry waits this long.
    std::chrono::seconds pending_timeout{60};
    /// Default 5 min; none: no periodic bootstrap.
    std::optional<std::chrono::seconds> bootstrap_interval = std::chrono::minutes(5);
    /// Default true: bootstrap once the table gets its first entry.
    bool bootstrap_on_first_entry = true;
    /// Default at most 16 random lookups after the self lookup.
    std::size_t max_bootstrap_buckets = 16;
    ModeSetting mode = ModeSetting::Automatic;
    StoreConfig store{};
    /// Default 32 inbound streams at once per connection; more are reset.
    std::size_t max_inbound_streams = 32;
    /// Default the steady clock.
    std::function<Instant()> clock{};
    /// Default from the system's random source: the random bootstrap ids.
    std::optional<std::uint64_t> seed{};
};

// ---------------------------------------------------------------- events

struct QueryId {
    std::uint64_t value = 0;
    friend auto operator<=>(const QueryId&, const QueryId&) = default;
};

struct PeerInfo {
    PeerId peer;
    std::vector<Multiaddr> addresses;
    friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

/// Which step of a query an event reports.
struct ProgressStep {
    std::size_t count = 1;  ///< from 1
    bool last = false;
    friend bool operator==(const ProgressStep&, const ProgressStep&) = default;
};

struct BootstrapOk {
    PeerId peer;                   ///< the id this step looked up
    std::size_t num_remaining = 0; ///< lookups still to come
    friend bool operator==(const BootstrapOk&, const BootstrapOk&) = default;
};

struct QueryError {
    enum class Kind : std::uint8_t {
        NoKnownPeers,  ///< "no known peers"
        Timeout,       ///< "the query timed out"
    };
    Kind kind = Kind::Timeout;
    std::optional<PeerId> peer;     ///< a bootstrap step: the id it looked up
    std::size_t num_remaining = 0;  ///< a bootstrap step: lookups that will not run
    [[nodiscard]] std::string message() const;
    friend bool operator==(const QueryError&, const QueryError&) = default;
};

namespace event {
/// One step of a bootstrap.
struct Bootstrap {
    QueryId id;
    Result<BootstrapOk, QueryError> result;
    ProgressStep step;
};
/// A FIND_NODE lookup ended: the nearest peers that answered, nearest first.
struct ClosestPeers {
    QueryId id;
    Bytes key;
    Result<std::vector<PeerInfo>, QueryError> result;
};
/// A peer entered or was refreshed in the routing table.
struct RoutingUpdated {
    PeerId peer;
    bool is_new_peer = false;
    std::vector<Multiaddr> addresses;
    std::optional<PeerId> evicted;  ///< a pending entry took this one's place
};
/// A peer answered a request but has no address to keep it under.
struct UnroutablePeer {
    PeerId peer;
};
/// A server answered (or took) a request.
struct InboundRequest {
    PeerId peer;
    MessageType type = MessageType::FindNode;
};
struct ModeChanged {
    Mode mode = Mode::Client;
};
}  // namespace event

using Event = std::variant<event::Bootstrap, event::ClosestPeers, event::RoutingUpdated, event::UnroutablePeer,
                           event::InboundRequest, event::ModeChanged>;

// ---------------------------------------------------------------- handler notices

namespace handler {
/// Behaviour -> handler: send one request; `expect_response` false for
/// ADD_PROVIDER, which has none.
struct OutboundRequest {
    std::uint64_t request = 0;
    Bytes frame;
    bool expect_response = true;
};
/// Handler -> behaviour: the response, or why there is none.
struct OutboundResult {
    std::uint64_t request = 0;
    Result<KadMessage, std::string> response;
};
/// Handler -> behaviour: a request read from an inbound stream; the answer
/// (none to send nothing) goes back through `reply`.
struct InboundRequest {
    KadMessage request;
    std::shared_ptr<std::function<void(std::optional<KadMessage>)>> reply;
};
/// What a handler reports to its behaviour.
using Message = std::variant<InboundRequest, OutboundResult>;
}  // namespace handler

// ---------------------------------------------------------------- the behaviour

class Behaviour final : public NetworkBehaviour<Event> {
public:
    Behaviour(const PeerId& local, BehaviourConfig config = {});
    Behaviour(Behaviour&&) noexcept;
    Behaviour& operator=(Behaviour&&) noexcept;
    ~Behaviour() override;

    /// Adds the address of `peer` to the routing table (see RoutingTable).
    AddResult add_address(const PeerId& peer, const Multiaddr& address);
    bool remove_peer(const PeerId& peer);
    /// The k-buckets nearest first, each in entry order, expired pending
    /// entries applied first.
    [[nodiscard]] std::vector<BucketView> kbuckets();
    /// The table's entry of `peer` (addresses), if any.
    [[nodiscard]] std::optional<std::vector<Multiaddr>> addresses_of(const PeerId& peer);

    /// Starts a bootstrap; refused (NoKnownPeers) with an empty table.
    Result<QueryId, QueryError> bootstrap();
    /// Starts a FIND_NODE lookup of `key` (a peer id's bytes, or any key).
    QueryId get_closest_peers(Bytes key);

    [[nodiscard]] Mode mode() const noexcept;
    [[nodiscard]] MemoryStore& store() noexcept;
    [[nodiscard]] const BehaviourConfig& config() const noexcept;

    /// The answer of a server to `request` from `peer`; none when no answer
    /// is sent (ADD_PROVIDER, or a request refused). Stores what it must.
    /// An answer past the message limit carries fewer peers.
    std::optional<KadMessage> handle_request(const PeerId& peer, const KadMessage& request);

    Result<std::vector<Multiaddr>, ConnectionDenied> handle_pending_outbound_connection(
        ConnectionId id, const std::optional<PeerId>& peer, const std::vector<Multiaddr>& addresses) override;
    Result<std::unique_ptr<ConnectionHandler>, ConnectionDenied> handle_established_inbound_connection(
        ConnectionId id, const PeerId& peer, const Multiaddr&, const Multiaddr&) override;
    Result<std::unique_ptr<ConnectionHandler>, ConnectionDenied> handle_established_outbound_connection(
        ConnectionId id, const PeerId& peer, const Multiaddr&) override;
    void on_swarm_event(const FromSwarm& event) override;
    void on_connection_handler_event(const PeerId& peer, ConnectionId id, std::any event) override;
    std::optional<ToSwarm<Event>> poll(PollContext& cx) override;

private:
    std::optional<KadMessage> answer_request(const PeerId& peer, const KadMessage& request);
    struct State;
    std::unique_ptr<State> m;
};

}  // namespace tessaril::libp2p::kad
