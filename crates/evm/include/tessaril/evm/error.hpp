#pragma once
// EvmError: the executor's one error. Callers turn it into its display text
// (block building and validation carry it into the chain's error, the RPC
// server into a JSON-RPC error), so the texts are fixed.

#include <cstdint>
#include <string>

namespace tessaril_evm {

struct EvmError {
    /// In this order; the order is part of the type.
    enum class Kind : std::uint8_t {
        SignerRecovery,      ///< "signer recovery failed: {}"
        Execution,           ///< "execution error: {}"; the interpreter refused a simulated call
        Storage,             ///< "storage error: {}"; a state read or write failed (never an absent record)
        InvalidTransaction,  ///< "invalid transaction: {}"; strict mode, "tx {hash}: {reason}"
    };
    Kind kind = Kind::Execution;
    std::string detail;

    [[nodiscard]] static EvmError signer_recovery(std::string text) { return {Kind::SignerRecovery, std::move(text)}; }
    [[nodiscard]] static EvmError execution(std::string text) { return {Kind::Execution, std::move(text)}; }
    [[nodiscard]] static EvmError storage(std::string text) { return {Kind::Storage, std::move(text)}; }
    [[nodiscard]] static EvmError invalid_transaction(std::string text) {
        return {Kind::InvalidTransaction, std::move(text)};
    }

    /// The variant's text with `detail` in place of {}.
    [[nodiscard]] std::string message() const;
    friend bool operator==(const EvmError&, const EvmError&) = default;
};

}  // namespace tessaril_evm
