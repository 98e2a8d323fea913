#pragma once
// Blocks and their headers.
//
// A header's Keccak-256 hash over its RLP encoding is the block's identity
// everywhere (parent links, the block store key, the consensus value id, RPC
// answers). The transactions, the seal and the BFT data stay outside that
// hash: the transactions are bound through `transactions_root`, the BFT data
// through `ommers_hash` (BftData::commitment), and the seal signs the hash.
//
// JSON. A block is written compact, keys in field order: "header",
// "transactions", "seal" (null when unsealed, never left out) and "bft"
// (left out entirely when absent, never null). Readers take an object with
// keys in any order (unknown keys skipped, repeated ones refused) or a
// positional array; each reads exactly one value at the reader's position
// and leaves the reader just after it, so a caller can look at what follows.
//
// Everything here is a plain value; every function is pure and may run on
// any thread. Block::sign alone modifies its block.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tessaril/bytes.hpp"
#include "tessaril/result.hpp"
#include "tessaril/secp256k1.hpp"
#include "tessaril/types/bft.hpp"
#include "tessaril/types/error.hpp"
#include "tessaril/types/transaction.hpp"
#include "tessaril/types/value.hpp"

namespace tessaril_types::block {

using transaction::Signature;
using transaction::Transaction;

/// The sixteen header fields of the Ethereum London layout, in their RLP, JSON
/// and declaration order. The chain state machine gives them their meaning:
/// `ommers_hash` carries the BFT data commitment (zero without BFT data),
/// `mix_hash` the staking root and `nonce` the round.
struct Header {
    Bytes32 parent_hash{};
    Bytes32 ommers_hash{};
    AccountAddress beneficiary{};
    Bytes32 state_root{};
    Bytes32 transactions_root{};
    Bytes32 receipts_root{};
    LogsBloom logs_bloom{};
    Uint256 difficulty{};
    std::uint64_t number = 0;
    std::uint64_t gas_limit = 0;
    std::uint64_t gas_used = 0;
    std::uint64_t timestamp = 0;
    ByteString extra_data{};
    Bytes32 mix_hash{};
    std::uint64_t nonce = 0;
    unsigned __int128 base_fee_per_gas = 0;

    /// Appends the header's RLP list behind whatever `out` holds: sixteen items
    /// in field order, the integers minimal, `nonce` always as 0x88 and eight
    /// big-endian bytes, `base_fee_per_gas` always present (zero is 0x80).
    void encode_for_hash(tessaril::Bytes& out) const;
    /// Keccak-256 of encode_for_hash. Rebuilt on every call; nothing is cached.
    [[nodiscard]] Bytes32 hash() const;

    friend bool operator==(const Header&, const Header&) = default;
};

/// A secp256k1 key that seals blocks: the secret scalar and its public key,
/// which always belong together (the only way to build one is from_secret).
class SigningKey {
public:
    /// Refuses a secret of zero or not below the group order with
    /// TypeError::BadSignature ("invalid secret key").
    [[nodiscard]] static tessaril::Result<SigningKey, TypeError> from_secret(
        std::span<const std::uint8_t, 32> secret);

    [[nodiscard]] const std::array<std::uint8_t, 32>& secret() const noexcept { return m_secret; }
    /// x || y, 32 big-endian bytes each, without the 0x04 tag.
    [[nodiscard]] const tessaril::secp256k1::PublicKey& public_key() const noexcept { return m_public_key; }

private:
    SigningKey() = default;
    std::array<std::uint8_t, 32> m_secret{};
    tessaril::secp256k1::PublicKey m_public_key{};
};

/// The account address of a signing key: the last 20 bytes of the Keccak-256
/// of its 64-byte public key. Block::seal_signer of a block sealed with the
/// key gives this address.
[[nodiscard]] AccountAddress address_of(const SigningKey& key) noexcept;

/// The unit of the chain. Owns all its parts and caches nothing.
struct Block {
    Header header{};
    std::vector<Transaction> transactions{};  ///< in execution order
    std::optional<Signature> seal{};          ///< legacy proof-of-stake blocks only
    std::optional<BftData> bft{};             ///< BFT-mode blocks only

    /// Seals the block: signs its header hash with RFC 6979 nonces (the hash
    /// fed unreduced), low s, and stores the result as `seal`, replacing an
    /// earlier one. Deterministic. When no signature can be made the result is
    /// TypeError::BadSignature ("signature error") and the block is unchanged.
    [[nodiscard]] tessaril::Result<void, TypeError> sign(const SigningKey& key);
    /// The address that sealed the block. Unsealed: TypeError::BadSignature
    /// ("block is not sealed"); otherwise recover_address's error unchanged.
    [[nodiscard]] tessaril::Result<AccountAddress, TypeError> seal_signer() const;

    friend bool operator==(const Block&, const Block&) = default;
};

/// Expected texts of the record readers.
inline constexpr std::string_view HEADER_EXPECTED = "struct Header";
inline constexpr std::string_view BLOCK_EXPECTED = "struct Block";

/// Header: an object with all sixteen keys (any order, each once; there are
/// no defaults) or an array of exactly sixteen values in field order ("struct
/// Header with 16 elements").
[[nodiscard]] json::Status read_value(json::Reader& r, Header& out);
/// Block: an object whose "header" and "transactions" are required while a
/// missing or null "seal" or "bft" is absent, or an array of two to four
/// values in field order ("struct Block with 4 elements"). On failure `out`
/// is left as it was.
[[nodiscard]] json::Status read_value(json::Reader& r, Block& out);

void write_value(json::Writer& w, const Header& v);
void write_value(json::Writer& w, const Block& v);

}  // namespace tessaril_types::block
