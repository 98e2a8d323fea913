/*
 * Writes and reads blocks and the records inside them as CBOR maps keyed by field name. The
 * serialize overloads announce each map's pair count first and then write the keys in a set order.
 * For most records deserialize goes through read_into to read_record, which finds each key in a
 * field table and calls the get overload for that member's type; get leads back to deserialize for
 * nested records. Reading accepts keys in any order, and TESSARIL_TRY passes the first failure up
 * to the caller.
 */
#include "tessaril/types/cbor_block.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <optional>
#include <string_view>
#include <vector>

#include "header_fields.hpp"

namespace tessaril_types {
namespace {

using block::BftData;
using block::Block;
using block::DoubleSignEvidence;
using block::Header;
using cbor::CborError;
using tessaril::ByteView;
using u128 = unsigned __int128;

constexpr std::string_view SLICE_TO_ARRAY = "could not convert slice to array";
constexpr std::string_view UINT256_BITS = "256 bits of binary data in big endian order";
// The order matters: deserialize for TxKind tests entry 0 for legacy fees and entry 1 for EIP-1559
// fees. The writer spells the same names itself.
constexpr std::array<std::string_view, 2> TX_KIND_VARIANTS = {"Legacy", "Eip1559"};

// ---------------------------------------------------------------------------
// Writing

void put_uint256(cbor::Writer& w, const Uint256& v) {
    std::array<std::uint8_t, 32> be;
    v.to_be_bytes(be.data());
    w.bytes(be);
}

// Values up to 2^64 - 1 go out as a plain integer, larger ones as a tag 2 bignum without leading
// zeros. 2^64 becomes 0xc2 0x49 0x01 followed by eight zero bytes.
void put_u128(cbor::Writer& w, u128 v) {
    const auto high = static_cast<std::uint64_t>(v >> 64);
    if (high == 0) {
        w.uint(static_cast<std::uint64_t>(v));
        return;
    }
    std::array<std::uint8_t, 16> be;
    // Most significant byte first: i = 0 shifts by 120 bits, i = 15 by none.
    for (int i = 0; i < 16; ++i) be[i] = static_cast<std::uint8_t>(v >> (8 * (15 - i)));
    std::size_t first = 0;
    while (be[first] == 0) ++first;  // ends: high != 0
    w.tag(2);
    // With a nonzero high half, at most seven bytes are dropped, so the string has 9 to 16 bytes
    // and stays within the reader's limit.
    w.bytes(ByteView(be).subspan(first));
}

// ---------------------------------------------------------------------------
// Reading values

template <std::size_t N>
CborResult get_fixed(cbor::Reader& r, std::array<std::uint8_t, N>& out) {
    // The length must match exactly; a shorter string is not padded, so 19 bytes fail for an
    // AccountAddress.
    const ByteView b = TESSARIL_TRY(r.read_bytes());
    if (b.size() != N) return CborError::custom(SLICE_TO_ARRAY);
    std::copy(b.begin(), b.end(), out.begin());
    return {};
}

CborResult get(cbor::Reader& r, Bytes32& out) { return get_fixed(r, out.bytes); }
CborResult get(cbor::Reader& r, AccountAddress& out) { return get_fixed(r, out.bytes); }
CborResult get(cbor::Reader& r, LogsBloom& out) { return get_fixed(r, out.bytes); }

// Takes the full 32 bytes put_uint256 writes, so the value 1 needs its 31 leading zero bytes; a
// trimmed form is an error.
CborResult get(cbor::Reader& r, Uint256& out) {
    const ByteView b = TESSARIL_TRY(r.read_bytes());
    if (b.size() != 32) return CborError::invalid_length(b.size(), UINT256_BITS);
    out = Uint256::from_be_bytes32(b.data());
    return {};
}

CborResult get(cbor::Reader& r, std::uint64_t& out) {
    // The argument is the widest head allowed, in bytes; the u32 overload passes 4.
    out = TESSARIL_TRY(r.read_uint(8));
    return {};
}

// A u32 never comes with an eight-byte head, whatever its value.
CborResult get(cbor::Reader& r, std::uint32_t& out) {
    // The cast loses nothing, because a head of at most four bytes cannot hold more than 2^32 - 1.
    out = static_cast<std::uint32_t>(TESSARIL_TRY(r.read_uint(4)));
    return {};
}

// An integer, or tag 2 (0xc2, or 0xd8 0x02) over a definite byte string of
// at most 16 big-endian bytes.
CborResult get(cbor::Reader& r, u128& out) {
    // Only peeked at, so that read_uint or read_head below still finds the head in place.
    const cbor::Head head = TESSARIL_TRY(r.peek_head());
    if (head.major == cbor::Major::Unsigned) {
        out = TESSARIL_TRY(r.read_uint(8));
        return {};
    }
    // A tag number wider than one byte is refused even if its value is 2, such as 0xd9 0x00 0x02.
    if (head.major != cbor::Major::Tag || head.argument != 2 || head.argument_bytes() > 1) {
        return CborError{.kind = CborError::Kind::WrongType, .offset = head.offset, .byte = head.initial,
                         .detail = "an unsigned integer or a tag 2 bignum of at most 128 bits"};
    }
    (void)TESSARIL_TRY(r.read_head());
    const cbor::Head string = TESSARIL_TRY(r.peek_head());
    if (string.major != cbor::Major::Bytes) {
        return CborError{.kind = CborError::Kind::WrongType, .offset = string.offset, .byte = string.initial,
                         .detail = "a byte string after tag 2"};
    }
    // Checked before the string is read, since v has room for 16 bytes. The count includes leading
    // zeros, so 17 bytes fail even if the first is zero.
    if (string.indefinite() || string.argument > 16) {
        return CborError{.kind = CborError::Kind::Malformed, .offset = string.offset,
                         .detail = "a tag 2 bignum must be a definite byte string of at most 16 bytes"};
    }
    const ByteView b = TESSARIL_TRY(r.read_bytes());
    u128 v = 0;
    // Each byte moves the earlier ones up by eight bits: 0x01 0x00 gives 256. An empty string
    // gives 0, and leading zeros or values that would fit a plain integer are accepted, although
    // put_u128 writes neither.
    for (std::uint8_t byte : b) v = (v << 8) | byte;
    out = v;
    return {};
}

CborResult get(cbor::Reader& r, bool& out) {
    out = TESSARIL_TRY(r.read_bool());
    return {};
}

CborResult get(cbor::Reader& r, ByteString& out) {
    const ByteView b = TESSARIL_TRY(r.read_bytes());
    // Replaces whatever `out` held and copies the bytes, so the result owns its data.
    out.bytes.assign(b.begin(), b.end());
    return {};
}

// The records, read through deserialize.
CborResult get(cbor::Reader& r, Signature& out) { return deserialize(r, out); }
CborResult get(cbor::Reader& r, TxKind& out) { return deserialize(r, out); }
CborResult get(cbor::Reader& r, Transaction& out) { return deserialize(r, out); }
CborResult get(cbor::Reader& r, Header& out) { return deserialize(r, out); }
CborResult get(cbor::Reader& r, BftData& out) { return deserialize(r, out); }
CborResult get(cbor::Reader& r, DoubleSignEvidence& out) { return deserialize(r, out); }

// null or undefined: absent. A present value holds one level besides its own.
template <class T>
CborResult get(cbor::Reader& r, std::optional<T>& out) {
    if (r.take_absent()) {
        out.reset();
        return {};
    }
    // Each descend needs its ascend. The result of get is therefore kept in s and tested only
    // after the level is given back; TESSARIL_TRY around get would return with the level still
    // held.
    TESSARIL_TRY(r.descend());
    T value{};
    auto s = get(r, value);
    r.ascend();
    if (!s) return s;
    out = std::move(value);
    return {};
}

// An array of either length form. A declared count reserves no more than
// the cap's worth of records; past it the list grows with the items read.
template <class T>
CborResult get(cbor::Reader& r, std::vector<T>& out) {
    cbor::Container list = TESSARIL_TRY(r.enter_array());
    // The old items go before the first read, so a failure midway leaves a partial list. read_into
    // hides this from callers by reading into a temporary.
    out.clear();
    out.reserve(list.reserve_hint(sizeof(T)));
    while (TESSARIL_TRY(r.next(list))) {
        T item{};
        TESSARIL_TRY(get(r, item));
        out.push_back(std::move(item));
    }
    return {};
}

// ---------------------------------------------------------------------------
// Reading records

enum class Need : std::uint8_t { Required, Optional };

// One row of a record's table: the key, a plain function that reads the value into the record's
// member, and whether the key must be present.
template <class T>
struct Field {
    std::string_view name;
    CborResult (*read)(cbor::Reader&, T&);
    Need need = Need::Required;
};

template <auto M>
struct MemberOf;
// Splits a member pointer into its parts, so &Signature::r yields Signature and field() needs no
// class named beside the member.
template <class C, class V, V C::*M>
struct MemberOf<M> {
    using Class = C;
};

// Must stay below the get overloads: for built-in types such as bool and std::uint64_t,
// argument-dependent lookup finds nothing here, so only overloads declared earlier are seen.
template <auto M>
constexpr Field<typename MemberOf<M>::Class> field(std::string_view name, Need need = Need::Required) {
    using C = typename MemberOf<M>::Class;
    // The lambda captures nothing, so it converts to the function pointer in Field and the tables
    // can be constexpr. The member is part of its type.
    return {name, [](cbor::Reader& r, C& out) -> CborResult { return get(r, out.*M); }, need};
}

// One map of a record: keys matched byte for byte, unknown ones skipped with
// their values, a repeated one refused; then the first required field missing
// in declaration order. Reads into `out`, which holds the defaults; on
// failure `out` is partial and must be dropped.
template <class T, std::size_t N>
CborResult read_record(cbor::Reader& r, const std::array<Field<T>, N>& fields, T& out) {
    cbor::Container map = TESSARIL_TRY(r.enter_map());
    std::bitset<N> seen;
    while (TESSARIL_TRY(r.next(map))) {
        const std::string_view key = TESSARIL_TRY(r.read_text());
        // N stands for a key that is not in the table.
        std::size_t index = N;
        for (std::size_t i = 0; i < N; ++i) {
            if (fields[i].name == key) {
                index = i;
                break;
            }
        }
        if (index == N) {
            // The value has to be consumed too, or the next turn would take it for a key. Unknown
            // keys are not recorded, so repeating one is no error.
            TESSARIL_TRY(r.skip());
            continue;
        }
        // Tested before the value is read, so the second value never overwrites the first.
        if (seen[index]) return CborError::duplicate_field(fields[index].name);
        seen[index] = true;
        TESSARIL_TRY(fields[index].read(r, out));
    }
    for (std::size_t i = 0; i < N; ++i) {
        // An empty Signature map fails on "r", the first row, whatever else is missing.
        if (!seen[i] && fields[i].need == Need::Required) return CborError::missing_field(fields[i].name);
    }
    return {};
}

// Starts from a default value, not from what `out` holds, so an optional field left out gets its
// default instead of an old value. `out` changes only once the whole record has been read.
template <class T, std::size_t N>
CborResult read_into(cbor::Reader& r, const std::array<Field<T>, N>& fields, T& out) {
    T value{};
    TESSARIL_TRY(read_record(r, fields, value));
    out = std::move(value);
    return {};
}

// Built from the same list as the JSON header table, so names and members agree between the two
// formats.
constexpr auto HEADER_FIELDS = block::detail::header_field_table([](auto f) { return field<decltype(f)::member>(f.name); });
static_assert(HEADER_FIELDS.size() == 16);

constexpr std::array<Field<Signature>, 3> SIGNATURE_FIELDS = {
    field<&Signature::r>("r"),
    field<&Signature::s>("s"),
    field<&Signature::y_parity>("y_parity"),
};

constexpr std::array<Field<transaction::LegacyFees>, 1> LEGACY_FIELDS = {
    field<&transaction::LegacyFees::gas_price>("gas_price"),
};

constexpr std::array<Field<transaction::Eip1559Fees>, 2> EIP1559_FIELDS = {
    field<&transaction::Eip1559Fees::max_fee_per_gas>("max_fee_per_gas"),
    field<&transaction::Eip1559Fees::max_priority_fee_per_gas>("max_priority_fee_per_gas"),
};

// Only "to" may be left out; missing and null both read as no address.
constexpr std::array<Field<Transaction>, 8> TRANSACTION_FIELDS = {
    field<&Transaction::kind>("kind"),
    field<&Transaction::chain_id>("chain_id"),
    field<&Transaction::nonce>("nonce"),
    field<&Transaction::gas_limit>("gas_limit"),
    field<&Transaction::to>("to", Need::Optional),
    field<&Transaction::value>("value"),
    field<&Transaction::input>("input"),
    field<&Transaction::signature>("signature"),
};

constexpr std::array<Field<DoubleSignEvidence>, 7> EVIDENCE_FIELDS = {
    field<&DoubleSignEvidence::pubkey>("pubkey"), field<&DoubleSignEvidence::height>("height"),
    field<&DoubleSignEvidence::round>("round"),   field<&DoubleSignEvidence::vote_a>("vote_a"),
    field<&DoubleSignEvidence::sig_a>("sig_a"),   field<&DoubleSignEvidence::vote_b>("vote_b"),
    field<&DoubleSignEvidence::sig_b>("sig_b"),
};

// An empty map reads as a default BftData. A key that is present still goes to its member's
// reader, which expects a byte string or an array, so leaving a field out differs from giving
// null.
constexpr std::array<Field<BftData>, 3> BFT_DATA_FIELDS = {
    field<&BftData::last_commit>("last_commit", Need::Optional),
    field<&BftData::last_commit_signers>("last_commit_signers", Need::Optional),
    field<&BftData::evidence>("evidence", Need::Optional),
};

// Both optional members are std::optional, so here a null is accepted as well as a missing key.
constexpr std::array<Field<Block>, 4> BLOCK_FIELDS = {
    field<&Block::header>("header"),
    field<&Block::transactions>("transactions"),
    field<&Block::seal>("seal", Need::Optional),
    field<&Block::bft>("bft", Need::Optional),
};

}  // namespace

// ---------------------------------------------------------------------------
// Writers

void serialize(cbor::Writer& w, const Signature& v) {
    // The count comes before the pairs and must equal the number of keys written below, here and
    // in every other writer; otherwise a reader would stop early or take the following bytes as
    // part of this map.
    w.map(3);
    w.text("r");
    put_uint256(w, v.r);
    w.text("s");
    put_uint256(w, v.s);
    w.text("y_parity");
    w.boolean(v.y_parity);
}

// A one-pair map from the variant's name to its map of fees. The reader insists on exactly this
// outer shape.
void serialize(cbor::Writer& w, const TxKind& v) {
    w.map(1);
    if (const auto* legacy = v.legacy()) {
        w.text("Legacy");
        w.map(1);
        w.text("gas_price");
        put_u128(w, legacy->gas_price);
    } else {
        // Whatever is not legacy is taken as EIP-1559 and used without a check, so a new kind
        // needs its own branch here and in the reader.
        const auto* fees = v.eip1559();
        w.text("Eip1559");
        w.map(2);
        w.text("max_fee_per_gas");
        put_u128(w, fees->max_fee_per_gas);
        w.text("max_priority_fee_per_gas");
        put_u128(w, fees->max_priority_fee_per_gas);
    }
}

void serialize(cbor::Writer& w, const Transaction& v) {
    w.map(8);
    w.text("kind");
    serialize(w, v.kind);
    w.text("chain_id");
    w.uint(v.chain_id);
    w.text("nonce");
    w.uint(v.nonce);
    w.text("gas_limit");
    w.uint(v.gas_limit);
    w.text("to");
    // An absent address is written as null instead of being left out, which keeps the count at 8.
    if (v.to) w.bytes(v.to->bytes);
    else w.null();
    w.text("value");
    put_uint256(w, v.value);
    w.text("input");
    w.bytes(v.input.view());
    w.text("signature");
    serialize(w, v.signature);
}

void serialize(cbor::Writer& w, const Header& v) {
    w.map(16);
    w.text("parent_hash");
    w.bytes(v.parent_hash.bytes);
    w.text("ommers_hash");
    w.bytes(v.ommers_hash.bytes);
    w.text("beneficiary");
    w.bytes(v.beneficiary.bytes);
    w.text("state_root");
    w.bytes(v.state_root.bytes);
    w.text("transactions_root");
    w.bytes(v.transactions_root.bytes);
    w.text("receipts_root");
    w.bytes(v.receipts_root.bytes);
    w.text("logs_bloom");
    w.bytes(v.logs_bloom.bytes);
    w.text("difficulty");
    put_uint256(w, v.difficulty);
    w.text("number");
    w.uint(v.number);
    w.text("gas_limit");
    w.uint(v.gas_limit);
    w.text("gas_used");
    w.uint(v.gas_used);
    w.text("timestamp");
    w.uint(v.timestamp);
    w.text("extra_data");
    w.bytes(v.extra_data.view());
    w.text("mix_hash");
    w.bytes(v.mix_hash.bytes);
    w.text("nonce");
    // A plain integer here, whereas the hash encoding gives the nonce a fixed eight bytes.
    w.uint(v.nonce);
    w.text("base_fee_per_gas");
    put_u128(w, v.base_fee_per_gas);
}

void serialize(cbor::Writer& w, const DoubleSignEvidence& v) {
    w.map(7);
    w.text("pubkey");
    w.bytes(v.pubkey.bytes);
    w.text("height");
    w.uint(v.height);
    w.text("round");
    w.uint(v.round);
    w.text("vote_a");
    w.bytes(v.vote_a.view());
    w.text("sig_a");
    w.bytes(v.sig_a.view());
    w.text("vote_b");
    w.bytes(v.vote_b.view());
    w.text("sig_b");
    w.bytes(v.sig_b.view());
}

// Writes all three keys even when they are empty, though the reader would accept them missing.
void serialize(cbor::Writer& w, const BftData& v) {
    w.map(3);
    w.text("last_commit");
    w.bytes(v.last_commit.view());
    w.text("last_commit_signers");
    w.array(v.last_commit_signers.size());
    for (const auto& key : v.last_commit_signers) w.bytes(key.bytes);
    w.text("evidence");
    w.array(v.evidence.size());
    for (const auto& e : v.evidence) serialize(w, e);
}

void serialize(cbor::Writer& w, const Block& v) {
    // Must follow the same condition as the bft branch at the end. An absent seal still counts,
    // because its key is written with null.
    w.map(v.bft ? 4 : 3);
    w.text("header");
    serialize(w, v.header);
    w.text("transactions");
    w.array(v.transactions.size());
    for (const auto& tx : v.transactions) serialize(w, tx);
    w.text("seal");
    if (v.seal) serialize(w, *v.seal);
    else w.null();
    if (v.bft) {
        w.text("bft");
        serialize(w, *v.bft);
    }
}

// ---------------------------------------------------------------------------
// Readers

CborResult deserialize(cbor::Reader& r, Signature& out) { return read_into(r, SIGNATURE_FIELDS, out); }
// Top-level calls and nested reads through get both end here, so a record follows the same rules
// wherever it stands.
CborResult deserialize(cbor::Reader& r, Header& out) { return read_into(r, HEADER_FIELDS, out); }
CborResult deserialize(cbor::Reader& r, Transaction& out) { return read_into(r, TRANSACTION_FIELDS, out); }
CborResult deserialize(cbor::Reader& r, DoubleSignEvidence& out) { return read_into(r, EVIDENCE_FIELDS, out); }
CborResult deserialize(cbor::Reader& r, BftData& out) { return read_into(r, BFT_DATA_FIELDS, out); }
CborResult deserialize(cbor::Reader& r, Block& out) { return read_into(r, BLOCK_FIELDS, out); }

// The variant holds one level; its map must be exactly 0xa1 (one pair,
// definite), and its field map is read as any record.
CborResult deserialize(cbor::Reader& r, TxKind& out) {
    // The level is taken before the inner lambda runs and given back after it. TESSARIL_TRY inside
    // the lambda leaves only the lambda, so ascend runs on failure too.
    TESSARIL_TRY(r.descend());
    auto read = [&]() -> CborResult {
        // Longer or open forms of a one-pair map, such as 0xb8 0x01 or 0xbf, are refused.
        TESSARIL_TRY(r.expect_byte(0xa1, "a map of exactly one pair naming the variant"));
        const std::string_view name = TESSARIL_TRY(r.read_text());
        if (name == TX_KIND_VARIANTS[0]) {
            transaction::LegacyFees fees;
            // Read into a local, so `out` keeps its old kind if a fee is missing or malformed.
            TESSARIL_TRY(read_record(r, LEGACY_FIELDS, fees));
            out = TxKind(fees);
            return {};
        }
        if (name == TX_KIND_VARIANTS[1]) {
            transaction::Eip1559Fees fees;
            TESSARIL_TRY(read_record(r, EIP1559_FIELDS, fees));
            out = TxKind(fees);
            return {};
        }
        // Names are compared exactly, so "legacy" in lower case ends here too.
        return CborError::unknown_variant(name, TX_KIND_VARIANTS);
    };
    auto s = read();
    r.ascend();
    return s;
}

}  // namespace tessaril_types
