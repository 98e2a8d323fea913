#pragma once
// The state of the round state machine for one height.

#include <cstdint>
#include <optional>
#include <string>

#include "tessaril/core_types/context.hpp"

namespace qor_rarodadezuva_core_state_machine {

namespace ct = qor_rarodadezuva_core_types;
using ct::Round;

enum class Step : std::uint8_t { Unstarted, Propose, Prevote, Precommit, Commit };
[[nodiscard]] std::string_view name(Step s) noexcept;
[[nodiscard]] inline std::string debug_string(Step s) { return std::string(name(s)); }

/// A value with the round it belongs to; copying shares the value's bytes
/// where the context's value does.
template <ct::Context C>
struct RoundValue {
    Round round;
    typename C::Value value;
    friend bool operator==(const RoundValue&, const RoundValue&) = default;
};

template <ct::Context C>
[[nodiscard]] std::string debug_string(const RoundValue<C>& v) {
    using ct::debug_string;
    return ct::DebugStruct("RoundValue").field("round", debug_string(v.round)).field("value", debug_string(v.value)).finish();
}

template <ct::Context C>
struct RoundState {
    static constexpr std::uint8_t PREVOTE_TIMEOUT_SCHEDULED = 2;
    static constexpr std::uint8_t PRECOMMIT_TIMEOUT_SCHEDULED = 4;

    typename C::Height height{};
    Round round;  ///< Nil until the first round of the height is entered
    Step step = Step::Unstarted;
    std::optional<RoundValue<C>> locked;
    std::optional<RoundValue<C>> valid;
    std::optional<RoundValue<C>> decision;
    std::uint8_t flags = 0;  ///< the two once-flags of the current round

    /// A fresh state: round Nil, Unstarted, nothing locked, valid or decided.
    [[nodiscard]] static RoundState fresh(typename C::Height h) {
        RoundState s;
        s.height = h;
        return s;
    }
    [[nodiscard]] bool prevote_timeout_scheduled() const noexcept { return (flags & PREVOTE_TIMEOUT_SCHEDULED) != 0; }
    [[nodiscard]] bool precommit_timeout_scheduled() const noexcept {
        return (flags & PRECOMMIT_TIMEOUT_SCHEDULED) != 0;
    }

    friend bool operator==(const RoundState&, const RoundState&) = default;
};

template <ct::Context C>
[[nodiscard]] std::string debug_string(const RoundState<C>& s) {
    using ct::debug_string;
    return ct::DebugStruct("RoundState")
        .field("height", debug_string(s.height))
        .field("round", debug_string(s.round))
        .field("step", debug_string(s.step))
        .field("locked", debug_string(s.locked))
        .field("valid", debug_string(s.valid))
        .field("decision", debug_string(s.decision))
        .field("prevote_timeout_scheduled", debug_string(s.prevote_timeout_scheduled()))
        .field("precommit_timeout_scheduled", debug_string(s.precommit_timeout_scheduled()))
        .finish();
}

}  // namespace qor_rarodadezuva_core_state_machine
