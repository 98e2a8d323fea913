/*
 * Keeps the table of callable methods and carries subscriptions from their first answer to their
 * last notification. A handler gets a PendingSubscription and either rejects it or accepts it;
 * accept hands its answer over and sleeps until settle reports whether the response was queued,
 * and only then yields a SubscriptionSink. The sink wraps each result as a notification and passes
 * it through queue_message, which charges the connection's byte budget before it uses the queue.
 * ConnectionState::close ends whatever is left. The connection's mutex guards its subscription map
 * and task set, the core's mutex the answer that may be given once.
 */
#include "tessaril/jsonrpc/methods.hpp"

#include <charconv>

#include "state.hpp"
#include "tessaril/json/writer.hpp"

namespace tessaril::jsonrpc {

namespace {
// Lives as long as the program, so Params::value can return a reference even when there are no
// params.
const json::Value NULL_VALUE;
}  // namespace

const json::Value& Params::value() const noexcept { return m_value ? *m_value : NULL_VALUE; }

std::string Params::text() const { return value().dump(); }

// Lower-case hex without leading zeros: 255 gives "0xff".
std::string SubscriptionId::to_string() const {
    char buf[2 + 16];
    buf[0] = '0';
    buf[1] = 'x';
    auto [end, ec] = std::to_chars(buf + 2, buf + sizeof buf, value, 16);
    (void)ec;  // 16 digits always fit
    return std::string(buf, end);
}

// Takes a JSON number or the text form. The length limits of 3 and 18 leave 1 to 16 hex digits
// after "0x", which cannot overflow 64 bits. "0x00ff" is read as 255, while "0x1g" fails because
// parsing stops before the last character.
std::optional<SubscriptionId> SubscriptionId::from_json(const json::Value& v) {
    if (auto n = v.as_u64()) return SubscriptionId{*n};
    const json::Text* s = v.as_string();
    if (!s || s->size() < 3 || s->size() > 18 || (*s)[0] != '0' || (*s)[1] != 'x') return std::nullopt;
    std::uint64_t out = 0;
    const char* first = s->data() + 2;
    const char* last = s->data() + s->size();
    auto [end, ec] = std::from_chars(first, last, out, 16);
    if (ec != std::errc() || end != last) return std::nullopt;
    return SubscriptionId{out};
}

// ---- method table ----

Result<void, ServerError> MethodTable::add(Entry entry) {
    if (m_index.contains(entry.name)) return ServerError{ServerError::Kind::DuplicateMethod, entry.name};
    // The position is taken before push_back, and the name is copied here before the entry is
    // moved away.
    m_index.emplace(entry.name, m_entries.size());
    m_entries.push_back(std::move(entry));
    return {};
}

Result<void, ServerError> MethodTable::register_method(std::string name, SyncMethod handler) {
    Entry e;
    e.name = std::move(name);
    e.kind = Kind::Sync;
    e.sync = std::move(handler);
    return add(std::move(e));
}

Result<void, ServerError> MethodTable::register_async_method(std::string name, AsyncMethod handler) {
    Entry e;
    e.name = std::move(name);
    e.kind = Kind::Async;
    e.async = std::move(handler);
    return add(std::move(e));
}

Result<void, ServerError> MethodTable::register_blocking_method(std::string name, SyncMethod handler) {
    Entry e;
    e.name = std::move(name);
    // Shares the sync field with register_method; only the kind tells the two apart.
    e.kind = Kind::Blocking;
    e.sync = std::move(handler);
    return add(std::move(e));
}

Result<void, ServerError> MethodTable::register_subscription(std::string subscribe, std::string notification,
                                                             std::string unsubscribe, SubscriptionMethod handler) {
    // Both names are checked before either is added, so a refusal leaves the table unchanged and
    // never half a pair.
    if (m_index.contains(subscribe)) return ServerError{ServerError::Kind::DuplicateMethod, subscribe};
    if (subscribe == unsubscribe || m_index.contains(unsubscribe))
        return ServerError{ServerError::Kind::DuplicateMethod, unsubscribe};
    Entry sub;
    sub.name = subscribe;
    sub.kind = Kind::Subscribe;
    sub.subscribe = std::move(handler);
    sub.notification = std::move(notification);
    // Both entries carry the subscribe name as their family, which ties the unsubscribe method to
    // its subscription.
    sub.family = subscribe;
    Entry unsub;
    unsub.name = std::move(unsubscribe);
    unsub.kind = Kind::Unsubscribe;
    unsub.family = std::move(subscribe);
    (void)add(std::move(sub));    // both names were checked above
    (void)add(std::move(unsub));
    return {};
}

// The result points into the table, so it must not outlive it; an unknown name gives null.
const MethodTable::Entry* MethodTable::find(std::string_view name) const {
    auto it = m_index.find(name);
    return it == m_index.end() ? nullptr : &m_entries[it->second];
}

std::vector<std::string> MethodTable::names() const {
    std::vector<std::string> out;
    out.reserve(m_entries.size());
    for (const auto& e : m_entries) out.push_back(e.name);
    return out;
}

// ---- subscriptions ----

namespace detail {

SubscriptionCore::~SubscriptionCore() {
    // Declared before the lock, so the mutex is released before what may be the last reference to
    // its owner.
    auto conn = connection.lock();
    if (!conn) return;
    std::lock_guard lock(conn->mutex);
    // By now this core's own weak reference has expired, so an entry that has not expired belongs
    // to another core and stays.
    auto it = conn->subscriptions.find(id.value);
    // The entry may already name a newer subscription that drew the same id.
    if (it != conn->subscriptions.end() && it->second.expired()) conn->subscriptions.erase(it);
}

void ConnectionState::close(const TaskGroup& group) {
    // A core's destructor locks this same mutex, so dropping a last reference under the lock would
    // deadlock.
    std::vector<std::shared_ptr<SubscriptionCore>> cores;  // released outside the lock
    std::unordered_set<std::uint64_t> running;
    {
        std::lock_guard lock(mutex);
        closed = true;
        for (auto& [sid, weak] : subscriptions)
            if (auto core = weak.lock()) cores.push_back(std::move(core));
        subscriptions.clear();
        // Takes the whole set and leaves it empty, so a second close finds nothing to abort.
        running.swap(tasks);
    }
    for (auto& core : cores) core->close();
    cores.clear();
    for (std::uint64_t task : running) group.abort(task);
}

// May wait twice, first for room in the budget, then for a place in the queue. Returns false when
// the queue no longer takes messages. The parameters are held by value because they must survive
// both waits.
runtime::Task<bool> queue_message(runtime::mpsc::Sender<std::string> out, std::shared_ptr<ByteBudget> budget,
                                  std::string text) {
    // Read before the text is moved into the queue; the writer releases the same number of bytes
    // after writing.
    const std::size_t n = text.size();
    co_await budget->acquire(n);
    // Built only after acquire succeeds, so it never returns bytes that were not taken. It also
    // covers a task cancelled while it waits in send.
    struct GiveBack {  // unless the message is in the queue, whose writer gives it back
        ByteBudget& budget;
        std::size_t n;
        bool queued = false;
        ~GiveBack() {
            if (!queued) budget.release(n);
        }
    } give_back{*budget, n};
    auto sent = co_await out.send(std::move(text));
    give_back.queued = static_cast<bool>(sent);
    co_return give_back.queued;
}

void settle(std::vector<QueuedAnswer>& answers, bool queued) {
    for (auto& a : answers) {
        // live is set before the waiting task gets its word, so accept never resumes with it still
        // unset.
        if (auto core = a.core.lock(); core && queued) core->live.store(true, std::memory_order_release);
        (void)std::move(a.queued).send(queued);  // a task that is gone needs no word
    }
    answers.clear();
}

namespace {
// Leaves two objects open with the key "result" waiting: the caller must write exactly one value,
// then call close_notification.
void open_notification(json::Writer& w, const SubscriptionCore& core) {
    w.begin_object();
    w.key("jsonrpc");
    w.string("2.0");
    w.key("method");
    w.string(core.notification);
    w.key("params");
    w.begin_object();
    w.key("subscription");
    w.string(core.id.to_string());
    w.key("result");
}
void close_notification(json::Writer& w) {
    w.end_object();
    w.end_object();
}
}  // namespace

std::string notification_text(const SubscriptionCore& core, std::string_view result_json) {
    std::string out;
    out.reserve(result_json.size() + 96);
    json::Writer w(out);
    open_notification(w, core);
    // Copied in as it stands, so result_json must be one complete JSON value.
    w.raw(result_json);
    close_notification(w);
    return out;
}

std::string notification_text(const SubscriptionCore& core, const json::Value& result) {
    std::string out;
    json::Writer w(out);
    open_notification(w, core);
    result.write(w);
    close_notification(w);
    return out;
}

}  // namespace detail

namespace {
runtime::Task<Result<void, SinkError>> push(std::shared_ptr<detail::SubscriptionCore> core, std::string text) {
    // A close that comes after this check is not noticed here; the outcome then depends on
    // queue_message alone.
    if (core->closed.load(std::memory_order_acquire)) co_return SinkError{};
    // Named first: gcc 12 mishandles temporaries in a co_await inside a condition.
    auto queued = detail::queue_message(core->out, core->budget, std::move(text));
    if (!co_await std::move(queued)) co_return SinkError{};
    co_return Result<void, SinkError>{};
}
}  // namespace

SubscriptionSink::SubscriptionSink(std::shared_ptr<detail::SubscriptionCore> core) : m_core(std::move(core)) {}
SubscriptionSink::~SubscriptionSink() = default;

const SubscriptionId& SubscriptionSink::id() const noexcept { return m_core->id; }

runtime::Task<Result<void, SinkError>> SubscriptionSink::send(const json::Value& result) {
    // The text is built before the task is returned, so the caller's value need not live until the
    // send completes.
    return push(m_core, detail::notification_text(*m_core, result));
}

runtime::Task<Result<void, SinkError>> SubscriptionSink::send_raw(std::string_view result_json) {
    return push(m_core, detail::notification_text(*m_core, result_json));
}

void SubscriptionSink::lagged() {
    // Marks the whole connection, not just this subscription; one that is already gone is left
    // alone.
    if (auto conn = m_core->connection.lock()) conn->mark_lagged();
}

bool SubscriptionSink::is_closed() const noexcept { return m_core->closed.load(std::memory_order_acquire); }

runtime::Notifier& SubscriptionSink::closed() noexcept { return m_core->closed_notifier; }

PendingSubscription::PendingSubscription(std::shared_ptr<detail::SubscriptionCore> core) : m_core(std::move(core)) {}
PendingSubscription::~PendingSubscription() = default;

const SubscriptionId& PendingSubscription::id() const noexcept { return m_core->id; }

void PendingSubscription::reject(ErrorObject error) && {
    // Moving the core out uses up this object, so a second reject or accept on it does nothing.
    auto core = std::move(m_core);
    if (!core) return;
    std::optional<runtime::oneshot::Sender<detail::SubscriptionAnswer>> answer;
    {
        std::lock_guard lock(core->mutex);
        // The sender is swapped out under the lock, so only one taker can ever answer; it is used
        // after the lock is released.
        answer.swap(core->answer);
    }
    if (answer) (void)std::move(*answer).send(detail::SubscriptionAnswer(std::move(error)));  // caller gone: nothing to answer
}

// Yields no sink if the object was used up, the answer was already taken, the caller has gone, the
// response was not queued or the connection has closed.
runtime::Task<std::optional<SubscriptionSink>> PendingSubscription::accept() && {
    auto core = std::move(m_core);
    if (!core) co_return std::nullopt;
    std::optional<runtime::oneshot::Sender<detail::SubscriptionAnswer>> answer;
    {
        std::lock_guard lock(core->mutex);
        answer.swap(core->answer);
    }
    if (!answer) co_return std::nullopt;
    auto [queued_tx, queued_rx] = runtime::oneshot::channel<bool>();
    if (!std::move(*answer).send(detail::SubscriptionAnswer(detail::Accepted{std::move(queued_tx)})))
        co_return std::nullopt;
    // settle sends this word. An empty result means the sender was dropped without one and counts
    // as not queued. closed is checked again because the connection may end while this task waits.
    auto queued = co_await queued_rx.recv();
    if (!queued || !*queued || core->closed.load(std::memory_order_acquire)) co_return std::nullopt;
    co_return SubscriptionSink(std::move(core));
}

}  // namespace tessaril::jsonrpc
