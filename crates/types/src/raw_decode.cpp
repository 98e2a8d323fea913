/*
 * Decodes one raw signed transaction into a Transaction. The first byte picks the form: a type
 * byte 0x02 leads to the EIP-1559 decoder, a list prefix to the legacy one. One cursor is passed
 * by reference through all the readers and moves past each item, so the order of the reads is the
 * wire order of the fields and must not change. The first failure ends the decode and comes back
 * as a TypeError.
 */
#include "tessaril/types/raw_decode.hpp"

#include <cstdio>
#include <cstring>
#include <utility>

#include "tessaril/types/constants.hpp"

namespace tessaril_types::raw_decode {

namespace {

using tessaril::ByteView;
using tessaril::Result;
namespace rlp_reader = tessaril::rlp;

/// A typed reader's result with its RLP error carried as TypeError.
template <class T>
Result<T, TypeError> lift(Result<T, rlp_reader::RlpError> r) {
    if (!r) return rlp(r.error());
    return std::move(r).value();
}

// The limit of 32 bytes is the width of a Uint256.
Result<Uint256, TypeError> read_uint256(ByteView& cursor) {
    const ByteView be = TESSARIL_TRY(lift(rlp_reader::read_uint_be(cursor, 32)));
    return Uint256::from_be_bytes(be);
}

Result<ByteString, TypeError> read_data(ByteView& cursor) {
    const ByteView data = TESSARIL_TRY(lift(rlp_reader::read_bytes(cursor)));
    return ByteString(data);
}

struct Rs {
    Uint256 r;
    Uint256 s;
};

Result<Rs, TypeError> read_rs(ByteView& cursor) {
    const Uint256 r = TESSARIL_TRY(read_uint256(cursor));
    const Uint256 s = TESSARIL_TRY(read_uint256(cursor));
    return Rs{r, s};
}

// Unlike the EIP-1559 form, the list has no chain id item; it has to be worked out from v.
Result<Transaction, TypeError> decode_legacy(ByteView& cursor) {
    Transaction tx;
    tx.nonce = TESSARIL_TRY(lift(rlp_reader::read_u64(cursor)));
    const transaction::u128 gas_price = TESSARIL_TRY(lift(rlp_reader::read_u128(cursor)));
    tx.kind = TxKind::Legacy{gas_price};
    tx.gas_limit = TESSARIL_TRY(lift(rlp_reader::read_u64(cursor)));
    tx.to = TESSARIL_TRY(decode_to(cursor));
    tx.value = TESSARIL_TRY(read_uint256(cursor));
    tx.input = TESSARIL_TRY(read_data(cursor));
    const std::uint64_t v = TESSARIL_TRY(lift(rlp_reader::read_u64(cursor)));
    const Rs rs = TESSARIL_TRY(read_rs(cursor));
    // Inverts v = 2 * chain_id + 35 + parity. For v = 38 this gives chain id 3 / 2 = 1 and
    // remainder 1, so odd; v = 37 gives chain id 1 and even.
    if (v >= 35) {
        tx.chain_id = (v - 35) / 2;
        tx.signature.y_parity = (v - 35) % 2 == 1;
    } else if (v == 27 || v == 28) {
        // Signed without a chain id: from here on an EIP-155 transaction of
        // the chain this node runs, signing hash and re-encoding included.
        tx.chain_id = constants::runtime_chain_id();
        tx.signature.y_parity = v == 28;
    } else {
        // Takes 0 to 26 and 29 to 34. Since r and s were read before v was judged, a malformed r
        // or s is reported ahead of a bad v.
        return TypeError::bad_signature("invalid v");
    }
    tx.signature.r = rs.r;
    tx.signature.s = rs.s;
    return tx;
}

Result<Transaction, TypeError> decode_eip1559(ByteView& cursor) {
    Transaction tx;
    tx.chain_id = TESSARIL_TRY(lift(rlp_reader::read_u64(cursor)));
    tx.nonce = TESSARIL_TRY(lift(rlp_reader::read_u64(cursor)));
    TxKind::Eip1559 fees;
    // The priority fee comes first on the wire. Both fees have the same type, so swapped reads
    // would still compile.
    fees.max_priority_fee_per_gas = TESSARIL_TRY(lift(rlp_reader::read_u128(cursor)));
    fees.max_fee_per_gas = TESSARIL_TRY(lift(rlp_reader::read_u128(cursor)));
    tx.kind = fees;
    tx.gas_limit = TESSARIL_TRY(lift(rlp_reader::read_u64(cursor)));
    tx.to = TESSARIL_TRY(decode_to(cursor));
    tx.value = TESSARIL_TRY(read_uint256(cursor));
    tx.input = TESSARIL_TRY(read_data(cursor));
    TESSARIL_TRY(skip_access_list(cursor));
    // An 8-bit integer, so 1 ... 255 all mean odd.
    const std::uint8_t parity = TESSARIL_TRY(lift(rlp_reader::read_u8(cursor)));
    const Rs rs = TESSARIL_TRY(read_rs(cursor));
    tx.signature = {rs.r, rs.s, parity != 0};
    return tx;
}

}  // namespace

TypeError rlp(const rlp_reader::RlpError& error) { return TypeError::rlp_decode(std::string(rlp_reader::text_of(error.kind))); }

// Works on a copy and moves the cursor only once the item has proved to be a list, so a failure
// leaves it on the header.
Result<std::size_t, TypeError> take_header(ByteView& cursor) {
    ByteView rest = cursor;
    const auto header = TESSARIL_TRY(lift(rlp_reader::read_header(rest)));
    if (!header.is_list) return TypeError::rlp_decode("expected list");
    cursor = rest;
    return header.payload_length;
}

// Accepts just the empty list, the single byte 0xc0. With no payload, stepping over the header
// steps over the whole item.
Result<void, TypeError> skip_access_list(ByteView& cursor) {
    ByteView rest = cursor;
    const auto header = TESSARIL_TRY(lift(rlp_reader::read_header(rest)));
    if (!header.is_list) return TypeError::rlp_decode("access list must be a list");
    if (header.payload_length != 0) return TypeError::bad_transaction("access lists are not supported");
    cursor = rest;
    return {};
}

// An empty string means there is no recipient and becomes nullopt, not an error or a zero address.
Result<std::optional<AccountAddress>, TypeError> decode_to(ByteView& cursor) {
    const auto to = TESSARIL_TRY(lift(rlp_reader::read_address_or_empty(cursor)));
    if (!to) return std::optional<AccountAddress>{};
    AccountAddress a;
    std::memcpy(a.bytes.data(), to->data(), AccountAddress::SIZE);
    return std::optional<AccountAddress>{a};
}

Result<Transaction, TypeError> decode_raw_transaction(ByteView raw) {
    // Must come before raw[0], which an empty view does not have.
    if (raw.empty()) return TypeError::rlp_decode("empty input");
    const std::uint8_t first = raw[0];
    ByteView cursor = raw;
    // Bytes from 0xc0 up are RLP list prefixes and mean legacy. The type byte 0x02 stands outside
    // the list and is dropped first. The rest is refused: 0x01 yields "unsupported tx type byte
    // 0x01", which with its terminator takes 30 of the 40 bytes.
    if (first == 0x02) {
        cursor = raw.subspan(1);
    } else if (first < 0xc0) {
        char text[40];
        std::snprintf(text, sizeof text, "unsupported tx type byte 0x%02x", first);
        return TypeError::bad_transaction(text);
    }
    // The length must fit the input (take_header checks it) and bounds
    // nothing else: the fields run over the rest of the input.
    (void)TESSARIL_TRY(take_header(cursor));
    return first == 0x02 ? decode_eip1559(cursor) : decode_legacy(cursor);
}

}  // namespace tessaril_types::raw_decode
