#pragma once
// TypeError: the failure of the chain data model's own operations (raw
// transaction decoding, signature recovery, sealing and seal checks). Its
// display texts reach wallets through RPC answers, so they are fixed.

#include <cstdint>
#include <string>

namespace tessaril_types {

struct TypeError {
    /// In this order; the order is part of the type.
    enum class Kind : std::uint8_t {
        RlpDecode,       ///< "rlp decode error: {text}"
        BadSignature,    ///< "invalid signature: {text}"
        RecoverFailed,   ///< "failed to recover signer from signature"
        WrongChainId,    ///< "invalid chain id: expected {expected}, got {got}"
        HexDecode,       ///< "hex decode error: {text}"
        BadTransaction,  ///< "invalid transaction: {text}"
    };
    Kind kind = Kind::RlpDecode;
    std::string text;            ///< RlpDecode, BadSignature, HexDecode, BadTransaction
    std::uint64_t expected = 0;  ///< WrongChainId
    std::uint64_t got = 0;       ///< WrongChainId

    static TypeError rlp_decode(std::string text) { return {Kind::RlpDecode, std::move(text), 0, 0}; }
    static TypeError bad_signature(std::string text) { return {Kind::BadSignature, std::move(text), 0, 0}; }
    static TypeError recover_failed() { return {Kind::RecoverFailed, {}, 0, 0}; }
    static TypeError wrong_chain_id(std::uint64_t expected, std::uint64_t got) {
        return {Kind::WrongChainId, {}, expected, got};
    }
    static TypeError hex_decode(std::string text) { return {Kind::HexDecode, std::move(text), 0, 0}; }
    static TypeError bad_transaction(std::string text) { return {Kind::BadTransaction, std::move(text), 0, 0}; }

    /// The display text: the variant's text with its payload filled in.
    [[nodiscard]] std::string message() const;
    friend bool operator==(const TypeError&, const TypeError&) = default;
};

}  // namespace tessaril_types
