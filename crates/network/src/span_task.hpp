#pragma once
// Runs a task with a span entered whenever it runs: at its start and at
// every resumption, whatever thread resumes it (a span entered once would
// fall off after the task's first suspension).

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tessaril/log.hpp"
#include "tessaril/runtime/runtime.hpp"

namespace qor_rarodadezuva_network::detail {

namespace asio = boost::asio;
namespace log = tessaril::log;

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
tessaril::runtime::Task<T> in_span(log::Span span, tessaril::runtime::Task<T> task) {
    if (span.is_none()) co_return co_await std::move(task);
    auto ex = co_await asio::this_coro::executor;
    co_return co_await asio::co_spawn(SpanExecutor<decltype(ex)>(ex, std::move(span)), std::move(task),
                                      asio::use_awaitable);
}

}  // namespace qor_rarodadezuva_network::detail
