#include "dispatch.hpp"

#include <exception>
#include <utility>

#include "tessaril/json/writer.hpp"
#include "tessaril/runtime/random.hpp"
#include "tessaril/runtime/runtime.hpp"

namespace tessaril::jsonrpc::detail {

namespace {

constexpr std::uint64_t ID_BITS = 53;

ErrorObject handler_failed() { return ErrorObject::internal("Internal error"); }

/// {"jsonrpc":"2.0","id":…, then "result" or "error"}.
void open_response(json::Writer& w, const json::Value& id) {
    w.begin_object();
    w.key("jsonrpc");
    w.string("2.0");
    w.key("id");
    id.write(w);
}

std::string error_response(const json::Value& id, const ErrorObject& error) {
    std::string out;
    json::Writer w(out);
    open_response(w, id);
    w.key("error");
    if (error.code == codes::INTERNAL_ERROR) {
        // The kind of failure goes to the caller; where the node keeps its
        // files stays in the log.
        ErrorObject told = error;
        told.message = redact_local_paths(error.message);
        if (told.message != error.message) TESSARIL_WARN(LOG_TARGET, "internal error: {}", error.message);
        if (told.data && told.data->as_string()) told.data = json::Value(redact_local_paths(*told.data->as_string()));
        told.write(w);
    } else {
        error.write(w);
    }
    w.end_object();
    return out;
}

ErrorObject too_large(std::size_t limit) {
    return {codes::RESPONSE_TOO_LARGE, "response too large, the limit is " + std::to_string(limit) + " bytes"};
}

/// The answer, or the size error when it needs more than `room` bytes.
std::string result_response(const json::Value& id, const MethodValue& value, std::size_t room, std::size_t limit) {
    std::string out;
    json::Writer w(out);
    open_response(w, id);
    w.key("result");
    if (const auto* raw = std::get_if<RawJson>(&value)) w.raw(raw->text);
    else std::get<json::Value>(value).write(w);
    w.end_object();
    if (out.size() > room) return error_response(id, too_large(limit));
    return out;
}

/// The response to a call with `id`: its result within `room` bytes, or its error.
std::string response_text(const json::Value& id, const MethodResult& result, std::size_t room, std::size_t limit) {
    return result ? result_response(id, result.value(), room, limit) : error_response(id, result.error());
}

runtime::Task<MethodResult> call_blocking(std::shared_ptr<const MethodTable> table, const MethodTable::Entry* entry,
                                          Params params, CallContext ctx) {
    // Awaited in place: the connection's task is the only one waiting for
    // the answer, so the job needs no join handle of its own. Built in a
    // statement of its own: gcc 12 destroys a lambda temporary inside a
    // co_await expression twice.
    auto job = ctx.runtime().run_blocking(
        [table = std::move(table), entry, params = std::move(params), ctx]() -> MethodResult {
            return entry->sync(params, ctx);
        });
    auto outcome = co_await std::move(job);
    if (!outcome) co_return handler_failed();  // the handler threw
    co_return std::move(*outcome);
}

/// On the pool thread: the method's answer to the call `id`, framed and
/// written as far as the socket takes it. A handler that throws is answered
/// with the internal error.
PreWritten answer_and_write(const MethodTable::Entry* entry, const Params& params, const CallContext& ctx,
                            const json::Value& id, std::size_t room, std::size_t limit, const EarlyAnswer& early) {
    std::string text;
    try {
        text = response_text(id, entry->sync(params, ctx), room, limit);
    } catch (...) {
        text = error_response(id, handler_failed());
    }
    return early.write(std::move(text));
}

/// call_blocking for a single call over HTTP: the pool thread makes the
/// response text and writes it. Nullopt when the job never ran (cancelled)
/// or failed before its answer was framed; nothing was written then.
runtime::Task<std::optional<PreWritten>> answer_on_pool(std::shared_ptr<const MethodTable> table,
                                                        const MethodTable::Entry* entry, Params params,
                                                        CallContext ctx, json::Value id, std::size_t room,
                                                        std::size_t limit, EarlyAnswer early) {
    // The id and everything else the job reads are its own: a cancelled
    // wait ends at once, and the request's tree with it, while the job runs on.
    auto job = ctx.runtime().run_blocking([table = std::move(table), entry, params = std::move(params), ctx,
                                           id = std::move(id), room, limit, early = std::move(early)]() {
        return answer_and_write(entry, params, ctx, id, room, limit, early);
    });
    auto outcome = co_await std::move(job);
    if (!outcome) co_return std::nullopt;
    co_return std::move(*outcome);
}

/// answer_on_pool for a connection that reads its next request meanwhile:
/// nothing waits for the job, which tells `early.ahead` how its answer went.
/// The request's bytes stay counted until the answer is made.
void answer_ahead(std::shared_ptr<const MethodTable> table, const MethodTable::Entry* entry, Params params,
                  CallContext ctx, json::Value id, std::size_t room, std::size_t limit, EarlyAnswer early,
                  BudgetHold hold) {
    early.ahead->begin();
    auto ahead = early.ahead;
    const runtime::Handle rt = ctx.runtime();
    rt.spawn_blocking_detached(
        [table = std::move(table), entry, params = std::move(params), ctx = std::move(ctx), id = std::move(id), room,
         limit, early = std::move(early), hold = std::move(hold)]() {
            early.ahead->finish(answer_and_write(entry, params, ctx, id, room, limit, early));
        },
        [ahead = std::move(ahead)]() noexcept { ahead->finish(std::nullopt); });
}

runtime::Task<MethodResult> call_async(const MethodTable::Entry* entry, Params params, CallContext ctx) {
    std::exception_ptr failure;
    try {
        co_return co_await entry->async(std::move(params), std::move(ctx));
    } catch (...) {
        failure = std::current_exception();
    }
    if (runtime::detail::is_operation_aborted(failure)) std::rethrow_exception(failure);
    co_return handler_failed();
}

/// The subscription task: the handler, then its place in the connection's
/// task list is given back.
runtime::Task<void> run_subscription(std::shared_ptr<const MethodTable> table, const MethodTable::Entry* entry,
                                     std::weak_ptr<ConnectionState> conn, std::uint64_t task_id, Params params,
                                     PendingSubscription pending) {
    struct Leave {
        std::weak_ptr<ConnectionState> conn;
        std::uint64_t task_id;
        ~Leave() {
            if (auto c = conn.lock()) {
                std::lock_guard lock(c->mutex);
                c->tasks.erase(task_id);
            }
        }
    } leave{conn, task_id};
    (void)table;  // keeps `entry` alive while the task runs
    co_await entry->subscribe(std::move(params), std::move(pending));
}

ErrorObject no_subscriptions_over_http() {
    return {codes::METHOD_NOT_FOUND, "subscriptions need a WebSocket connection"};
}

/// Registers a pending subscription, starts its task and waits for its answer.
runtime::Task<MethodResult> subscribe(const ServerState& server, const MethodTable::Entry* entry, Params params,
                                      const CallContext& ctx, std::vector<QueuedAnswer>& answers) {
    const auto& conn = ctx.connection();
    if (!conn) co_return no_subscriptions_over_http();
    const std::size_t limit = server.options.max_subscriptions_per_connection;

    auto [answer_tx, answer_rx] = runtime::oneshot::channel<SubscriptionAnswer>();
    std::shared_ptr<SubscriptionCore> core;
    {
        std::lock_guard lock(conn->mutex);
        if (conn->closed) co_return handler_failed();
        if (conn->subscriptions.size() >= limit)
            co_return ErrorObject{codes::TOO_MANY_SUBSCRIPTIONS,
                                  "too many subscriptions on this connection, at most " + std::to_string(limit)};
        std::uint64_t id = 0;
        do {
            id = runtime::thread_rng().next_u64() >> (64 - ID_BITS);
        } while (conn->subscriptions.contains(id));
        core = std::make_shared<SubscriptionCore>(SubscriptionId{id}, entry->notification, entry->family, conn,
                                                  conn->out, conn->budget, std::move(answer_tx));
        conn->subscriptions.emplace(id, core);
    }
    const SubscriptionId id = core->id;
    std::weak_ptr<SubscriptionCore> weak = core;

    // The task holds the only strong reference, so a handler that drops the
    // pending call unanswered closes the answer channel.
    const std::uint64_t task_id = server.rt.next_unique_id();
    {
        std::lock_guard lock(conn->mutex);
        conn->tasks.insert(task_id);
    }
    auto spawned = server.group.spawn(
        run_subscription(server.table, entry, conn, task_id, std::move(params), PendingSubscription(std::move(core))),
        "subscription");
    if (!spawned) co_return handler_failed();
    {
        // The connection aborts its subscription tasks by their group ids.
        std::lock_guard lock(conn->mutex);
        if (conn->tasks.erase(task_id) > 0) conn->tasks.insert(*spawned);
    }

    auto answer = co_await answer_rx.recv();
    if (!answer) co_return handler_failed();
    if (auto* error = std::get_if<ErrorObject>(&*answer)) co_return std::move(*error);
    answers.push_back(QueuedAnswer{std::move(weak), std::move(std::get<Accepted>(*answer).queued)});
    co_return json::Value(id.to_string());
}

MethodResult unsubscribe(const MethodTable::Entry* entry, const Params& params, const CallContext& ctx) {
    const auto& conn = ctx.connection();
    if (!conn) return no_subscriptions_over_http();
    const auto* items = params.value().as_array();
    if (!items || items->empty()) return json::Value(false);
    auto id = SubscriptionId::from_json(items->front());
    if (!id) return json::Value(false);
    std::shared_ptr<SubscriptionCore> found;  // released after the lock
    {
        std::lock_guard lock(conn->mutex);
        auto it = conn->subscriptions.find(id->value);
        if (it == conn->subscriptions.end()) return json::Value(false);
        auto core = it->second.lock();
        if (core && core->live.load(std::memory_order_acquire) && core->family == entry->family) {
            conn->subscriptions.erase(it);
            found = std::move(core);
        } else {
            found = std::move(core);
            return json::Value(false);
        }
    }
    found->close();
    return json::Value(true);
}

bool valid_id(const json::Value& id) {
    const auto kind = id.kind();
    return kind == json::Kind::Null || kind == json::Kind::Number || kind == json::Kind::String;
}

/// Answers one call; nullopt for a notification (a call without "id").
/// `limit` bounds the response text (the batch's remaining room).
/// With `early` (a single call over HTTP, whose output is `single` and
/// whose bytes `hold` counts), a method of the blocking pool has its answer
/// written by the pool thread, which `single` records, and nullopt is
/// returned.
runtime::Task<std::optional<std::string>> handle_call(const ServerState& server, json::Value request,
                                                      const CallContext& ctx, std::size_t limit,
                                                      std::vector<QueuedAnswer>& answers,
                                                      const EarlyAnswer* early = nullptr,
                                                      DispatchOutput* single = nullptr, BudgetHold* hold = nullptr) {
    static const json::Value NO_ID;
    auto* members = request.as_object();
    if (!members) co_return error_response(NO_ID, ErrorObject::invalid_request());

    const json::Value* id = nullptr;
    const json::Value* version = nullptr;
    const json::Value* method = nullptr;
    json::Value* params = nullptr;
    for (auto& m : *members) {
        if (m.key == "id") id = &m.value;
        else if (m.key == "jsonrpc") version = &m.value;
        else if (m.key == "method") method = &m.value;
        else if (m.key == "params") params = &m.value;
    }
    if (id && !valid_id(*id)) co_return error_response(NO_ID, ErrorObject::invalid_request());
    const json::Value& reply_id = id ? *id : NO_ID;
    const json::Text* version_text = version ? version->as_string() : nullptr;
    const json::Text* name = method ? method->as_string() : nullptr;
    if (!version_text || *version_text != "2.0" || !name)
        co_return error_response(reply_id, ErrorObject::invalid_request());

    const MethodTable::Entry* entry = server.table->find(*name);
    if (!entry) {
        if (!id) co_return std::nullopt;
        co_return error_response(reply_id, ErrorObject::method_not_found());
    }
    Params p = params ? Params(std::move(*params)) : Params();

    std::optional<MethodResult> result;
    switch (entry->kind) {
    case MethodTable::Kind::Sync:
        try {
            result.emplace(entry->sync(p, ctx));
        } catch (...) {
            result.emplace(handler_failed());
        }
        break;
    case MethodTable::Kind::Async: result.emplace(co_await call_async(entry, std::move(p), ctx)); break;
    case MethodTable::Kind::Blocking:
        if (early != nullptr && id != nullptr) {
            if (early->ahead) {
                answer_ahead(server.table, entry, std::move(p), ctx, *id, limit, server.options.max_response_bytes,
                             *early, std::move(*hold));
                single->ahead = true;
                co_return std::nullopt;
            }
            auto w = co_await answer_on_pool(server.table, entry, std::move(p), ctx, *id, limit,
                                             server.options.max_response_bytes, *early);
            if (w) {
                single->written = std::move(*w);
                co_return std::nullopt;
            }
            result.emplace(handler_failed());
            break;
        }
        result.emplace(co_await call_blocking(server.table, entry, std::move(p), ctx));
        break;
    case MethodTable::Kind::Subscribe:
        result.emplace(co_await subscribe(server, entry, std::move(p), ctx, answers));
        break;
    case MethodTable::Kind::Unsubscribe: result.emplace(unsubscribe(entry, p, ctx)); break;
    }
    if (!id) co_return std::nullopt;
    co_return response_text(reply_id, *result, limit, server.options.max_response_bytes);
}

}  // namespace

runtime::Task<DispatchOutput> dispatch_body(const ServerState& server, std::string_view body, CallContext ctx,
                                            const EarlyAnswer* early) {
    static const json::Value NO_ID;
    DispatchOutput out;
    // Held until the answer is made: the tree lives that long.
    co_await server.parsing->acquire(body.size());
    BudgetHold hold(server.parsing, body.size());
    auto parsed = json::Value::parse(body);
    if (!parsed) {
        out.text = error_response(NO_ID, ErrorObject::parse_error(parsed.error().to_string()));
        co_return out;
    }
    auto* batch = parsed->as_array();
    if (!batch) {
        if (auto r = co_await handle_call(server, std::move(*parsed), ctx, server.options.max_response_bytes,
                                          out.answers, early, &out, &hold))
            out.text = std::move(*r);
        co_return out;
    }
    if (batch->empty()) {
        out.text = error_response(NO_ID, ErrorObject::invalid_request());
        co_return out;
    }
    const std::size_t max_calls = server.options.max_batch_calls;
    if (batch->size() > max_calls) {
        out.text = error_response(NO_ID, ErrorObject{codes::INVALID_REQUEST,
                                                     "batch of " + std::to_string(batch->size()) +
                                                         " calls exceeds the limit of " + std::to_string(max_calls)});
        co_return out;
    }
    const std::size_t limit = server.options.max_response_bytes;
    std::string text = "[";
    bool any = false;
    for (auto& call : *batch) {
        // The batch as a whole obeys the limit too: an answer that would
        // carry it over is replaced by the (small) size error.
        const std::size_t used = text.size() + 2;  // a comma and the closing bracket
        const std::size_t room = used < limit ? limit - used : 0;
        auto r = co_await handle_call(server, std::move(call), ctx, room, out.answers);
        if (!r) continue;
        if (any) text += ',';
        text += *r;
        any = true;
    }
    if (any) {
        text += ']';
        out.text = std::move(text);
    }
    co_return out;
}

}  // namespace tessaril::jsonrpc::detail
