#pragma once
// PoolError: why the pool refused a transaction. Its display text is what
// wallets read in RPC answers and what the gossip loop logs, so the texts are
// fixed byte for byte.

#include <cstdint>
#include <string>
#include <utility>

namespace tessaril_mempool {

struct PoolError {
    /// In this order; the order is part of the type.
    enum class Kind : std::uint8_t {
        InvalidSignature,        ///< "invalid signature / cannot recover signer"
        WrongChainId,            ///< "wrong chain id"
        NonceTooLow,             ///< "nonce too low: account is at {account_nonce}, tx has {tx_nonce}"
        InsufficientBalance,     ///< "insufficient balance for value + max gas cost"
        IntrinsicGasTooLow,      ///< "gas limit {gas_limit} below intrinsic gas {intrinsic_gas}"
        ExceedsBlockGasLimit,    ///< "gas limit exceeds block gas limit"
        AlreadyKnown,            ///< "transaction already known"
        ReplacementUnderpriced,  ///< "replacement transaction underpriced (needs a 10% fee bump)"
        PoolFull,                ///< "transaction pool is full"
        SenderLimit,             ///< "sender already has 64 pooled transactions"
        StorageFailure,          ///< "storage error: {text}"
        FeeTooLow,               ///< "max fee per gas below the minimum of 1 gwei"
        TooLarge,                ///< "transaction too large (calldata above 122880 bytes)"
        NonceTooFarAhead,        ///< "nonce too far ahead: account is at {account_nonce}, tx has {tx_nonce}"
    };
    Kind kind = Kind::InvalidSignature;
    std::uint64_t account_nonce = 0;  ///< NonceTooLow, NonceTooFarAhead
    std::uint64_t tx_nonce = 0;       ///< NonceTooLow, NonceTooFarAhead
    std::uint64_t gas_limit = 0;      ///< IntrinsicGasTooLow
    std::uint64_t intrinsic_gas = 0;  ///< IntrinsicGasTooLow
    std::string text;                 ///< StorageFailure: the storage layer's own message

    PoolError() = default;
    PoolError(Kind k) : kind(k) {}  // NOLINT: implicit, so a bare kind is returned as the error

    [[nodiscard]] static PoolError nonce_too_low(std::uint64_t account, std::uint64_t tx) {
        PoolError e(Kind::NonceTooLow);
        e.account_nonce = account;
        e.tx_nonce = tx;
        return e;
    }
    [[nodiscard]] static PoolError nonce_too_far_ahead(std::uint64_t account, std::uint64_t tx) {
        PoolError e(Kind::NonceTooFarAhead);
        e.account_nonce = account;
        e.tx_nonce = tx;
        return e;
    }
    [[nodiscard]] static PoolError intrinsic_gas_too_low(std::uint64_t gas_limit, std::uint64_t intrinsic) {
        PoolError e(Kind::IntrinsicGasTooLow);
        e.gas_limit = gas_limit;
        e.intrinsic_gas = intrinsic;
        return e;
    }
    [[nodiscard]] static PoolError storage_failure(std::string text) {
        PoolError e(Kind::StorageFailure);
        e.text = std::move(text);
        return e;
    }

    /// The display text: the variant's text with its payload filled in.
    [[nodiscard]] std::string message() const;
    friend bool operator==(const PoolError&, const PoolError&) = default;
};

}  // namespace tessaril_mempool
