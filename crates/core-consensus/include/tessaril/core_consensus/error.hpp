/*
 * Describes why the handling of an input ended early, and turns that into text. One struct serves
 * the different kinds: the kind field says which of the optional payload fields are filled, and
 * the static functions set the kind and its payload together. message and debug_string then switch
 * on the kind and read just those fields, without testing that they are present. A new kind needs
 * its enumerator, a way to build it, and a case in both text functions.
 */
#pragma once
// The consensus core's errors: what ends the handling of one input.

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "tessaril/core_consensus/types.hpp"
#include "tessaril/core_driver/error.hpp"

namespace qor_rarodadezuva_core_consensus {

// The payload fields sit side by side instead of in a variant, so the ones that do not belong to
// the current kind simply keep their defaults.
template <ct::Context C>
struct Error {
    enum class Kind : std::uint8_t {
        UnexpectedResume,          ///< "Unexpected resume: {}, expected one of: {}"
        ProposerNotFound,          ///< "Proposer not found at height {} and round {}"
        DecisionNotFound,          ///< "State machine has no decision in commit step"
        DriverProposalNotFound,    ///< "Driver proposal not found in commit step"
        FullProposalNotFound,      ///< "Full proposal not found in commit step"
        DriverProcess,             ///< "Driver failed to process input, reason: {}"
        ValidatorSetNotFound,      ///< "Validator set not found at height {}"
        InvalidCommitCertificate,  ///< "Invalid certificate: {}"
        MissingPolkaCertificate,   ///< "Missing polka certificate at height {}, round {}, value {}, for {}"
        WalCorrupted,              ///< "Write-ahead log is corrupted: {}"
    };
    Kind kind = Kind::UnexpectedResume;
    // Holds the answer that was refused, so the text can show what arrived next to what was
    // expected.
    std::optional<Resume<C>> resume;  ///< UnexpectedResume
    std::string text;                 ///< UnexpectedResume: expected pattern; MissingPolkaCertificate: reason
    typename C::Height height{};
    // Height and round are set by at, and so also by missing_polka_certificate; the other static
    // functions leave them at their defaults.
    Round round;
    typename C::ValueId value_id{};
    std::optional<qor_rarodadezuva_core_driver::Error<C>> driver;  ///< DriverProcess
    std::optional<ct::CommitCertificate<C>> certificate;         ///< InvalidCommitCertificate
    std::optional<ct::CertificateError<C>> certificate_error;    ///< InvalidCommitCertificate
    std::optional<ct::BoxError> io;                              ///< WalCorrupted

    [[nodiscard]] static Error unexpected_resume(Resume<C> r, std::string expected) {
        Error e;
        e.kind = Kind::UnexpectedResume;
        e.resume = std::move(r);
        e.text = std::move(expected);
        return e;
    }
    // Serves the kinds that need no more than a place. Leaving out the round suits
    // ValidatorSetNotFound, whose texts mention only the height.
    [[nodiscard]] static Error at(Kind k, typename C::Height h, Round r = Round()) {
        Error e;
        e.kind = k;
        e.height = h;
        e.round = r;
        return e;
    }
    [[nodiscard]] static Error driver_process(qor_rarodadezuva_core_driver::Error<C> d) {
        Error e;
        e.kind = Kind::DriverProcess;
        e.driver = std::move(d);
        return e;
    }
    [[nodiscard]] static Error invalid_commit_certificate(ct::CommitCertificate<C> c, ct::CertificateError<C> err) {
        Error e;
        e.kind = Kind::InvalidCommitCertificate;
        e.certificate = std::move(c);
        e.certificate_error = std::move(err);
        return e;
    }
    [[nodiscard]] static Error missing_polka_certificate(typename C::Height h, Round r, typename C::ValueId id,
                                                         std::string reason) {
        // Starts from at, so height and round are filled in the same way, and then adds the value
        // and the reason. The reason ends up after "for" in the message: a failed reproposal reads
        // "... for reproposal".
        Error e = at(Kind::MissingPolkaCertificate, h, r);
        e.value_id = id;
        e.text = std::move(reason);
        return e;
    }
    /// The engine's: a log entry could not be read back.
    [[nodiscard]] static Error wal_corrupted(ct::BoxError io) {
        Error e;
        e.kind = Kind::WalCorrupted;
        e.io = std::move(io);
        return e;
    }

    // Precondition: the optional field that goes with the kind is filled, since it is dereferenced
    // directly. The static functions see to that; setting kind by hand does not.
    [[nodiscard]] std::string message() const {
        switch (kind) {
        case Kind::UnexpectedResume:
            return fmt::format("Unexpected resume: {}, expected one of: {}", debug_string(*resume), text);
        case Kind::ProposerNotFound: return fmt::format("Proposer not found at height {} and round {}", height, round);
        // This text and the next two leave out height and round, although an error built with at
        // carries them; debug_string shows them.
        case Kind::DecisionNotFound: return "State machine has no decision in commit step";
        case Kind::DriverProposalNotFound: return "Driver proposal not found in commit step";
        case Kind::FullProposalNotFound: return "Full proposal not found in commit step";
        case Kind::DriverProcess: return "Driver failed to process input, reason: " + driver->message();
        case Kind::ValidatorSetNotFound: return fmt::format("Validator set not found at height {}", height);
        case Kind::InvalidCommitCertificate: return "Invalid certificate: " + certificate_error->message();
        case Kind::MissingPolkaCertificate:
            return fmt::format("Missing polka certificate at height {}, round {}, value {}, for {}", height, round,
                               value_id, text);
        case Kind::WalCorrupted: return "Write-ahead log is corrupted: " + io->message();
        }
        // Each enumerator returns above, so this is reached only by a kind value outside the enum.
        return {};
    }
};

template <ct::Context C>
[[nodiscard]] std::string debug_string(const Error<C>& e) {
    using K = typename Error<C>::Kind;
    // Shared by the kinds whose debug form consists of height and round only.
    auto hr = [&](const char* name) { return ct::debug_tuple(name, debug_string(e.height) + ", " + debug_string(e.round)); };
    switch (e.kind) {
    case K::UnexpectedResume:
        return ct::debug_tuple("UnexpectedResume", debug_string(*e.resume) + ", " + debug_string(e.text));
    case K::ProposerNotFound: return hr("ProposerNotFound");
    case K::DecisionNotFound: return hr("DecisionNotFound");
    case K::DriverProposalNotFound: return hr("DriverProposalNotFound");
    case K::FullProposalNotFound: return hr("FullProposalNotFound");
    case K::DriverProcess: return ct::debug_tuple("DriverProcess", debug_string(*e.driver));
    case K::ValidatorSetNotFound: return ct::debug_tuple("ValidatorSetNotFound", debug_string(e.height));
    case K::InvalidCommitCertificate:
        return ct::debug_tuple("InvalidCommitCertificate",
                               debug_string(*e.certificate) + ", " + debug_string(*e.certificate_error));
    case K::MissingPolkaCertificate:
        return ct::debug_tuple("MissingPolkaCertificate", debug_string(e.height) + ", " + debug_string(e.round) + ", " +
                                                              debug_string(e.value_id) + ", " + debug_string(e.text));
    case K::WalCorrupted: return ct::debug_tuple("WalCorrupted", debug_string(*e.io));
    }
    // As in message, reached only by a value outside the enum.
    return {};
}

}  // namespace qor_rarodadezuva_core_consensus
