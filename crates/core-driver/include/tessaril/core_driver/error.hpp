/*
 * Carries one refused input as a flat value: a kind plus the heights, round, address or value id
 * that explain it. The static factories fill the fields their kind uses and leave the rest at
 * their defaults. message() turns the value into a sentence for people, while debug_string()
 * renders the same data as a structured dump. Both switch on kind, so a new kind needs a case in
 * each.
 */
#pragma once
// Why the driver refused an input.

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "tessaril/core_types/context.hpp"

namespace qor_rarodadezuva_core_driver {

namespace ct = qor_rarodadezuva_core_types;

// Every field exists for every kind, so look at kind before reading the others; a field the kind
// does not use holds only its default.
template <ct::Context C>
struct Error {
    enum class Kind : std::uint8_t {
        NoProposer,                ///< "No proposer set for height {} at round {}"
        ProposerNotFound,          ///< "Proposer not found: {}"
        ValidatorNotFound,         ///< "Validator not found: {}"
        InvalidProposalHeight,     ///< "Received proposal for height {} different from consensus height {}"
        InvalidVoteHeight,         ///< "Received vote for height {} different from consensus height {}"
        InvalidCertificateHeight,  ///< "Received certificate for height {} different from consensus height {}"
        CertificateNotFound,       ///< "Commit certificate not found for round {} and value {}"
    };
    Kind kind = Kind::NoProposer;
    typename C::Height height{};            ///< NoProposer; the received height of the three height errors
    typename C::Height consensus_height{};  ///< the three height errors
    ct::Round round;                        ///< NoProposer, CertificateNotFound
    typename C::Address address{};          ///< ProposerNotFound, ValidatorNotFound
    typename C::ValueId value_id{};         ///< CertificateNotFound

    // Shared by the three height errors. Both heights have the same type, so swapped arguments
    // still compile: heights(Kind::InvalidVoteHeight, 7, 5) reports a vote for height 7 while
    // consensus is at height 5.
    [[nodiscard]] static Error heights(Kind k, typename C::Height received, typename C::Height consensus) {
        Error e;
        e.kind = k;
        e.height = received;
        e.consensus_height = consensus;
        return e;
    }
    [[nodiscard]] static Error no_proposer(typename C::Height h, ct::Round r) {
        Error e;
        e.kind = Kind::NoProposer;
        e.height = h;
        e.round = r;
        return e;
    }
    // Serves ProposerNotFound and ValidatorNotFound, which carry the same data. The kind is taken
    // as given; with any other kind the text would be built from fields left at their defaults.
    [[nodiscard]] static Error not_found(Kind k, typename C::Address a) {
        Error e;
        e.kind = k;
        e.address = std::move(a);
        return e;
    }
    [[nodiscard]] static Error certificate_not_found(ct::Round r, typename C::ValueId id) {
        Error e;
        e.kind = Kind::CertificateNotFound;
        e.round = r;
        e.value_id = id;
        return e;
    }

    [[nodiscard]] std::string message() const {
        switch (kind) {
        case Kind::NoProposer: return fmt::format("No proposer set for height {} at round {}", height, round);
        case Kind::ProposerNotFound: return fmt::format("Proposer not found: {}", address);
        case Kind::ValidatorNotFound: return fmt::format("Validator not found: {}", address);
        case Kind::InvalidProposalHeight:
            return fmt::format("Received proposal for height {} different from consensus height {}", height,
                               consensus_height);
        case Kind::InvalidVoteHeight:
            return fmt::format("Received vote for height {} different from consensus height {}", height, consensus_height);
        case Kind::InvalidCertificateHeight:
            return fmt::format("Received certificate for height {} different from consensus height {}", height,
                               consensus_height);
        case Kind::CertificateNotFound:
            return fmt::format("Commit certificate not found for round {} and value {}", round, value_id);
        }
        // Reached only when kind holds a value outside the enumerators; the text is then empty.
        return {};
    }

    // Compares the fields the kind does not use as well, so errors of one kind match reliably only
    // while those stay at their defaults, as the factories leave them.
    friend bool operator==(const Error&, const Error&) = default;
};

// The local using-declaration is needed because this function's own name hides the overloads of
// the core types, and argument-dependent lookup would not find them for a height that is a
// built-in integer.
template <ct::Context C>
[[nodiscard]] std::string debug_string(const Error<C>& e) {
    using ct::debug_string;
    using K = typename Error<C>::Kind;
    // The height errors share one layout and differ in the label of the received height, so a vote
    // error prints vote_height followed by consensus_height.
    auto heights = [&](const char* name, const char* received) {
        return ct::DebugStruct(name)
            .field(received, debug_string(e.height))
            .field("consensus_height", debug_string(e.consensus_height))
            .finish();
    };
    switch (e.kind) {
    case K::NoProposer: return ct::debug_tuple("NoProposer", debug_string(e.height) + ", " + debug_string(e.round));
    case K::ProposerNotFound: return ct::debug_tuple("ProposerNotFound", debug_string(e.address));
    case K::ValidatorNotFound: return ct::debug_tuple("ValidatorNotFound", debug_string(e.address));
    case K::InvalidProposalHeight: return heights("InvalidProposalHeight", "proposal_height");
    case K::InvalidVoteHeight: return heights("InvalidVoteHeight", "vote_height");
    case K::InvalidCertificateHeight: return heights("InvalidCertificateHeight", "certificate_height");
    case K::CertificateNotFound:
        return ct::DebugStruct("CertificateNotFound")
            .field("round", debug_string(e.round))
            .field("value_id", debug_string(e.value_id))
            .finish();
    }
    return {};
}

}  // namespace qor_rarodadezuva_core_driver
