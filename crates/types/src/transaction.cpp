/*
 * Encodes, hashes and recovers the signer of transactions, and converts them to and from JSON. For
 * the binary side, fields_of gives a view of the unsigned fields, the length functions work out
 * the list payload, and put_body and put_envelope then write the items to a sink. The lengths come
 * first because an RLP list header states its payload size, so each length function must match its
 * writer item for item. Signer recovery runs on the signing hash, which leaves the signature out,
 * while the transaction hash covers it. The JSON readers fill a local value and assign it only on
 * success.
 */
#include "tessaril/types/transaction.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "tessaril/keccak.hpp"
#include "tessaril/rlp.hpp"
#include "tessaril/secp256k1.hpp"

namespace tessaril_types::transaction {

namespace {

namespace rlp = tessaril::rlp;
using tessaril::Bytes;
using tessaril::ByteView;

// ---------------------------------------------------------------------------
// Encoding. The envelope and both signing hashes are written by one routine
// over two sinks: one appends to a buffer through the RLP writer, the other
// feeds the same bytes straight into Keccak-256, so hashing never builds the
// encoding in memory (the pool recovers every sender it sees).

/// RLP length of a 256-bit integer (its minimal big-endian string).
std::size_t uint256_length(const Uint256& v) noexcept {
    // RLP writes a byte below 0x80 as itself, and zero as the empty string 0x80, so both take one
    // byte: 127 has length 1, 128 has length 2.
    if (v.fits_u64() && v.low_u64() < 0x80) return 1;
    return 1 + v.byte_length();  // at most 33 bytes: always the short string form
}

// One prefix byte and the address, or the single byte 0x80 when there is no recipient.
std::size_t address_length(const std::optional<AccountAddress>& to) noexcept {
    return to ? 1 + AccountAddress::SIZE : 1;
}

// Appends to a buffer it does not own, which must outlive it. Its members mirror those of
// HashSink, because the templates below call either one.
class BufferSink {
public:
    explicit BufferSink(Bytes& out) noexcept : m_out(out) {}
    void byte(std::uint8_t b) { m_out.push_back(b); }
    void list_header(std::size_t payload_length) { rlp::write_list_header(m_out, payload_length); }
    void uint(std::uint64_t v) { rlp::append_uint(m_out, v); }
    void uint(u128 v) { rlp::append_uint(m_out, v); }
    void uint(const Uint256& v) {
        const auto be = v.to_be_bytes();
        rlp::append_uint_be(m_out, be);
    }
    void boolean(bool v) { rlp::append_bool(m_out, v); }
    void bytes(ByteView b) { rlp::append_bytes(m_out, b); }

private:
    Bytes& m_out;
};

// Has to produce exactly the bytes BufferSink would; a difference in any item would make hash()
// disagree with the hash of the encoded transaction.
class HashSink {
public:
    void byte(std::uint8_t b) noexcept { put(ByteView(&b, 1)); }
    void list_header(std::size_t payload_length) noexcept { header(0xc0, payload_length); }
    void uint(std::uint64_t v) noexcept {
        std::array<std::uint8_t, 8> be;
        // Most significant byte first: i = 0 shifts by 56, i = 7 by 0.
        for (std::size_t i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
        uint_be(be);
    }
    void uint(u128 v) noexcept {
        std::array<std::uint8_t, 16> be;
        for (std::size_t i = 0; i < 16; ++i) be[i] = static_cast<std::uint8_t>(v >> (120 - 8 * i));
        uint_be(be);
    }
    void uint(const Uint256& v) noexcept {
        const auto be = v.to_be_bytes();
        uint_be(be);
    }
    // False is the RLP form of zero, the empty string 0x80, not a 0x00 byte.
    void boolean(bool v) noexcept { byte(v ? 0x01 : 0x80); }
    void bytes(ByteView b) noexcept {
        // A single byte below 0x80 is its own encoding: 0x05 stays 05, while 0x80 becomes 81 80.
        if (b.size() == 1 && b[0] < 0x80) {
            byte(b[0]);
            return;
        }
        header(0x80, b.size());
        put(b);
    }
    [[nodiscard]] Bytes32 finish() noexcept {
        // The last bytes are still in the buffer and must reach the sponge before it is finalised.
        flush();
        return Bytes32{m_hash.finalize()};
    }

private:
    // Items arrive a few bytes at a time; gathering them into whole blocks
    // keeps the sponge's per-call overhead out of the per-byte cost.
    void put(ByteView b) noexcept {
        if (b.empty()) return;  // an empty view may carry a null pointer, which memcpy must not see
        // Keeps m_len within the buffer, which is two 136-byte blocks, 272 bytes. With 260 held
        // and 21 arriving, the 260 are hashed first and the 21 then start the buffer again. A view
        // as long as the buffer or longer skips the copy, but only after the flush, so the byte
        // order holds.
        if (m_len + b.size() > m_buf.size()) {
            flush();
            if (b.size() >= m_buf.size()) {
                m_hash.update(b);
                return;
            }
        }
        std::memcpy(m_buf.data() + m_len, b.data(), b.size());
        m_len += b.size();
    }
    void flush() noexcept {
        m_hash.update(ByteView(m_buf.data(), m_len));
        m_len = 0;
    }
    // Strips leading zeros, as RLP integers must be minimal: 1024 becomes 04 00 and is written as
    // 82 04 00. Zero strips to nothing and comes out as 0x80.
    void uint_be(ByteView be) noexcept {
        std::size_t i = 0;
        while (i < be.size() && be[i] == 0) ++i;
        bytes(be.subspan(i));
    }
    // 0x80/0xc0 + n for n <= 55, else (0xb7/0xf7 + m) and n in m bytes.
    void header(std::uint8_t base, std::size_t n) noexcept {
        // One prefix byte and up to eight length bytes. For a string of n = 1024, m is 2, so the
        // prefix is 0x80 + 55 + 2 = 0xb9, followed by 04 00.
        std::array<std::uint8_t, 9> h;
        std::size_t len = 0;
        if (n < 56) {
            h[len++] = static_cast<std::uint8_t>(base + n);
        } else {
            std::size_t m = 0;
            for (std::size_t x = n; x != 0; x >>= 8) ++m;
            h[len++] = static_cast<std::uint8_t>(base + 55 + m);
            for (std::size_t i = m; i-- > 0;) h[len++] = static_cast<std::uint8_t>(n >> (8 * i));
        }
        put(ByteView(h.data(), len));
    }

    tessaril::keccak::Keccak256 m_hash;
    // Not initialised; only the first m_len bytes are ever read.
    std::array<std::uint8_t, 2 * tessaril::keccak::KECCAK256_RATE> m_buf;
    std::size_t m_len = 0;
};

/// The unsigned fields, by reference, so a Transaction hashes them in place.
struct Fields {
    const TxKind& kind;
    std::uint64_t chain_id;
    std::uint64_t nonce;
    std::uint64_t gas_limit;
    const std::optional<AccountAddress>& to;
    const Uint256& value;
    ByteView input;
};

// The result refers into t and must not outlive it.
Fields fields_of(const Transaction& t) noexcept {
    return {t.kind, t.chain_id, t.nonce, t.gas_limit, t.to, t.value, t.input.view()};
}
Fields fields_of(const TxRequest& t) noexcept {
    return {t.kind, t.chain_id, t.nonce, t.gas_limit, t.to, t.value, t.input.view()};
}

/// The items the envelope and the signing hash share: the first six of a
/// legacy list, the first nine of an EIP-1559 list.
std::size_t body_length(const Fields& f) noexcept {
    // Nonce 5, gas price 1000, gas limit 21000, a recipient, value 0 and no input give 1 + 3 + 3 +
    // 21 + 1 + 1 = 30 for a legacy list.
    const std::size_t common = rlp::uint_length(f.nonce) + rlp::uint_length(f.gas_limit) + address_length(f.to) +
                               uint256_length(f.value) + rlp::bytes_length(f.input);
    if (const auto* legacy = f.kind.legacy()) return common + rlp::uint_length(legacy->gas_price);
    // A kind that is not legacy is taken to be EIP-1559, so the pointer is not tested. A third
    // kind would need its own branch here, in put_body and in the JSON writer.
    const auto& fees = *f.kind.eip1559();
    // The final 1 is the empty access list that put_body writes as 0xc0.
    return common + rlp::uint_length(f.chain_id) + rlp::uint_length(fees.max_priority_fee_per_gas) +
           rlp::uint_length(fees.max_fee_per_gas) + 1;
}

template <class Sink>
void put_body(Sink& s, const Fields& f) {
    // The legacy body has no chain id: it goes into v in the envelope, and after the body in the
    // signing hash.
    if (const auto* legacy = f.kind.legacy()) {
        s.uint(f.nonce);
        s.uint(legacy->gas_price);
        s.uint(f.gas_limit);
    } else {
        const auto& fees = *f.kind.eip1559();
        s.uint(f.chain_id);
        s.uint(f.nonce);
        s.uint(fees.max_priority_fee_per_gas);
        s.uint(fees.max_fee_per_gas);
        s.uint(f.gas_limit);
    }
    if (f.to) s.bytes(f.to->bytes);
    else s.bytes({});
    s.uint(f.value);
    s.bytes(f.input);
    if (!f.kind.is_legacy()) s.byte(0xc0);  // the empty access list
}

/// Legacy v: wraps modulo 2^64 by design, so every chain id encodes.
std::uint64_t legacy_v(std::uint64_t chain_id, bool y_parity) noexcept {
    // Chain id 1 gives 37 for even parity and 38 for odd, which decode_legacy takes apart again.
    return chain_id * 2 + 35 + (y_parity ? 1 : 0);
}

std::size_t signature_tail_length(const Fields& f, const Signature& sig) noexcept {
    // The EIP-1559 parity is one byte either way, 0x01 or 0x80.
    const std::size_t first = f.kind.is_legacy() ? rlp::uint_length(legacy_v(f.chain_id, sig.y_parity)) : 1;
    return first + uint256_length(sig.r) + uint256_length(sig.s);
}

template <class Sink>
void put_envelope(Sink& s, const Fields& f, const Signature& sig) {
    // The type byte precedes the list and is not counted in its header.
    if (!f.kind.is_legacy()) s.byte(0x02);
    s.list_header(body_length(f) + signature_tail_length(f, sig));
    put_body(s, f);
    if (f.kind.is_legacy()) s.uint(legacy_v(f.chain_id, sig.y_parity));
    else s.boolean(sig.y_parity);
    s.uint(sig.r);
    s.uint(sig.s);
}

Bytes32 signing_hash_of(const Fields& f) noexcept {
    HashSink s;
    if (f.kind.is_legacy()) {
        // Always the EIP-155 form: chain id and two empty strings.
        s.list_header(body_length(f) + rlp::uint_length(f.chain_id) + 2);
        put_body(s, f);
        s.uint(f.chain_id);
        s.byte(0x80);
        s.byte(0x80);
    } else {
        s.byte(0x02);
        // The chain id is already part of this body, so nothing follows it.
        s.list_header(body_length(f));
        put_body(s, f);
    }
    return s.finish();
}

// ---------------------------------------------------------------------------
// JSON

constexpr std::array<std::string_view, 2> VARIANTS = {"Legacy", "Eip1559"};

constexpr std::array<json::Field<TxKind::Legacy>, 1> LEGACY_FIELDS = {
    json::field<&TxKind::Legacy::gas_price>("gas_price"),
};
// The JSON order puts the fee cap first, the reverse of the wire order in put_body.
constexpr std::array<json::Field<TxKind::Eip1559>, 2> EIP1559_FIELDS = {
    json::field<&TxKind::Eip1559::max_fee_per_gas>("max_fee_per_gas"),
    json::field<&TxKind::Eip1559::max_priority_fee_per_gas>("max_priority_fee_per_gas"),
};
constexpr std::array<json::Field<Signature>, 3> SIGNATURE_FIELDS = {
    json::field<&Signature::r>("r"),
    json::field<&Signature::s>("s"),
    json::field<&Signature::y_parity>("y_parity"),
};
const std::array<json::Field<Transaction>, 8> TRANSACTION_FIELDS = {
    json::field<&Transaction::kind>("kind"),
    json::field<&Transaction::chain_id>("chain_id"),
    json::field<&Transaction::nonce>("nonce"),
    json::field<&Transaction::gas_limit>("gas_limit"),
    json::field<&Transaction::to>("to", json::Presence::Optional),
    json::field<&Transaction::value>("value"),
    json::field<&Transaction::input>("input"),
    json::field<&Transaction::signature>("signature"),
};

}  // namespace

// ---------------------------------------------------------------------------

Bytes32 TxRequest::signing_hash() const noexcept { return signing_hash_of(fields_of(*this)); }

void Transaction::encode_enveloped(Bytes& out) const {
    // One reallocation at most, and geometric growth, so a caller appending
    // a block's transactions to one buffer stays linear.
    const std::size_t need = out.size() + enveloped_length();
    // With 950 bytes used of 1000 and 120 more needed, need is 1070 and the buffer grows to 2000.
    // Reserving just need would reallocate again on the next append.
    if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
    BufferSink sink(out);
    put_envelope(sink, fields_of(*this), signature);
}

std::size_t Transaction::enveloped_length() const noexcept {
    const Fields f = fields_of(*this);
    // The leading 1 is the type byte; list_length adds the list's own header to the payload.
    return (kind.is_legacy() ? 0 : 1) + rlp::list_length(body_length(f) + signature_tail_length(f, signature));
}

// Covers the signature as well, so the same request signed differently has another hash.
Bytes32 Transaction::hash() const noexcept {
    HashSink sink;
    put_envelope(sink, fields_of(*this), signature);
    return sink.finish();
}

// Drops the signature; the signing hash of the result equals that of this transaction.
TxRequest Transaction::request() const { return TxRequest{kind, chain_id, nonce, gas_limit, to, value, input}; }

Bytes32 Transaction::signing_hash() const noexcept { return signing_hash_of(fields_of(*this)); }

tessaril::Result<AccountAddress, TypeError> Transaction::recover_signer() const {
    return recover_address(signing_hash(), signature);
}

// Derives the signer's address from the signature and the hash that was signed. No sender is
// passed in to compare with, so a caller that expects a certain one must do that itself.
tessaril::Result<AccountAddress, TypeError> recover_address(const Bytes32& message_hash, const Signature& signature) {
    namespace secp = tessaril::secp256k1;
    const auto r = signature.r.to_be_bytes();
    const auto s = signature.s.to_be_bytes();
    // The parity serves as the recovery id, 0 or 1, and selects which of two candidate points is
    // used.
    auto key = secp::recover_public_key(message_hash.bytes, r, s, signature.y_parity ? 1 : 0);
    if (!key) {
        // Keeps a malformed signature apart from one that yields no key; other error kinds fall
        // into the second group.
        if (key.error().kind == secp::Secp256k1Error::Kind::BadSignature) return TypeError::bad_signature("signature error");
        return TypeError::recover_failed();
    }
    return AccountAddress{secp::address_of(*key)};
}

// ---------------------------------------------------------------------------
// JSON

json::Status read_value(json::Reader& r, TxKind& out) {
    // The kind is an object with one key naming the variant. The index is the position in
    // VARIANTS, so reordering that array would swap the two branches.
    auto tag = json::begin_enum(r, VARIANTS);
    if (!tag) return std::move(tag).error();
    // The enclosing record places this error, as it does any field's.
    if (tag->bare) return json::bare_variant_error("struct variant");
    if (tag->index == 0) {
        TxKind::Legacy fees;
        if (auto s = json::read_record(r, LEGACY_EXPECTED, LEGACY_FIELDS, fees); !s) return s;
        // Closes the outer object before out is assigned, so an error there also leaves out
        // unchanged.
        if (auto s = json::end_enum(r, *tag); !s) return s;
        out = fees;
        return {};
    }
    TxKind::Eip1559 fees;
    if (auto s = json::read_record(r, EIP1559_EXPECTED, EIP1559_FIELDS, fees); !s) return s;
    if (auto s = json::end_enum(r, *tag); !s) return s;
    out = fees;
    return {};
}

json::Status read_value(json::Reader& r, Signature& out) {
    Signature sig;
    if (auto s = json::read_record(r, SIGNATURE_EXPECTED, SIGNATURE_FIELDS, sig); !s) return s;
    out = sig;
    return {};
}

json::Status read_value(json::Reader& r, std::optional<Signature>& out) {
    std::optional<Signature> sig;
    // The json:: prefix matters: it names the general reader for optionals. An unqualified call
    // would pick this very overload and recurse without end.
    if (auto s = json::read_value(r, sig); !s) return s;
    out = sig;
    return {};
}

json::Status read_value(json::Reader& r, Transaction& out) {
    Transaction tx;
    if (auto s = json::read_record(r, TRANSACTION_EXPECTED, TRANSACTION_FIELDS, tx); !s) return s;
    out = std::move(tx);
    return {};
}

json::Status read_value(json::Reader& r, std::vector<Transaction>& out) {
    std::vector<Transaction> list;
    // Qualified for the same reason as in the optional signature reader. The list replaces out as
    // a whole, so one bad transaction leaves the old contents in place.
    if (auto s = json::read_value(r, list); !s) return s;
    out = std::move(list);
    return {};
}

// Writes the one-key object that the reader above expects, with variant names matching VARIANTS.
void write_value(json::Writer& w, const TxKind& v) {
    w.begin_object();
    if (const auto* legacy = v.legacy()) {
        w.key("Legacy");
        w.begin_object();
        w.key("gas_price");
        w.u128(legacy->gas_price);
        w.end_object();
    } else {
        const auto& fees = *v.eip1559();
        w.key("Eip1559");
        w.begin_object();
        w.key("max_fee_per_gas");
        w.u128(fees.max_fee_per_gas);
        w.key("max_priority_fee_per_gas");
        w.u128(fees.max_priority_fee_per_gas);
        w.end_object();
    }
    w.end_object();
}

void write_value(json::Writer& w, const Signature& v) {
    w.begin_object();
    w.key("r");
    write_value(w, v.r);
    w.key("s");
    write_value(w, v.s);
    w.key("y_parity");
    w.boolean(v.y_parity);
    w.end_object();
}

void write_value(json::Writer& w, const std::optional<Signature>& v) {
    if (v) write_value(w, *v);
    else w.null();
}

// Writes the eight keys of TRANSACTION_FIELDS. Neither the hash nor the signer is among them; both
// have to be computed again after reading.
void write_value(json::Writer& w, const Transaction& v) {
    w.begin_object();
    w.key("kind");
    write_value(w, v.kind);
    w.key("chain_id");
    w.u64(v.chain_id);
    w.key("nonce");
    w.u64(v.nonce);
    w.key("gas_limit");
    w.u64(v.gas_limit);
    w.key("to");  // written as null for a creation, never left out
    if (v.to) write_value(w, *v.to);
    else w.null();
    w.key("value");
    write_value(w, v.value);
    w.key("input");
    write_value(w, v.input);
    w.key("signature");
    write_value(w, v.signature);
    w.end_object();
}

// Transactions keep their order, and an empty list is written as an empty array.
void write_value(json::Writer& w, const std::vector<Transaction>& v) {
    w.begin_array();
    for (const auto& tx : v) write_value(w, tx);
    w.end_array();
}

}  // namespace tessaril_types::transaction
