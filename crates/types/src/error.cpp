/*
 * Builds the text for a TypeError from its kind: most kinds prefix the stored text, the chain id
 * kind prints two numbers, and a failed recovery has a fixed sentence.
 */
#include "tessaril/types/error.hpp"

namespace tessaril_types {

std::string TypeError::message() const {
    switch (kind) {
        case Kind::RlpDecode: return "rlp decode error: " + text;
        case Kind::BadSignature: return "invalid signature: " + text;
        case Kind::RecoverFailed: return "failed to recover signer from signature";
        case Kind::WrongChainId:
            return "invalid chain id: expected " + std::to_string(expected) + ", got " + std::to_string(got);
        case Kind::HexDecode: return "hex decode error: " + text;
        case Kind::BadTransaction: return "invalid transaction: " + text;
    }
    // Reached only if kind holds a value outside the cases above.
    return "type error";
}

}  // namespace tessaril_types
