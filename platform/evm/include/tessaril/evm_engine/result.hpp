#pragma once
// What one execution yields: the outcome, the state changes, or a refusal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tessaril/evm_engine/types.hpp"

namespace tessaril::evm {

/// Why a transaction's execution stopped exceptionally. `name()` gives the
/// text shown to clients, e.g. "OutOfGas(Basic)".
enum class HaltReason : std::uint8_t {
    OutOfGasBasic,
    OutOfGasMemoryLimit,
    OutOfGasMemory,
    OutOfGasPrecompile,
    OutOfGasInvalidOperand,
    OpcodeNotFound,
    InvalidFEOpcode,
    InvalidJump,
    NotActivated,
    StackUnderflow,
    StackOverflow,
    OutOfOffset,
    CreateCollision,
    PrecompileError,
    NonceOverflow,
    CreateContractSizeLimit,
    CreateContractStartingWithEF,
    CreateInitCodeSizeLimit,
    OverflowPayment,
    StateChangeDuringStaticCall,
    CallNotAllowedInsideStatic,
    OutOfFunds,
    CallTooDeep,
};
[[nodiscard]] std::string_view name(HaltReason reason) noexcept;

/// The transaction ran to its end.
struct Success {
    std::uint64_t gas_used = 0;      ///< net of the refund
    std::uint64_t gas_refunded = 0;  ///< the refund granted (capped at a fifth of the gas spent)
    std::vector<Log> logs;
    Bytes output;
    std::optional<Address> created_address;  ///< set for a contract creation
    friend bool operator==(const Success&, const Success&) = default;
};
/// The outermost frame executed REVERT; its state changes are undone.
struct Revert {
    std::uint64_t gas_used = 0;
    Bytes output;
    friend bool operator==(const Revert&, const Revert&) = default;
};
/// The outermost frame stopped exceptionally; all its gas is consumed.
struct Halt {
    HaltReason reason = HaltReason::OutOfGasBasic;
    std::uint64_t gas_used = 0;
    friend bool operator==(const Halt&, const Halt&) = default;
};
using ExecutionResult = std::variant<Success, Revert, Halt>;

/// A slot the transaction read or wrote: its value at the start of the
/// transaction and its value now.
struct SlotChange {
    Uint256 slot;
    Uint256 original;
    Uint256 present;
    friend bool operator==(const SlotChange&, const SlotChange&) = default;
};

/// One account the transaction loaded. Only `touched` accounts carry changes
/// to apply; `self_destructed` marks an account created and destroyed in this
/// transaction, which is to be removed with its storage. `info.code` holds
/// the code as deployed whenever the execution loaded or created it.
struct AccountChange {
    Address address{};
    AccountInfo info;
    std::vector<SlotChange> slots;
    bool touched = false;
    bool self_destructed = false;
    bool created = false;  ///< created in this transaction
    friend bool operator==(const AccountChange&, const AccountChange&) = default;
};
using ChangeSet = std::vector<AccountChange>;

/// A transaction the interpreter refuses to execute. A refusal changes no state.
struct InvalidTransaction {
    enum class Kind : std::uint8_t {
        NonceTooHigh,
        NonceTooLow,
        NonceOverflow,
        InvalidChainId,
        CallerGasLimitMoreThanBlock,
        CallGasCostMoreThanGasLimit,
        GasPriceLessThanBasefee,
        PriorityFeeGreaterThanMaxFee,
        GasLimitPriceOverflow,
        LackOfFundForMaxFee,
        RejectCallerWithCode,
        CreateInitCodeSizeLimit,
        EmptyBlobs,
        TooManyBlobs,
        BlobVersionNotSupported,
        BlobCreateTransaction,
        BlobGasPriceGreaterThanMax,
    };
    Kind kind = Kind::NonceTooHigh;
    std::string detail;  ///< the figures involved, e.g. "tx 3, state 2"

    /// A stable text: the kind's sentence, then ": " and the detail when present.
    [[nodiscard]] std::string message() const;
    friend bool operator==(const InvalidTransaction&, const InvalidTransaction&) = default;
};

/// Why the interpreter produced no result for a transaction. (The block
/// executor above it has its own error, tessaril_evm::EvmError.)
struct InterpreterError {
    enum class Kind : std::uint8_t {
        Transaction,  ///< the transaction was refused (`transaction` says why)
        Database,     ///< the state reader failed (`detail` is its text)
    };
    Kind kind = Kind::Transaction;
    InvalidTransaction transaction;
    std::string detail;

    /// "invalid transaction: …" or "database error: …".
    [[nodiscard]] std::string message() const;
    friend bool operator==(const InterpreterError&, const InterpreterError&) = default;
};

/// A completed execution: the outcome and every loaded account.
struct ExecutionOutput {
    ExecutionResult result;
    ChangeSet changes;
};

}  // namespace tessaril::evm
