#pragma once
// Short display forms of votes, proposals and vote targets for the core's
// log lines. Rounds print as signed numbers, -1 for nil.

#include <string>

#include <fmt/format.h>

#include "tessaril/core_types/context.hpp"

namespace qor_rarodadezuva_core_consensus::util::pretty {

namespace ct = qor_rarodadezuva_core_types;

/// A value id, or "Nil".
template <class ValueId>
[[nodiscard]] std::string pretty_val(const ct::NilOrVal<ValueId>& v) {
    return v.is_nil() ? std::string("Nil") : fmt::format("{}", v.value());
}

/// "Prevote(height: 1, round: 0, value: 7, from: 0A..)" with ", extension: N bytes" before ")" when present.
template <class Vote>
[[nodiscard]] std::string pretty_vote(const Vote& v) {
    std::string out = fmt::format("{}(height: {}, round: {}, value: {}, from: {}", ct::name(v.typ), v.height, v.round,
                                  pretty_val(v.value), v.validator_address);
    if (v.extension) out += fmt::format(", extension: {} bytes", v.extension->message.size());
    out += ")";
    return out;
}

/// "Proposal(height: 1, round: 0, pol_round: -1, value: 7, from: 0A..)".
template <class Proposal>
[[nodiscard]] std::string pretty_proposal(const Proposal& p) {
    return fmt::format("Proposal(height: {}, round: {}, pol_round: {}, value: {}, from: {})", p.height, p.round,
                       p.pol_round, p.value.id(), p.validator_address);
}

}  // namespace qor_rarodadezuva_core_consensus::util::pretty
