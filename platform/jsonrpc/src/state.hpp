#pragma once
// What the transport, the dispatcher and the subscriptions share.

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "tessaril/jsonrpc/methods.hpp"
#include "tessaril/log.hpp"
#include "tessaril/jsonrpc/server.hpp"
#include "tessaril/runtime/detail/waker.hpp"
#include "tessaril/runtime/mpsc.hpp"
#include "tessaril/runtime/oneshot.hpp"
#include "tessaril/runtime/task_group.hpp"

namespace tessaril::jsonrpc::detail {

inline constexpr std::string_view LOG_TARGET = "tessaril::jsonrpc";

using runtime::TaskGroup;

/// How a failed server task is reported: an I/O failure ends its connection
/// or subscription only, anything else is a fault worth a warning.
void report_task_failure(std::string_view what, std::exception_ptr failure);

/// A count of bytes held at once, bounded: the bytes queued for one
/// WebSocket connection (besides the number of messages: a thousand large
/// notifications held for a client that does not read would otherwise cost
/// gigabytes), and the request bodies the server parses and answers at once.
class ByteBudget {
public:
    explicit ByteBudget(std::size_t limit) : m_limit(limit) {}

    /// Waits until `n` more bytes fit (a message larger than the whole budget
    /// waits for an empty queue), then counts them. Safe to cancel: a
    /// cancelled wait counted nothing.
    runtime::Task<void> acquire(std::size_t n) {
        for (;;) {
            std::size_t queued = m_queued.load(std::memory_order_relaxed);
            while (queued == 0 || queued + n <= m_limit) {
                if (m_queued.compare_exchange_weak(queued, queued + n, std::memory_order_acq_rel)) {
                    // Room may be left for another waiter.
                    if (queued + n < m_limit) m_room.notify_one();
                    co_return;
                }
            }
            co_await m_room.notified();
        }
    }
    /// Gives back `n` counted bytes (written, or never queued).
    void release(std::size_t n) {
        m_queued.fetch_sub(n, std::memory_order_acq_rel);
        m_room.notify_one();
    }
    [[nodiscard]] std::size_t queued() const { return m_queued.load(std::memory_order_relaxed); }

private:
    const std::size_t m_limit;
    std::atomic<std::size_t> m_queued{0};
    runtime::Notifier m_room;
};

/// Bytes counted in a ByteBudget until the hold goes. Movable, so that a
/// job that outlives the call that counted them can carry them.
class BudgetHold {
public:
    BudgetHold(std::shared_ptr<ByteBudget> budget, std::size_t bytes) : m_budget(std::move(budget)), m_bytes(bytes) {}
    BudgetHold(BudgetHold&& other) noexcept : m_budget(std::move(other.m_budget)), m_bytes(other.m_bytes) {}
    BudgetHold(const BudgetHold&) = delete;
    BudgetHold& operator=(const BudgetHold&) = delete;
    BudgetHold& operator=(BudgetHold&&) = delete;
    ~BudgetHold() {
        if (m_budget) m_budget->release(m_bytes);
    }

private:
    std::shared_ptr<ByteBudget> m_budget;
    std::size_t m_bytes;
};

/// An HTTP connection's socket, for a thread off the connection's strand:
/// the connection revokes the lease before the socket closes, and a write
/// holds the lease's lock, so no write meets a closed descriptor, or one
/// already reused by another connection.
class SocketLease {
public:
    explicit SocketLease(int fd) : m_fd(fd) {}
    SocketLease(const SocketLease&) = delete;
    SocketLease& operator=(const SocketLease&) = delete;

    /// Writes `head` then `body`, as much as the socket takes now (it never
    /// waits): the bytes written. An error (bad_descriptor once revoked)
    /// goes to `ec`; a full socket is none.
    std::size_t write_some(std::string_view head, std::string_view body, boost::system::error_code& ec);
    /// After it returns no write is under way, and none starts.
    void revoke() noexcept;

private:
    std::mutex m_mutex;
    int m_fd;
    bool m_open = true;
};

/// An HTTP answer written, whole or in part, by the thread that made it.
struct PreWritten {
    std::string head;      ///< the status line and the header
    std::string body;
    std::size_t sent = 0;  ///< the bytes of head, then body, already written
    boost::system::error_code ec;
};

/// What is left of `head` then `body` once their first `sent` bytes are out.
[[nodiscard]] inline std::array<std::string_view, 2> unsent(std::string_view head, std::string_view body,
                                                            std::size_t sent) noexcept {
    const std::size_t from_head = std::min(sent, head.size());
    return {head.substr(from_head), body.substr(std::min(sent - from_head, body.size()))};
}

/// An HTTP connection's deadline, an instant of the steady clock. Its task
/// sets it, and so does the pool thread that has written an answer the task
/// did not wait for.
class DeadlineCell {
public:
    using Clock = std::chrono::steady_clock;

    void set(Clock::time_point at) noexcept { m_at.store(at.time_since_epoch().count(), std::memory_order_release); }
    void set_never() noexcept { m_at.store(NEVER, std::memory_order_release); }
    /// No deadline until whoever makes the answer in progress sets one.
    void set_awaited() noexcept { m_at.store(AWAITED, std::memory_order_release); }

