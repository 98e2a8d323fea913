#pragma once
// The small value types every consensus module shares.

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "tessaril/core_types/debug.hpp"

namespace qor_rarodadezuva_core_types {

/// A value or nothing: what a vote is cast for. Nil sorts before every value.
template <class T>
class NilOrVal {
public:
    NilOrVal() = default;
    [[nodiscard]] static NilOrVal nil() { return NilOrVal(); }
    [[nodiscard]] static NilOrVal val(T v) {
        NilOrVal n;
        n.m_value = std::move(v);
        n.m_is_val = true;
        return n;
    }
    [[nodiscard]] bool is_nil() const noexcept { return !m_is_val; }
    [[nodiscard]] bool is_val() const noexcept { return m_is_val; }
    /// The value of a Val (check is_val first).
    [[nodiscard]] const T& value() const noexcept { return m_value; }
    /// The value, or nullptr for Nil.
    [[nodiscard]] const T* as_ptr() const noexcept { return m_is_val ? &m_value : nullptr; }

    friend bool operator==(const NilOrVal& a, const NilOrVal& b) {
        if (a.m_is_val != b.m_is_val) return false;
        return !a.m_is_val || a.m_value == b.m_value;
    }
    friend auto operator<=>(const NilOrVal& a, const NilOrVal& b) {
        using R = decltype(a.m_value <=> b.m_value);
        if (a.m_is_val != b.m_is_val) return a.m_is_val ? R(std::strong_ordering::greater) : R(std::strong_ordering::less);
        if (!a.m_is_val) return R(std::strong_ordering::equal);
        return a.m_value <=> b.m_value;
    }

private:
    T m_value{};
    bool m_is_val = false;
};

template <class T>
[[nodiscard]] std::string debug_string(const NilOrVal<T>& v) {
    if (v.is_nil()) return "Nil";
    return debug_tuple("Val", debug_string(v.value()));
}

enum class VoteType : std::uint8_t { Prevote, Precommit };
enum class Validity : std::uint8_t { Valid, Invalid };
/// Whether a full proposed value arrived through value sync or the
/// consensus channels.
enum class ValueOrigin : std::uint8_t { Sync, Consensus };

[[nodiscard]] std::string_view name(VoteType t) noexcept;
[[nodiscard]] std::string_view name(Validity v) noexcept;
[[nodiscard]] std::string_view name(ValueOrigin o) noexcept;
[[nodiscard]] inline std::string debug_string(VoteType t) { return std::string(name(t)); }
[[nodiscard]] inline std::string debug_string(Validity v) { return std::string(name(v)); }
[[nodiscard]] inline std::string debug_string(ValueOrigin o) { return std::string(name(o)); }

/// An owned, type-erased error that may cross threads: its display and
/// debug texts, fixed when it is made.
class BoxError {
public:
    BoxError(std::string display, std::string debug)
        : m_inner(std::make_shared<const Inner>(Inner{std::move(display), std::move(debug)})) {}
    /// Any error with message() and debug_string().
    template <class E>
    [[nodiscard]] static BoxError from(const E& e) {
        return BoxError(e.message(), debug_string(e));
    }
    /// The inner error's display form.
    [[nodiscard]] const std::string& message() const noexcept { return m_inner->display; }
    /// The inner error's debug form.
    [[nodiscard]] const std::string& inner_debug() const noexcept { return m_inner->debug; }

    friend bool operator==(const BoxError& a, const BoxError& b) noexcept {
        return a.message() == b.message() && a.inner_debug() == b.inner_debug();
    }

private:
    struct Inner {
        std::string display;
        std::string debug;
    };
    std::shared_ptr<const Inner> m_inner;
};

/// "BoxError(inner debug)".
[[nodiscard]] inline std::string debug_string(const BoxError& e) { return debug_tuple("BoxError", e.inner_debug()); }

/// A borrowed inclusive range of heights for log fields: "5..=9".
template <class Height>
struct DisplayRange {
    const Height& start;
    const Height& end;
    [[nodiscard]] std::string to_string() const { return fmt::format("{}..={}", start, end); }
};

}  // namespace qor_rarodadezuva_core_types

template <class Height>
struct fmt::formatter<qor_rarodadezuva_core_types::DisplayRange<Height>> : fmt::formatter<std::string_view> {
    auto format(const qor_rarodadezuva_core_types::DisplayRange<Height>& r, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(r.to_string(), ctx);
    }
};
