#pragma once
// Decoding the raw transaction bytes a wallet submits into a Transaction:
// the legacy RLP list, or the EIP-1559 envelope (type byte 0x02 and a list).
// It only parses: the signer, the chain id, the nonce, the fees and the
// signature values are the pool's to check.
//
// The fields are read one after another over the rest of the input: the
// list header's length bounds nothing beyond having to fit the input, and
// whatever follows the last field is ignored. A legacy v of 27 or 28 makes
// the transaction an EIP-155 one of RUNTIME_CHAIN_ID (its re-encoding writes
// that chain's v); an EIP-1559 y parity of 1 ... 255 reads as odd. An
// EIP-1559 envelope with a non-empty access list is refused: its signer
// signed over the list, and a transaction carries none, so dropping it would
// name a sender who never signed and a hash nobody sent.
//
// Every function is pure apart from one relaxed read of RUNTIME_CHAIN_ID,
// allocates no more than the input's data field, and may run on any thread.

#include <cstddef>
#include <optional>

#include "tessaril/bytes.hpp"
#include "tessaril/result.hpp"
#include "tessaril/rlp.hpp"
#include "tessaril/types/error.hpp"
#include "tessaril/types/transaction.hpp"
#include "tessaril/types/value.hpp"

namespace tessaril_types::raw_decode {

/// The whole operation. Errors (display texts):
///   "rlp decode error: empty input"
///   "invalid transaction: unsupported tx type byte 0x{:02x}"  first byte neither 0x02 nor >= 0xc0
///   "rlp decode error: expected list"              the envelope is a string
///   "rlp decode error: access list must be a list"
///   "invalid transaction: access lists are not supported"
///   "invalid signature: invalid v"                 legacy v other than 27, 28 or >= 35
///   "rlp decode error: {reason}"                   any RLP rule: "overflow", "leading zero",
///       "input too short", "non-canonical single byte", "non-canonical size",
///       "unexpected length", "unexpected list"
[[nodiscard]] tessaril::Result<Transaction, TypeError> decode_raw_transaction(tessaril::ByteView raw);

/// Reads one list header off `cursor`, leaving it on the payload's first
/// byte, and returns the payload length. A string: "expected list".
[[nodiscard]] tessaril::Result<std::size_t, TypeError> take_header(tessaril::ByteView& cursor);

/// Reads the access list's header and moves past its payload. A string:
/// "access list must be a list"; a list with entries: BadTransaction
/// "access lists are not supported".
[[nodiscard]] tessaril::Result<void, TypeError> skip_access_list(tessaril::ByteView& cursor);

/// The recipient: the empty string is absent (a creation), a 20-byte string
/// the address; any other length, a lone byte included, "unexpected length".
[[nodiscard]] tessaril::Result<std::optional<AccountAddress>, TypeError> decode_to(tessaril::ByteView& cursor);

/// An RLP reader's error as TypeError::RlpDecode with the error's text.
[[nodiscard]] TypeError rlp(const tessaril::rlp::RlpError& error);

}  // namespace tessaril_types::raw_decode
