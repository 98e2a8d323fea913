#pragma once
// ConsensusError: the one error of the chain's fallible operations (all but
// transaction submission, which reports the pool's own error). Operators and
// the BFT application see its display texts, so they are fixed.

#include <cstdint>
#include <string>
#include <string_view>

#include "tessaril/error.hpp"

namespace tessaril_consensus {

struct ConsensusError {
    /// In this order; the order is part of the type.
    enum class Kind : std::uint8_t {
        Storage,            ///< "storage error: {text}"
        Evm,                ///< "evm error: {text}"
        UnknownParent,      ///< "unknown parent: {text}"
        ParentMismatch,     ///< "parent hash mismatch: header says {header}, chain head is {other}"
        BadNumber,          ///< "non-sequential block number: expected {a}, got {b}"
        StateRootMismatch,  ///< "state root mismatch: header {header}, computed {other}"
        InvalidProposer,    ///< "invalid proposer: {text}"
        InvalidSeal,        ///< "invalid seal: {text}"
        GasLimitExceeded,   ///< "gas used {a} exceeds block gas limit {b}"
        GasUsedMismatch,    ///< "gas used mismatch: header {a}, computed {b}"
        InvalidHeader,      ///< "invalid header {field}: header {header}, expected {other}"
        GenesisExists,      ///< "genesis already initialized"
        NotInitialized,     ///< "chain not initialized (no genesis)"
    };

    Kind kind = Kind::Storage;
    std::string text;         ///< the one text payload of Storage, Evm, UnknownParent, InvalidProposer, InvalidSeal
    std::string_view field;   ///< InvalidHeader: a static field name
    std::string header;       ///< ParentMismatch, StateRootMismatch, InvalidHeader
    std::string other;        ///< ParentMismatch: head; StateRootMismatch: computed; InvalidHeader: expected
    std::uint64_t a = 0;      ///< BadNumber expected, GasLimitExceeded used, GasUsedMismatch header
    std::uint64_t b = 0;      ///< BadNumber got, GasLimitExceeded limit, GasUsedMismatch computed

    [[nodiscard]] static ConsensusError storage(std::string text) { return with_text(Kind::Storage, std::move(text)); }
    [[nodiscard]] static ConsensusError evm(std::string text) { return with_text(Kind::Evm, std::move(text)); }
    [[nodiscard]] static ConsensusError unknown_parent(std::string text) {
        return with_text(Kind::UnknownParent, std::move(text));
    }
    [[nodiscard]] static ConsensusError invalid_proposer(std::string text) {
        return with_text(Kind::InvalidProposer, std::move(text));
    }
    [[nodiscard]] static ConsensusError invalid_seal(std::string text) {
        return with_text(Kind::InvalidSeal, std::move(text));
    }
    [[nodiscard]] static ConsensusError parent_mismatch(std::string header, std::string head);
    [[nodiscard]] static ConsensusError bad_number(std::uint64_t expected, std::uint64_t got);
    [[nodiscard]] static ConsensusError state_root_mismatch(std::string header, std::string computed);
    [[nodiscard]] static ConsensusError gas_limit_exceeded(std::uint64_t used, std::uint64_t limit);
    [[nodiscard]] static ConsensusError gas_used_mismatch(std::uint64_t header, std::uint64_t computed);
    [[nodiscard]] static ConsensusError invalid_header(std::string_view field, std::string header,
                                                       std::string expected);
    [[nodiscard]] static ConsensusError genesis_exists() { return with_text(Kind::GenesisExists, {}); }
    [[nodiscard]] static ConsensusError not_initialized() { return with_text(Kind::NotInitialized, {}); }

    /// The display text (see Kind).
    [[nodiscard]] std::string message() const;
    /// The variant with its payload, for logs: `BadNumber { expected: 5, got: 7 }`,
    /// `InvalidHeader { field: "gas_limit", header: "1", expected: "30000000" }`,
    /// `Storage("…")`, `GenesisExists`.
    [[nodiscard]] std::string debug() const;
    /// The node's generic error: `text` outermost, this error's message as its cause.
    [[nodiscard]] tessaril::Error context(std::string text) const;

    friend bool operator==(const ConsensusError&, const ConsensusError&) = default;

private:
    [[nodiscard]] static ConsensusError with_text(Kind kind, std::string text) {
        ConsensusError e;
        e.kind = kind;
        e.text = std::move(text);
        return e;
    }
};

}  // namespace tessaril_consensus
