#pragma once
// Result<T, E>: the value of an operation that can fail in an expected way.
// gcc 12 has no std::expected; this is the small subset the code base uses.
//
//   Result<Block, TypeError> r = read_block(text);
//   if (!r) return r.error();       // E converts implicitly into any Result<U, E>
//   use(*r);

#include <type_traits>
#include <utility>
#include <variant>

#include "tessaril/check.hpp"

namespace tessaril {

/// Wraps an error where the implicit conversion from E would be ambiguous
/// (for example when T and E are the same type).
template <class E>
struct Err {
    E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    template <class U = T>
        requires std::is_constructible_v<T, U&&> &&
                 (!std::is_same_v<std::remove_cvref_t<U>, Result>) &&
                 (std::is_same_v<T, E> || !std::is_same_v<std::remove_cvref_t<U>, E>) &&
                 (!std::is_same_v<std::remove_cvref_t<U>, Err<E>>)
    Result(U&& value) : m_state(std::in_place_index<0>, std::forward<U>(value)) {}

    Result(const E& error)
        requires(!std::is_same_v<T, E>)
        : m_state(std::in_place_index<1>, error) {}
    Result(E&& error)
        requires(!std::is_same_v<T, E>)
        : m_state(std::in_place_index<1>, std::move(error)) {}
    template <class G>
        requires std::is_constructible_v<E, G&&>
    Result(Err<G> wrapped) : m_state(std::in_place_index<1>, std::move(wrapped.error)) {}

    [[nodiscard]] bool has_value() const noexcept { return m_state.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    [[nodiscard]] T& value() & { TESSARIL_CHECK(has_value()); return std::get<0>(m_state); }
    [[nodiscard]] const T& value() const& { TESSARIL_CHECK(has_value()); return std::get<0>(m_state); }
    [[nodiscard]] T&& value() && { TESSARIL_CHECK(has_value()); return std::get<0>(std::move(m_state)); }

    [[nodiscard]] E& error() & { TESSARIL_CHECK(!has_value()); return std::get<1>(m_state); }
    [[nodiscard]] const E& error() const& { TESSARIL_CHECK(!has_value()); return std::get<1>(m_state); }
    [[nodiscard]] E&& error() && { TESSARIL_CHECK(!has_value()); return std::get<1>(std::move(m_state)); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    template <class U>
    [[nodiscard]] T value_or(U&& fallback) const& {
        return has_value() ? std::get<0>(m_state) : static_cast<T>(std::forward<U>(fallback));
    }

    friend bool operator==(const Result&, const Result&) = default;

private:
    std::variant<T, E> m_state;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    Result(const E& error) : m_error(error), m_failed(true) {}
    Result(E&& error) : m_error(std::move(error)), m_failed(true) {}
    template <class G>
        requires std::is_constructible_v<E, G&&>
    Result(Err<G> wrapped) : m_error(std::move(wrapped.error)), m_failed(true) {}

    [[nodiscard]] bool has_value() const noexcept { return !m_failed; }
    explicit operator bool() const noexcept { return has_value(); }
    void value() const { TESSARIL_CHECK(has_value()); }

    [[nodiscard]] E& error() & { TESSARIL_CHECK(m_failed); return m_error; }
    [[nodiscard]] const E& error() const& { TESSARIL_CHECK(m_failed); return m_error; }
    [[nodiscard]] E&& error() && { TESSARIL_CHECK(m_failed); return std::move(m_error); }

private:
    E m_error{};
    bool m_failed = false;
};

}  // namespace tessaril

/// Evaluates a Result expression; on failure returns its error from the
/// enclosing function, else yields the value. (GNU statement expression.)
/// Use it only as a whole statement or the initializer of a declaration:
/// inside a larger expression that has already built temporaries (a braced
/// initializer, a function argument list) the early return skips their
/// destructors.
#define TESSARIL_TRY(expr)                                                     \
    ({                                                                         \
        auto tessaril_try_result_ = (expr);                                    \
        if (!tessaril_try_result_) return std::move(tessaril_try_result_).error(); \
        std::move(tessaril_try_result_).value();                               \
    })
