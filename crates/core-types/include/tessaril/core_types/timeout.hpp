#pragma once
// Timer identities and the linear timeout schedule.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "tessaril/core_types/debug.hpp"
#include "tessaril/core_types/duration.hpp"
#include "tessaril/core_types/round.hpp"

namespace qor_rarodadezuva_core_types {

/// What a timer is for. FinalizeHeight carries the wait between a decision
/// and the finalization of the height.
struct TimeoutKind {
    enum class Tag : std::uint8_t { Propose, Prevote, Precommit, Rebroadcast, FinalizeHeight };
    Tag tag = Tag::Propose;
    Duration finalize_wait;  ///< FinalizeHeight only; zero otherwise

    [[nodiscard]] static constexpr TimeoutKind propose() noexcept { return {Tag::Propose, {}}; }
    [[nodiscard]] static constexpr TimeoutKind prevote() noexcept { return {Tag::Prevote, {}}; }
    [[nodiscard]] static constexpr TimeoutKind precommit() noexcept { return {Tag::Precommit, {}}; }
    [[nodiscard]] static constexpr TimeoutKind rebroadcast() noexcept { return {Tag::Rebroadcast, {}}; }
    [[nodiscard]] static constexpr TimeoutKind finalize_height(Duration d) noexcept { return {Tag::FinalizeHeight, d}; }

    friend constexpr bool operator==(const TimeoutKind&, const TimeoutKind&) = default;
};

/// "Propose", ..., "FinalizeHeight(2s)".
[[nodiscard]] std::string debug_string(const TimeoutKind& k);

/// One timer identity.
struct Timeout {
    TimeoutKind kind;
    Round round;

    [[nodiscard]] static constexpr Timeout propose(Round r) noexcept { return {TimeoutKind::propose(), r}; }
    [[nodiscard]] static constexpr Timeout prevote(Round r) noexcept { return {TimeoutKind::prevote(), r}; }
    [[nodiscard]] static constexpr Timeout precommit(Round r) noexcept { return {TimeoutKind::precommit(), r}; }
    [[nodiscard]] static constexpr Timeout rebroadcast(Round r) noexcept { return {TimeoutKind::rebroadcast(), r}; }

    friend constexpr bool operator==(const Timeout&, const Timeout&) = default;

    /// "PrevoteTimeout(2)", "PrevoteTimeout(-1)".
    [[nodiscard]] std::string to_string() const;
};

/// "Timeout { kind: Prevote, round: Some(2) }".
[[nodiscard]] std::string debug_string(const Timeout& t);

/// The per-round schedule: each step's base plus its delta per round.
struct LinearTimeouts {
    Duration propose = Duration::from_secs(3);
    Duration propose_delta = Duration::from_millis(500);
    Duration prevote = Duration::from_secs(1);
    Duration prevote_delta = Duration::from_millis(500);
    Duration precommit = Duration::from_secs(1);
    Duration precommit_delta = Duration::from_millis(500);
    Duration rebroadcast = Duration::from_secs(5);

    /// How long `timeout` runs. Its round must be defined (stops with
    /// "Round must be defined", before the kind is looked at). Rebroadcast
    /// waits `rebroadcast` + r x (sum of the three deltas); FinalizeHeight
    /// its own duration whatever the round.
    [[nodiscard]] Duration duration_for(const Timeout& timeout) const;

    friend constexpr bool operator==(const LinearTimeouts&, const LinearTimeouts&) = default;
};

[[nodiscard]] std::string debug_string(const LinearTimeouts& t);

/// What the host hands the engine for each height.
template <class ValidatorSet>
struct HeightParams {
    ValidatorSet validator_set;
    LinearTimeouts timeouts;
    std::optional<Duration> target_time;  ///< none: no finalization wait
};

template <class ValidatorSet>
[[nodiscard]] std::string debug_string(const HeightParams<ValidatorSet>& p) {
    return DebugStruct("HeightParams")
        .field("validator_set", debug_string(p.validator_set))
        .field("timeouts", debug_string(p.timeouts))
        .field("target_time", debug_string(p.target_time))
        .finish();
}

}  // namespace qor_rarodadezuva_core_types

template <>
struct std::hash<qor_rarodadezuva_core_types::Timeout> {
    std::size_t operator()(const qor_rarodadezuva_core_types::Timeout& t) const noexcept {
        std::uint64_t h = static_cast<std::uint64_t>(t.kind.tag) * 0x9E3779B97F4A7C15ULL;
        h ^= t.kind.finalize_wait.secs + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
        h ^= t.kind.finalize_wait.nanos + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
        h ^= static_cast<std::uint64_t>(t.round.as_i64()) + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
        return static_cast<std::size_t>(h);
    }
};

template <>
struct fmt::formatter<qor_rarodadezuva_core_types::Timeout> : fmt::formatter<std::string_view> {
    auto format(const qor_rarodadezuva_core_types::Timeout& t, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(t.to_string(), ctx);
    }
};
