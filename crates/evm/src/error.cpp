/*
 * Puts a fixed prefix for the error's kind in front of its detail, so callers get one readable
 * line of text.
 */
#include "tessaril/evm/error.hpp"

namespace tessaril_evm {

std::string EvmError::message() const {
    switch (kind) {
    case Kind::SignerRecovery: return "signer recovery failed: " + detail;
    case Kind::Execution: return "execution error: " + detail;
    case Kind::Storage: return "storage error: " + detail;
    case Kind::InvalidTransaction: return "invalid transaction: " + detail;
    }
    return detail;
}

}  // namespace tessaril_evm
