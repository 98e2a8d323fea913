#pragma once
// What a BFT-mode block carries for the next height: the parent's commit
// certificate, the consensus keys that signed it, and double-sign evidence.
//
// The header commits to this record through `ommers_hash`, the Keccak-256 of
// its compact JSON text, so that text is consensus data: it is always written
// anew by write_value here, never taken from what a peer sent, and every
// node must produce it byte for byte:
//
//   {"last_commit":B,"last_commit_signers":[K,...],"evidence":[E,...]}
//   E := {"pubkey":K,"height":N,"round":N,"vote_a":B,"sig_a":B,"vote_b":B,"sig_b":B}
//
// B is "0x" and two lower-case hex digits per byte, K "0x" and 64 lower-case
// hex digits, N a bare decimal number; every key is always written.
//
// The records judge nothing about their contents (sorted signers, decodable
// votes, 64-byte signatures): the BFT application does. Plain values; every
// function is pure and thread-safe.

#include <cstdint>
#include <string_view>
#include <vector>

#include "tessaril/types/value.hpp"

namespace tessaril_types::block {

/// Two conflicting signed votes of one validator at one height and round.
struct DoubleSignEvidence {
    Bytes32 pubkey{};     ///< the offender's Ed25519 consensus key
    std::uint64_t height = 0;
    std::uint32_t round = 0;
    ByteString vote_a{};  ///< signing bytes of the first vote
    ByteString sig_a{};   ///< signature over vote_a, any length here
    ByteString vote_b{};
    ByteString sig_b{};
    friend bool operator==(const DoubleSignEvidence&, const DoubleSignEvidence&) = default;
};

/// A BFT-mode block's data. The default value (empty certificate, no signers,
/// no evidence) is what the block of height 1 carries, and what the reader
/// gives for missing fields; it differs from an absent BftData, whose
/// commitment is 32 zero bytes.
struct BftData {
    ByteString last_commit{};                ///< the parent's encoded commit certificate
    std::vector<Bytes32> last_commit_signers{};  ///< their consensus keys, ascending
    std::vector<DoubleSignEvidence> evidence{};

    /// Keccak-256 of the compact JSON text. Cannot fail.
    [[nodiscard]] Bytes32 commitment() const;

    friend bool operator==(const BftData&, const BftData&) = default;
};

inline constexpr std::string_view BFT_DATA_EXPECTED = "struct BftData";
inline constexpr std::string_view DOUBLE_SIGN_EVIDENCE_EXPECTED = "struct DoubleSignEvidence";

/// BftData: an object whose missing keys take their empty values (so {}
/// reads as the empty record), or an array of at most three values in field
/// order (so [] does too; a fourth is "trailing characters"). "evidence" that
/// is not an array fails with the expected text "a sequence".
[[nodiscard]] json::Status read_value(json::Reader& r, BftData& out);
/// DoubleSignEvidence: all seven fields required; an array of exactly seven
/// values ("struct DoubleSignEvidence with 7 elements"). `round` is a u32.
[[nodiscard]] json::Status read_value(json::Reader& r, DoubleSignEvidence& out);

/// The consensus text described above.
void write_value(json::Writer& w, const BftData& v);
void write_value(json::Writer& w, const DoubleSignEvidence& v);

}  // namespace tessaril_types::block
