#pragma once
// Spans that survive suspension. A log::Span::Entered must end on the
// thread that entered it, and a task may resume on another thread after a
// co_await, so a span entered at the start of a task falls off after its
// first suspension. in_span runs a task on an executor adaptor over the
// caller's own executor (an actor's strand, say) that enters the span around
// every piece of the task it runs: at the start and at each resumption.
//
//   co_await runtime::in_span(span, handle_msg(msg));   // every line of handle_msg carries `span`
//
// Cancellation of the caller reaches the task as usual.

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tessaril/log.hpp"
#include "tessaril/runtime/runtime.hpp"

namespace tessaril::runtime {

/// An executor that runs each function on `Inner` with `span` entered.
template <class Inner>
class SpanExecutor {
public:
    SpanExecutor(Inner inner, log::Span span) noexcept : m_inner(std::move(inner)), m_span(std::move(span)) {}

    template <class F>
    void execute(F&& f) const {
        m_inner.execute([span = m_span, f = std::forward<F>(f)]() mutable {
            const auto entered = span.enter();
            std::move(f)();
        });
    }

    [[nodiscard]] asio::execution_context& query(asio::execution::context_t) const noexcept {
        return asio::query(m_inner, asio::execution::context);
    }
    template <class Property>
    [[nodiscard]] auto query(const Property& p) const
        -> decltype(asio::query(std::declval<const Inner&>(), p)) {
        return asio::query(m_inner, p);
    }
    template <class Property>
    [[nodiscard]] auto require(const Property& p) const
        -> SpanExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
        return {asio::require(m_inner, p), m_span};
    }
    template <class Property>
    [[nodiscard]] auto prefer(const Property& p) const
        -> SpanExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
        return {asio::prefer(m_inner, p), m_span};
    }

    friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
        return a.m_inner == b.m_inner && a.m_span == b.m_span;
    }
    friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept { return !(a == b); }

private:
    Inner m_inner;
    log::Span m_span;
};

/// Runs `task` with `span` entered whenever it runs, on the caller's executor.
template <class T>
Task<T> in_span(log::Span span, Task<T> task) {
    if (span.is_none()) co_return co_await std::move(task);
    auto ex = co_await asio::this_coro::executor;
    co_return co_await asio::co_spawn(SpanExecutor<decltype(ex)>(ex, std::move(span)), std::move(task),
                                      asio::use_awaitable);
}

}  // namespace tessaril::runtime
