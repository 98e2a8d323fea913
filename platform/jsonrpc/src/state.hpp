#pragma once
// What the transport, the dispatcher and the subscriptions share.

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "task_group.hpp"
#include "tessaril/jsonrpc/methods.hpp"
#include "tessaril/jsonrpc/server.hpp"
#include "tessaril/runtime/mpsc.hpp"
#include "tessaril/runtime/oneshot.hpp"

namespace tessaril::jsonrpc::detail {

struct ServerState {
    ServerState(runtime::Handle handle, ServerOptions opts) : rt(handle), options(opts), group(handle) {}

    runtime::Handle rt;
    ServerOptions options;
    boost::asio::ip::tcp::endpoint local;
    std::optional<boost::asio::ip::tcp::acceptor> acceptor;  // moved into the accept loop by start
    std::shared_ptr<const MethodTable> table;
    TaskGroup group;
    std::atomic<std::size_t> connections{0};
};

/// How a subscribe call was answered by its task.
struct Accepted {
    /// Told true once the answer is queued for the client, false when the
    /// connection went away first.
    runtime::oneshot::Sender<bool> queued;
};
using SubscriptionAnswer = std::variant<ErrorObject, Accepted>;

/// One WebSocket connection's subscriptions and outgoing queue.
struct ConnectionState {
    ConnectionState(std::uint64_t connection_id, runtime::mpsc::Sender<std::string> sender)
        : id(connection_id), out(std::move(sender)) {}

    const std::uint64_t id;
    const runtime::mpsc::Sender<std::string> out;

    std::mutex mutex;
    bool closed = false;
    /// Pending and live subscriptions; their number is what the limit counts.
    std::unordered_map<std::uint64_t, std::weak_ptr<SubscriptionCore>> subscriptions;
    /// The subscription tasks still running.
    std::unordered_set<std::uint64_t> tasks;

    /// Ends every subscription and aborts their tasks (the connection is
    /// going away).
    void close(const TaskGroup& group);
};

struct SubscriptionCore {
    SubscriptionCore(SubscriptionId sid, std::string notification_method, std::string family_name,
                     std::weak_ptr<ConnectionState> conn, runtime::mpsc::Sender<std::string> sender,
                     runtime::oneshot::Sender<SubscriptionAnswer> answer_sender)
        : id(sid), notification(std::move(notification_method)), family(std::move(family_name)),
          connection(std::move(conn)), out(std::move(sender)), answer(std::move(answer_sender)) {}
    SubscriptionCore(const SubscriptionCore&) = delete;
    /// Takes the subscription off its connection's table, freeing its place.
    ~SubscriptionCore();

    /// Marks the subscription ended and wakes whoever waits on it.
    void close() {
        closed.store(true, std::memory_order_release);
        closed_notifier.notify_one();
    }

    const SubscriptionId id;
    const std::string notification;
    const std::string family;
    const std::weak_ptr<ConnectionState> connection;
    const runtime::mpsc::Sender<std::string> out;

    std::mutex mutex;
    std::optional<runtime::oneshot::Sender<SubscriptionAnswer>> answer;  // until answered
    std::atomic<bool> live{false};    // the answer with the id is queued
    std::atomic<bool> closed{false};  // unsubscribed or the connection closed
    runtime::Notifier closed_notifier;
};

/// A subscription whose answer sits in a response that is being queued.
struct QueuedAnswer {
    std::weak_ptr<SubscriptionCore> core;
    runtime::oneshot::Sender<bool> queued;
};

/// Tells each subscription whether the response with its answer was queued.
void settle(std::vector<QueuedAnswer>& answers, bool queued);

/// The notification text {"jsonrpc":"2.0","method":…,"params":{"subscription":…,"result":…}}.
[[nodiscard]] std::string notification_text(const SubscriptionCore& core, std::string_view result_json);
[[nodiscard]] std::string notification_text(const SubscriptionCore& core, const json::Value& result);

}  // namespace tessaril::jsonrpc::detail
