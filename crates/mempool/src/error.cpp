/*
 * Renders a refusal as its display text, from fixed strings or from a format filled with the
 * error's payload or a pool limit.
 */
#include "tessaril/mempool/error.hpp"

#include <fmt/format.h>

#include "tessaril/mempool/mempool.hpp"

namespace tessaril_mempool {

std::string PoolError::message() const {
    switch (kind) {
    case Kind::InvalidSignature: return "invalid signature / cannot recover signer";
    case Kind::WrongChainId: return "wrong chain id";
    case Kind::NonceTooLow: return fmt::format("nonce too low: account is at {}, tx has {}", account_nonce, tx_nonce);
    case Kind::InsufficientBalance: return "insufficient balance for value + max gas cost";
    case Kind::IntrinsicGasTooLow: return fmt::format("gas limit {} below intrinsic gas {}", gas_limit, intrinsic_gas);
    case Kind::ExceedsBlockGasLimit: return "gas limit exceeds block gas limit";
    case Kind::AlreadyKnown: return "transaction already known";
    // The percentage comes from the pool's constant, so 10 prints "needs a 10% fee bump" and
    // changing the constant changes the text.
    case Kind::ReplacementUnderpriced:
        return fmt::format("replacement transaction underpriced (needs a {}% fee bump)", FEE_BUMP_PERCENT);
    case Kind::PoolFull: return "transaction pool is full";
    case Kind::SenderLimit: return fmt::format("sender already has {} pooled transactions", MAX_PER_SENDER);
    case Kind::StorageFailure: return fmt::format("storage error: {}", text);
    // The minimum is spelled out here, so a change to MIN_FEE_PER_GAS needs this text changed too.
    case Kind::FeeTooLow: return "max fee per gas below the minimum of 1 gwei";
    case Kind::TooLarge: return fmt::format("transaction too large (calldata above {} bytes)", MAX_TX_INPUT_BYTES);
    case Kind::NonceTooFarAhead:
        return fmt::format("nonce too far ahead: account is at {}, tx has {}", account_nonce, tx_nonce);
    }
    // Reached only when kind holds a value outside the enumerators.
    return "unknown pool error";
}

}  // namespace tessaril_mempool
