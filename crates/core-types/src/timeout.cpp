/*
 * Names timers and works out how long each one runs. The wait for a step is its base plus its
 * delta times the round, built with Duration's mul and add, whose checks stop on a wait that does
 * not fit.
 */
#include "tessaril/core_types/timeout.hpp"

#include "tessaril/check.hpp"

namespace qor_rarodadezuva_core_types {

namespace {
std::string_view kind_name(TimeoutKind::Tag t) {
    switch (t) {
    case TimeoutKind::Tag::Propose: return "Propose";
    case TimeoutKind::Tag::Prevote: return "Prevote";
    case TimeoutKind::Tag::Precommit: return "Precommit";
    case TimeoutKind::Tag::Rebroadcast: return "Rebroadcast";
    case TimeoutKind::Tag::FinalizeHeight: return "FinalizeHeight";
    }
    // Reached only for a tag value outside the enum.
    return "";
}
}  // namespace

std::string debug_string(const TimeoutKind& k) {
    // The wait is printed because it is part of the kind's identity: two FinalizeHeight kinds with
    // different waits compare unequal.
    if (k.tag == TimeoutKind::Tag::FinalizeHeight) return debug_tuple("FinalizeHeight", debug_string(k.finalize_wait));
    return std::string(kind_name(k.tag));
}

std::string Timeout::to_string() const { return debug_string(kind) + "Timeout(" + round.to_string() + ")"; }

std::string debug_string(const Timeout& t) {
    return DebugStruct("Timeout").field("kind", debug_string(t.kind)).field("round", debug_string(t.round)).finish();
}

Duration LinearTimeouts::duration_for(const Timeout& timeout) const {
    // as_u32 gives 0 for Nil, so without this check an undefined round would get the wait of round
    // 0.
    TESSARIL_CHECK_MSG(timeout.round.is_defined(), "Round must be defined");
    const std::uint32_t r = timeout.round.as_u32();
    switch (timeout.kind.tag) {
    // Round 0 waits just the base. With the default values, round 2 waits 3 s + 2 x 500 ms = 4 s.
    case TimeoutKind::Tag::Propose: return propose.add(propose_delta.mul(r));
    case TimeoutKind::Tag::Prevote: return prevote.add(prevote_delta.mul(r));
    case TimeoutKind::Tag::Precommit: return precommit.add(precommit_delta.mul(r));
    case TimeoutKind::Tag::Rebroadcast:
        // The deltas are summed before the multiplication. By default they come to 1.5 s, so round
        // 2 waits 5 s + 3 s = 8 s.
        return rebroadcast.add(propose_delta.add(prevote_delta).add(precommit_delta).mul(r));
    case TimeoutKind::Tag::FinalizeHeight: return timeout.kind.finalize_wait;
    }
    return {};
}

std::string debug_string(const LinearTimeouts& t) {
    return DebugStruct("LinearTimeouts")
        .field("propose", debug_string(t.propose))
        .field("propose_delta", debug_string(t.propose_delta))
        .field("prevote", debug_string(t.prevote))
        .field("prevote_delta", debug_string(t.prevote_delta))
        .field("precommit", debug_string(t.precommit))
        .field("precommit_delta", debug_string(t.precommit_delta))
        .field("rebroadcast", debug_string(t.rebroadcast))
        .finish();
}

}  // namespace qor_rarodadezuva_core_types
