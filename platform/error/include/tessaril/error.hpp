#pragma once
// The node's generic error: one message with the ordered chain of what caused
// it. A module error becomes one with Error::from; callers add context as the
// error travels up ("opening database"), and the process entry prints the
// report:
//
//   Error: opening database
//
//   Caused by:
//       rocksdb error: IO error: lock hold by current process
//
// With two causes or more each cause line is numbered from 0, the number
// right-aligned in five columns ("    0: ", "    1: ").

#include <concepts>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessaril/result.hpp"

namespace tessaril {

class Error {
public:
    /// An error with the message "unknown error"; exists for Result<void, Error>.
    Error() : m_chain{"unknown error"} {}
    explicit Error(std::string message) : m_chain{std::move(message)} {}

    /// The module error's display text as the innermost message.
    template <class E>
        requires requires(const E& e) { { e.message() } -> std::convertible_to<std::string>; }
    [[nodiscard]] static Error from(const E& error) {
        return Error(std::string(error.message()));
    }

    /// This error under a new outermost message; the former message becomes
    /// the first cause.
    [[nodiscard]] Error context(std::string text) && {
        m_chain.insert(m_chain.begin(), std::move(text));
        return std::move(*this);
    }
    [[nodiscard]] Error context(std::string text) const& { return Error(*this).context(std::move(text)); }

    /// The display form: the outermost message only.
    [[nodiscard]] const std::string& message() const noexcept { return m_chain.front(); }
    /// The causes, from the outermost inward; empty for an error without context.
    [[nodiscard]] std::span<const std::string> causes() const noexcept {
        return std::span<const std::string>(m_chain).subspan(1);
    }
    /// The message, then for an error with causes a blank line, "Caused by:"
    /// and one line per cause (see the file comment). A cause of several lines
    /// has its further lines indented to the column of its first. No trailing
    /// newline.
    [[nodiscard]] std::string report() const;
    /// What the process entry writes to standard error: "Error: ", the report
    /// and a newline.
    [[nodiscard]] std::string exit_message() const { return "Error: " + report() + "\n"; }

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::vector<std::string> m_chain;  // [0] outermost; never empty
};

/// Turns a failed Result into a generic error under `text`; passes a value on.
/// A Result<T, Error> keeps its chain; any other error enters through its
/// message().
template <class T, class E>
[[nodiscard]] Result<T, Error> context(Result<T, E>&& result, std::string text) {
    if (result) {
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            return std::move(result).value();
        }
    }
    if constexpr (std::is_same_v<E, Error>) {
        return Err{std::move(result).error().context(std::move(text))};
    } else {
        return Err{Error::from(result.error()).context(std::move(text))};
    }
}

}  // namespace tessaril
