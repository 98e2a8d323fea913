#pragma once
// The method table: handlers by name, of three kinds, and subscriptions.
//
//   jsonrpc::MethodTable table;
//   (void)table.register_method("eth_chainId", [](const Params&, const CallContext&) -> MethodResult {
//       return json::Value("0x1");
//   });
//   (void)table.register_blocking_method("eth_call", call);          // runs on the blocking pool
//   (void)table.register_subscription("eth_subscribe", "eth_subscription", "eth_unsubscribe", forward);
//
// Kinds of method:
//   sync      runs on the task that serves the connection; must not block;
//   async     a coroutine awaited on that task;
//   blocking  a sync handler that runs on the runtime's blocking pool, so a
//             slow one (a contract call, a log scan) holds no worker thread.
// A handler that throws answers its call with -32603 "Internal error"; the
// connection and the other calls go on.
//
// Subscriptions: the subscribe method is served by a task of its own per
// call, spawned once the connection's subscription limit admits it. The task
// gets a PendingSubscription and either rejects it (the call is answered
// with the error) or accepts it (the call is answered with the new id and
// the task gets a SubscriptionSink). Notifications pushed into the sink are
// delivered after the answer, in order, as
//   {"jsonrpc":"2.0","method":<notification>,"params":{"subscription":<id>,"result":<value>}}
// The unsubscribe method takes [id] and answers true when the id named a live
// subscription of the same connection (which it ends), false otherwise.
// Subscriptions exist only on WebSocket connections.
//
// Thread safety: a table is filled before the server starts and read-only
// afterwards. Handlers may run on several threads at once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tessaril/json/value.hpp"
#include "tessaril/jsonrpc/error.hpp"
#include "tessaril/result.hpp"
#include "tessaril/runtime/notify.hpp"
#include "tessaril/runtime/runtime.hpp"

namespace tessaril::jsonrpc {

namespace detail {
struct SubscriptionCore;
struct ConnectionState;
}  // namespace detail

enum class Transport : std::uint8_t { Http, WebSocket };

/// A call's "params" member, as sent (possibly absent).
class Params {
public:
    Params() = default;
    explicit Params(json::Value value) : m_value(std::move(value)) {}

    [[nodiscard]] bool is_absent() const noexcept { return !m_value.has_value(); }
    /// The value; null when absent.
    [[nodiscard]] const json::Value& value() const noexcept;
    /// The compact JSON text of the value ("null" when absent), for the typed
    /// pull readers.
    [[nodiscard]] std::string text() const;

private:
    std::optional<json::Value> m_value;
};

/// JSON text a method wrote itself (with json::Writer), inserted verbatim as
/// the result. The method vouches that it is one well-formed JSON value.
struct RawJson {
    std::string text;
    friend bool operator==(const RawJson&, const RawJson&) = default;
};

using MethodValue = std::variant<json::Value, RawJson>;
using MethodResult = Result<MethodValue, ErrorObject>;

/// What a handler learns about the call besides its parameters. Cheap to copy.
class CallContext {
public:
    CallContext() = default;
    CallContext(runtime::Handle rt, Transport transport, std::uint64_t connection_id, std::size_t max_response_bytes,
                std::shared_ptr<detail::ConnectionState> connection = nullptr)
        : m_runtime(rt), m_transport(transport), m_connection_id(connection_id),
          m_max_response_bytes(max_response_bytes), m_connection(std::move(connection)) {}

    [[nodiscard]] runtime::Handle runtime() const noexcept { return m_runtime; }
    [[nodiscard]] Transport transport() const noexcept { return m_transport; }
    /// Unique per connection for the life of the runtime.
    [[nodiscard]] std::uint64_t connection_id() const noexcept { return m_connection_id; }
    /// The largest response the server will send; a method may stop building
    /// a bigger result early.
    [[nodiscard]] std::size_t max_response_bytes() const noexcept { return m_max_response_bytes; }
    [[nodiscard]] const std::shared_ptr<detail::ConnectionState>& connection() const noexcept { return m_connection; }

private:
    runtime::Handle m_runtime;
    Transport m_transport = Transport::Http;
    std::uint64_t m_connection_id = 0;
    std::size_t m_max_response_bytes = 0;
    std::shared_ptr<detail::ConnectionState> m_connection;
};

/// A subscription's id: a random number below 2^53, written as a quantity
/// string ("0x" and lower-case hex digits without leading zeros).
struct SubscriptionId {
    std::uint64_t value = 0;