    enum class Kind { Never, Awaited, At };
    struct Reading {
        Kind kind;
        Clock::time_point at;  ///< for Kind::At
    };
    [[nodiscard]] Reading read() const noexcept {
        const Clock::rep at = m_at.load(std::memory_order_acquire);
        if (at == NEVER) return {Kind::Never, {}};
        if (at == AWAITED) return {Kind::Awaited, {}};
        return {Kind::At, Clock::time_point(Clock::duration(at))};
    }

private:
    static constexpr Clock::rep NEVER = std::numeric_limits<Clock::rep>::max();
    static constexpr Clock::rep AWAITED = std::numeric_limits<Clock::rep>::min();
    std::atomic<Clock::rep> m_at{NEVER};
};

/// The answer to a keep-alive connection's request while a pool thread
/// makes and writes it, and the connection's task already reads the next
/// request. The job's end then wakes nobody: the next request's bytes wake
/// the task, which finds its answer written and the idle deadline set. Only
/// an answer the socket did not take whole, or none at all, brings the task
/// back at once, by cancelling that read.
class PendingAnswer : public std::enable_shared_from_this<PendingAnswer> {
public:
    using Clock = DeadlineCell::Clock;

    PendingAnswer(boost::asio::any_io_executor strand, std::shared_ptr<DeadlineCell> deadline,
                  Clock::duration idle_timeout)
        : m_strand(std::move(strand)), m_deadline(std::move(deadline)), m_idle_timeout(idle_timeout) {}

    // On the connection's strand.
    /// A new answer is to be made.
    void begin();
    /// While the task reads ahead on `socket` (null once the read is over):
    /// the read that an answer needing the task cancels.
    void reading(boost::asio::ip::tcp::socket* socket) noexcept {
        m_reading = socket;
        if (socket) m_interrupted = false;
    }
    /// True when the last read ahead was cancelled for the answer.
    [[nodiscard]] bool interrupted() const noexcept { return m_interrupted; }
    /// The answer once made; nullopt when none was (the job failed, or never ran).
    runtime::Task<std::optional<PreWritten>> wait();

    // On the pool thread; after the first call for an answer, later ones do nothing.
    void finish(std::optional<PreWritten> written) noexcept;

private:
    void interrupt(std::uint64_t generation) noexcept;

    const boost::asio::any_io_executor m_strand;
    const std::shared_ptr<DeadlineCell> m_deadline;
    const Clock::duration m_idle_timeout;

    std::mutex m_mutex;
    std::uint64_t m_generation = 0;
    bool m_done = true;
    std::optional<PreWritten> m_written;
    std::shared_ptr<runtime::detail::Waker> m_waiter;

    // The strand's own.
    boost::asio::ip::tcp::socket* m_reading = nullptr;
    bool m_interrupted = false;
};

/// How the answer to a single call over HTTP is written from a thread of
/// the blocking pool: the answer goes out as soon as it is made, without
/// first waking the connection's task, which then writes only what the
/// socket did not take. With `ahead`, the task does not wait for the job
/// at all (see PendingAnswer).
struct EarlyAnswer {
    std::shared_ptr<SocketLease> lease;
    unsigned version = 11;
    bool keep_alive = true;
    std::shared_ptr<PendingAnswer> ahead;

    /// Frames `body` as a 200 answer and writes what the socket takes.
    [[nodiscard]] PreWritten write(std::string body) const;
};

struct ServerState {
    ServerState(runtime::Handle handle, ServerOptions opts)
        : rt(handle), options(opts), group(handle, report_task_failure),
          parsing(std::make_shared<ByteBudget>(opts.max_parsing_bytes)) {}

    runtime::Handle rt;
    ServerOptions options;
    boost::asio::ip::tcp::endpoint local;
    std::optional<boost::asio::ip::tcp::acceptor> acceptor;  // moved into the accept loop by start
    std::shared_ptr<const MethodTable> table;
    TaskGroup group;
    std::atomic<std::size_t> connections{0};
    /// The request bodies being parsed and answered (ServerOptions::max_parsing_bytes).
    const std::shared_ptr<ByteBudget> parsing;
};

/// How a subscribe call was answered by its task.
struct Accepted {
    /// Told true once the answer is queued for the client, false when the
    /// connection went away first.
    runtime::oneshot::Sender<bool> queued;
};
using SubscriptionAnswer = std::variant<ErrorObject, Accepted>;

/// Queues `text` for the connection behind `out` within `budget`; false once
/// the connection is gone. Safe to cancel: a cancelled call queued nothing.
runtime::Task<bool> queue_message(runtime::mpsc::Sender<std::string> out, std::shared_ptr<ByteBudget> budget,
                                  std::string text);

/// One WebSocket connection's subscriptions and outgoing queue.
struct ConnectionState {
    ConnectionState(std::uint64_t connection_id, runtime::mpsc::Sender<std::string> sender, std::size_t byte_limit)
        : id(connection_id), out(std::move(sender)), budget(std::make_shared<ByteBudget>(byte_limit)) {}

    const std::uint64_t id;
    const runtime::mpsc::Sender<std::string> out;
    const std::shared_ptr<ByteBudget> budget;

    /// Set when a subscription of this connection fell too far behind and
    /// ended: the connection is then closed with 1008 "subscription lagged",
    /// so the client learns of it and can reconnect.
    std::atomic<bool> lagged{false};
    runtime::Notifier lag_notifier;
    void mark_lagged() {
        lagged.store(true, std::memory_order_release);
        lag_notifier.notify_one();
    }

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
                     std::shared_ptr<ByteBudget> byte_budget, runtime::oneshot::Sender<SubscriptionAnswer> answer_sender)
        : id(sid), notification(std::move(notification_method)), family(std::move(family_name)),
          connection(std::move(conn)), out(std::move(sender)), budget(std::move(byte_budget)),
          answer(std::move(answer_sender)) {}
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
    const std::shared_ptr<ByteBudget> budget;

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
