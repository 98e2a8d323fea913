/*
 * Holds the printable names of steps and input kinds in tables indexed by enumerator value, so
 * their order must follow the enum declarations.
 */
#include "tessaril/core_state_machine/input.hpp"
#include "tessaril/core_state_machine/state.hpp"

#include <array>

namespace qor_rarodadezuva_core_state_machine {

std::string_view name(Step s) noexcept {
    static constexpr std::array<std::string_view, 5> NAMES = {"Unstarted", "Propose", "Prevote", "Precommit", "Commit"};
    // There is no range check, so s must be a declared enumerator.
    return NAMES[static_cast<std::size_t>(s)];
}

std::string_view input_name(std::uint8_t kind) noexcept {
    static constexpr std::array<std::string_view, 15> NAMES = {
        "NewRound",       "ProposeValue",   "Proposal",       "InvalidProposal", "ProposalAndPolkaPrevious",
        "InvalidProposalAndPolkaPrevious", "PolkaAny", "PolkaNil", "ProposalAndPolkaCurrent", "PrecommitAny",
        "ProposalAndPrecommitValue", "SkipRound", "TimeoutPropose", "TimeoutPrevote", "TimeoutPrecommit",
    };
    // The caller passes a plain number, so 15 and above give a question mark.
    return kind < NAMES.size() ? NAMES[kind] : std::string_view("?");
}

}  // namespace qor_rarodadezuva_core_state_machine