    [[nodiscard]] std::string to_string() const;
    /// A quantity string ("0x", 1 to 16 hex digits of either case) or a JSON
    /// unsigned integer; nullopt for anything else.
    [[nodiscard]] static std::optional<SubscriptionId> from_json(const json::Value& v);
    friend bool operator==(const SubscriptionId&, const SubscriptionId&) = default;
};

/// A send into a subscription that has ended.
struct SinkError {
    enum class Kind : std::uint8_t {
        Closed,  ///< unsubscribed, or the connection is gone
    };
    Kind kind = Kind::Closed;
    /// "subscription closed"
    [[nodiscard]] std::string message() const { return "subscription closed"; }
    friend bool operator==(const SinkError&, const SinkError&) = default;
};

/// The accepted side of a subscription. Dropping it ends the subscription
/// and frees its place under the connection's limit. Movable; one owner.
class SubscriptionSink {
public:
    explicit SubscriptionSink(std::shared_ptr<detail::SubscriptionCore> core);
    SubscriptionSink(SubscriptionSink&&) noexcept = default;
    SubscriptionSink& operator=(SubscriptionSink&&) noexcept = default;
    ~SubscriptionSink();

    [[nodiscard]] const SubscriptionId& id() const noexcept;
    /// Sends one notification carrying `result`. Waits while the connection's
    /// outgoing buffer is full; fails once the subscription is closed. Safe
    /// to cancel: a cancelled send queued nothing.
    runtime::Task<Result<void, SinkError>> send(const json::Value& result);
    /// The same with `result_json` already written as JSON text.
    runtime::Task<Result<void, SinkError>> send_raw(std::string_view result_json);
    /// Reports that the subscription fell too far behind its source and ends:
    /// the server closes the connection with 1008 "subscription lagged", which
    /// ends its other subscriptions too, so the client learns of it and can
    /// reconnect instead of waiting for notifications that never come.
    void lagged();
    /// True once unsubscribed or the connection closed.
    [[nodiscard]] bool is_closed() const noexcept;
    /// Holds a permit once the subscription is closed, for a select branch
    /// (`runtime::on_notified(sink.closed())`). Valid while the sink lives.
    [[nodiscard]] runtime::Notifier& closed() noexcept;

private:
    std::shared_ptr<detail::SubscriptionCore> m_core;
};

/// A subscribe call not yet answered. Dropping it unanswered answers the
/// call with -32603 "Internal error". Movable; one owner.
class PendingSubscription {
public:
    explicit PendingSubscription(std::shared_ptr<detail::SubscriptionCore> core);
    PendingSubscription(PendingSubscription&&) noexcept = default;
    PendingSubscription& operator=(PendingSubscription&&) noexcept = default;
    ~PendingSubscription();

    /// The id the subscription gets if accepted.
    [[nodiscard]] const SubscriptionId& id() const noexcept;
    /// Answers the call with `error`; no subscription starts.
    void reject(ErrorObject error) &&;
    /// Answers the call with the id and returns the sink once that answer is
    /// queued for the client; nullopt when the connection is gone by then.
    runtime::Task<std::optional<SubscriptionSink>> accept() &&;

private:
    std::shared_ptr<detail::SubscriptionCore> m_core;
};

using SyncMethod = std::function<MethodResult(const Params&, const CallContext&)>;
using AsyncMethod = std::function<runtime::Task<MethodResult>(Params, CallContext)>;
using SubscriptionMethod = std::function<runtime::Task<void>(Params, PendingSubscription)>;

/// The handlers by name, in registration order.
class MethodTable {
public:
    enum class Kind : std::uint8_t { Sync, Async, Blocking, Subscribe, Unsubscribe };

    struct Entry {
        std::string name;
        Kind kind = Kind::Sync;
        SyncMethod sync;              ///< Sync and Blocking
        AsyncMethod async;            ///< Async
        SubscriptionMethod subscribe; ///< Subscribe
        std::string notification;     ///< Subscribe: the method name of its notifications
        std::string family;           ///< Subscribe and Unsubscribe: the subscribe method's name
    };

    /// Each fails with DuplicateMethod when the name is taken (the table is
    /// then unchanged).
    Result<void, ServerError> register_method(std::string name, SyncMethod handler);
    Result<void, ServerError> register_async_method(std::string name, AsyncMethod handler);
    Result<void, ServerError> register_blocking_method(std::string name, SyncMethod handler);
    /// Adds the subscribe and the unsubscribe method; `notification` names the
    /// notifications and may equal another method's name.
    Result<void, ServerError> register_subscription(std::string subscribe, std::string notification,
                                                    std::string unsubscribe, SubscriptionMethod handler);

    [[nodiscard]] const Entry* find(std::string_view name) const;
    [[nodiscard]] std::size_t size() const noexcept { return m_entries.size(); }
    /// The names in registration order.
    [[nodiscard]] std::vector<std::string> names() const;

private:
    Result<void, ServerError> add(Entry entry);

    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::vector<Entry> m_entries;
    std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> m_index;
};

}  // namespace tessaril::jsonrpc
