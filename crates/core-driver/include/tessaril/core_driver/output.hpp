/*
 * Describes one action for the consensus core as a flat value tagged by kind. The static factories
 * pair each kind with its fields and leave the other optionals empty. debug_string() relies on
 * that pairing, as it dereferences the optional belonging to the kind without testing it.
 */
#pragma once
// What the driver asks the consensus core to carry out.

#include <cstdint>
#include <optional>
#include <string>

#include "tessaril/core_types/context.hpp"
#include "tessaril/core_types/timeout.hpp"

namespace qor_rarodadezuva_core_driver {

namespace ct = qor_rarodadezuva_core_types;
using ct::Round;

template <ct::Context C>
struct Output {
    enum class Kind : std::uint8_t {
        NewRound,         ///< height, round
        Propose,          ///< proposal (unsigned)
        Vote,             ///< vote (unsigned; the core signs and publishes it)
        Decide,           ///< round, proposal
        ScheduleTimeout,  ///< timeout
        GetValue,         ///< height, round, timeout
    };
    // new_round() relies on this default and does not set the kind itself, so changing it would
    // mislabel every new-round output.
    Kind kind = Kind::NewRound;
    typename C::Height height{};
    Round round;
    std::optional<typename C::Proposal> proposal;
    std::optional<typename C::Vote> vote;
    std::optional<ct::Timeout> timeout;

    [[nodiscard]] static Output new_round(typename C::Height h, Round r) {
        Output o;
        o.height = h;
        o.round = r;
        return o;
    }
    [[nodiscard]] static Output propose(typename C::Proposal p) {
        Output o;
        o.kind = Kind::Propose;
        o.proposal = std::move(p);
        return o;
    }
    [[nodiscard]] static Output make_vote(typename C::Vote v) {
        Output o;
        o.kind = Kind::Vote;
        o.vote = std::move(v);
        return o;
    }
    // The round is stored separately from the proposal, which has a round of its own; a reader who
    // needs the deciding round takes it from this field.
    [[nodiscard]] static Output decide(Round r, typename C::Proposal p) {
        Output o;
        o.kind = Kind::Decide;
        o.round = r;
        o.proposal = std::move(p);
        return o;
    }
    [[nodiscard]] static Output schedule_timeout(ct::Timeout t) {
        Output o;
        o.kind = Kind::ScheduleTimeout;
        o.timeout = t;
        return o;
    }
    // The timeout travels with the request, so this single output tells the core both which height
    // and round need a value and which timeout applies.
    [[nodiscard]] static Output get_value(typename C::Height h, Round r, ct::Timeout t) {
        Output o;
        o.kind = Kind::GetValue;
        o.height = h;
        o.round = r;
        o.timeout = t;
        return o;
    }

    // Fields the kind does not use take part as well; the factories leave them at their defaults,
    // so equal arguments give equal outputs wherever the payloads compare equal.
    friend bool operator==(const Output&, const Output&) = default;
};

// Expects an output whose optional matches its kind, as the factories build it. A Propose, Vote,
// Decide, ScheduleTimeout or GetValue output with an empty payload must not be passed in.
template <ct::Context C>
[[nodiscard]] std::string debug_string(const Output<C>& o) {
    using ct::debug_string;
    using K = typename Output<C>::Kind;
    switch (o.kind) {
    case K::NewRound: return ct::debug_tuple("NewRound", debug_string(o.height) + ", " + debug_string(o.round));
    case K::Propose: return ct::debug_tuple("Propose", debug_string(*o.proposal));
    case K::Vote: return ct::debug_tuple("Vote", debug_string(*o.vote));
    case K::Decide: return ct::debug_tuple("Decide", debug_string(o.round) + ", " + debug_string(*o.proposal));
    case K::ScheduleTimeout: return ct::debug_tuple("ScheduleTimeout", debug_string(*o.timeout));
    case K::GetValue:
        return ct::debug_tuple("GetValue",
                               debug_string(o.height) + ", " + debug_string(o.round) + ", " + debug_string(*o.timeout));
    }
    // Reached only for a kind outside the enumerators.
    return {};
}

}  // namespace qor_rarodadezuva_core_driver
