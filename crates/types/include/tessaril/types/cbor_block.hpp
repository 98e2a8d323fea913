#pragma once
// The CBOR form of a block and everything inside it, as catch-up sync
// answers carry blocks. Namespace tessaril_types: the form spans the block
// and transaction modules, so its functions are overloads here, one pair per
// record.
//
// The form keeps the shape of the JSON form: every record is a map keyed by
// its field names as text, in declaration order; an absent seal or recipient
// is null; absent BFT data is left out (the block map then has 3 pairs, else
// 4). Values are binary: hashes, addresses, the bloom and byte strings are
// byte strings; a Uint256 is always a 32-byte big-endian byte string (never
// an integer or a bignum); u64 and u32 are integers; a u128 is an integer
// below 2^64 and from there on tag 2 with its minimal big-endian bytes. Heads
// take the shortest form and lengths are definite.
//
//   Block     := {header, transactions: [Transaction...], seal: Signature|null, bft?: BftData}
//   Header    := 16 pairs, the header's fields in order
//   Transaction := {kind, chain_id, nonce, gas_limit, to: addr|null, value, input, signature}
//   TxKind    := 0xa1 {"Legacy": {gas_price}} | 0xa1 {"Eip1559": {max_fee_per_gas, max_priority_fee_per_gas}}
//   Signature := {r, s, y_parity}  always 83 bytes
//   BftData   := {last_commit, last_commit_signers: [key...], evidence: [DoubleSignEvidence...]}
//   DoubleSignEvidence := {pubkey, height, round, vote_a, sig_a, vote_b, sig_b}
//
// Reading is more lenient than writing, and strict where it matters: keys in
// any order, heads of any width, indefinite-length maps, arrays and strings
// (except the kind's own map, which must be exactly 0xa1), unknown keys
// skipped whole; a repeated key fails ("duplicate field `{}`", a null
// optional counting as given), then the first missing required field in
// declaration order ("missing field `{}`"). Null and undefined both mean
// absent. Fixed-size bytes of another length fail with "could not convert
// slice to array", a Uint256 of another length with "invalid length {},
// expected 256 bits of binary data in big endian order"; `round` refuses an
// eight-byte head; `y_parity` takes only 0xf4 and 0xf5; a tagged u128 takes a
// definite byte string of at most 16 bytes (leading zeros allowed, empty is
// zero); the variant name must be exactly "Legacy" or "Eip1559" ("unknown
// variant `{}`, expected `Legacy` or `Eip1559`").
//
// Every reader reads one value at the reader's position, leaves the reader
// just after it, and draws on the reader's nesting budget (set once per
// message): each map, array, variant and present seal, BFT data or address
// holds one level while it is read. A failed read leaves `out` unchanged;
// the message is then to be abandoned. A list's declared count reserves at
// most cbor::RESERVE_CAP_BYTES worth of records.
//
// Writers append to the writer's one buffer; a buffer that cannot grow throws
// std::bad_alloc with the buffer partly written. All functions are pure and
// may run on any thread.

#include "tessaril/bytes.hpp"
#include "tessaril/cbor.hpp"
#include "tessaril/result.hpp"
#include "tessaril/types/bft.hpp"
#include "tessaril/types/block.hpp"
#include "tessaril/types/transaction.hpp"

namespace tessaril_types {

namespace cbor = tessaril::cbor;
using CborResult = tessaril::Result<void, cbor::CborError>;

void serialize(cbor::Writer& w, const block::Block& v);
void serialize(cbor::Writer& w, const block::Header& v);
void serialize(cbor::Writer& w, const Transaction& v);
void serialize(cbor::Writer& w, const TxKind& v);
void serialize(cbor::Writer& w, const Signature& v);
void serialize(cbor::Writer& w, const block::BftData& v);
void serialize(cbor::Writer& w, const block::DoubleSignEvidence& v);

[[nodiscard]] CborResult deserialize(cbor::Reader& r, block::Block& out);
[[nodiscard]] CborResult deserialize(cbor::Reader& r, block::Header& out);
[[nodiscard]] CborResult deserialize(cbor::Reader& r, Transaction& out);
[[nodiscard]] CborResult deserialize(cbor::Reader& r, TxKind& out);
[[nodiscard]] CborResult deserialize(cbor::Reader& r, Signature& out);
[[nodiscard]] CborResult deserialize(cbor::Reader& r, block::BftData& out);
[[nodiscard]] CborResult deserialize(cbor::Reader& r, block::DoubleSignEvidence& out);

/// The CBOR form of one value in a fresh buffer.
template <class T>
[[nodiscard]] tessaril::Bytes to_cbor(const T& value) {
    tessaril::Bytes out;
    cbor::Writer w(out);
    serialize(w, value);
    return out;
}

/// Reads `bytes` as exactly one value of type T (nothing may follow), with
/// the default nesting budget of a message.
template <class T>
[[nodiscard]] tessaril::Result<T, cbor::CborError> from_cbor(tessaril::ByteView bytes) {
    cbor::Reader r(bytes);
    T value{};
    if (auto s = deserialize(r, value); !s) return std::move(s).error();
    if (auto s = r.expect_end(); !s) return std::move(s).error();
    return value;
}

}  // namespace tessaril_types
