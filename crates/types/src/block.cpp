/*
 * Hashes headers, seals blocks with a recoverable secp256k1 signature, recovers the signer, and
 * maps blocks and headers to JSON. Header::hash() is Keccak-256 over the RLP list built by
 * encode_for_hash; sign() and seal_signer() each compute it anew, so the header must be final
 * before sign() is called. The digest covers the header's fields only: the block's transactions,
 * seal and bft members are not fed into it here.
 */
#include "tessaril/types/block.hpp"

#include <array>

#include "header_fields.hpp"
#include "tessaril/keccak.hpp"
#include "tessaril/rlp.hpp"

namespace tessaril_types::block {
namespace {

namespace rlp = tessaril::rlp;

// Items of the header list with a fixed size: five hashes and mix_hash
// (0xa0 + 32 each), the beneficiary (0x94 + 20), the bloom (0xb9 0x01 0x00 +
// 256) and the nonce (0x88 + 8).
constexpr std::size_t FIXED_ITEMS_LENGTH = 6 * 33 + 21 + 259 + 9;

}  // namespace

// Appends to `out` without clearing it. The order of the items fixes the block hash. With zero
// integers and empty extra data, the seven variable items take one byte each: 487 + 7 = 494 =
// 0x01ee, so the list opens with 0xf9 0x01 0xee.
void Header::encode_for_hash(tessaril::Bytes& out) const {
    const auto difficulty_be = difficulty.to_be_bytes();
    // Each length term must match the append call used for the same field below; otherwise the
    // list header would announce a wrong size.
    const std::size_t payload = FIXED_ITEMS_LENGTH + rlp::uint_be_length(difficulty_be) +
                                rlp::uint_length(number) + rlp::uint_length(gas_limit) +
                                rlp::uint_length(gas_used) + rlp::uint_length(timestamp) +
                                rlp::bytes_length(extra_data.view()) + rlp::uint_length(base_fee_per_gas);
    // The length is known up front, so the list header goes first and the
    // items are appended once, without a separate payload buffer.
    out.reserve(out.size() + rlp::list_length(payload));
    rlp::write_list_header(out, payload);
    rlp::append_bytes(out, parent_hash.bytes);
    rlp::append_bytes(out, ommers_hash.bytes);
    rlp::append_bytes(out, beneficiary.bytes);
    rlp::append_bytes(out, state_root.bytes);
    rlp::append_bytes(out, transactions_root.bytes);
    rlp::append_bytes(out, receipts_root.bytes);
    rlp::append_bytes(out, logs_bloom.bytes);
    rlp::append_uint_be(out, difficulty_be);
    rlp::append_uint(out, number);
    rlp::append_uint(out, gas_limit);
    rlp::append_uint(out, gas_used);
    rlp::append_uint(out, timestamp);
    rlp::append_bytes(out, extra_data.view());
    rlp::append_bytes(out, mix_hash.bytes);
    // Written at full width, nine bytes even for zero, as FIXED_ITEMS_LENGTH counts it; the other
    // integers vary in length.
    rlp::append_u64_fixed(out, nonce);
    rlp::append_uint(out, base_fee_per_gas);
}

// Nothing is cached, so each call encodes and hashes again, and a changed field shows up in the
// next call.
Bytes32 Header::hash() const {
    tessaril::Bytes encoded;
    encode_for_hash(encoded);
    return Bytes32{tessaril::keccak::keccak256(encoded)};
}

// The public key is derived first, so a secret that yields none is refused before a SigningKey is
// built, and a returned key holds a matching pair.
tessaril::Result<SigningKey, TypeError> SigningKey::from_secret(std::span<const std::uint8_t, 32> secret) {
    auto public_key = tessaril::secp256k1::public_key_from_secret(secret);
    if (!public_key) return TypeError::bad_signature(public_key.error().message());
    SigningKey key;
    std::copy(secret.begin(), secret.end(), key.m_secret.begin());
    key.m_public_key = *public_key;
    return key;
}

AccountAddress address_of(const SigningKey& key) noexcept {
    return AccountAddress{tessaril::secp256k1::address_of(key.public_key())};
}

// Replaces an earlier seal on success; on failure the old one stays in place.
tessaril::Result<void, TypeError> Block::sign(const SigningKey& key) {
    const Bytes32 digest = header.hash();
    // The key's secret was checked when the key was made, so the signer can
    // fail only where no signature exists for this nonce at all.
    auto signature = tessaril::secp256k1::sign_recoverable(key.secret(), digest.bytes);
    if (!signature) return TypeError::bad_signature("signature error");
    // r and s arrive as 32 big-endian bytes each, and recovery id 1 becomes a true y_parity.
    seal = Signature{Uint256::from_be_bytes32(signature->r.data()), Uint256::from_be_bytes32(signature->s.data()),
                     signature->recovery_id == 1};
    return {};
}

// Only recovers an address; it does not judge whether that account may seal. If the header changed
// after signing, recovery usually gives some other address instead of an error, so the caller must
// compare the result with the expected signer.
tessaril::Result<AccountAddress, TypeError> Block::seal_signer() const {
    if (!seal) return TypeError::bad_signature("block is not sealed");
    return transaction::recover_address(header.hash(), *seal);
}

// ---------------------------------------------------------------------------
// JSON

namespace {

// The list of members and names comes from header_fields.hpp, which the CBOR reader uses too, so
// both formats accept the same header names. The lambda turns each entry into a JSON field.
constexpr auto HEADER_FIELDS =
    detail::header_field_table([](auto f) { return json::field<decltype(f)::member>(f.name); });
// The header writers list their 16 keys by hand; a new field stops the build here until they are
// looked at.
static_assert(HEADER_FIELDS.size() == 16);

using json::Presence;

constexpr std::array<json::Field<Block>, 4> BLOCK_FIELDS = {
    json::field<&Block::header>("header"),
    json::field<&Block::transactions>("transactions"),
    // Missing, null, or (in the array form) left off: absent.
    json::field<&Block::seal>("seal", Presence::Defaulted),
    json::field<&Block::bft>("bft", Presence::Defaulted),
};

}  // namespace

json::Status read_value(json::Reader& r, Block& out) {
    Block block;
    if (auto s = json::read_record(r, BLOCK_EXPECTED, BLOCK_FIELDS, block); !s) return s;
    out = std::move(block);
    return {};
}

void write_value(json::Writer& w, const Block& v) {
    w.begin_object();
    w.key("header");
    write_value(w, v.header);
    w.key("transactions");
    write_value(w, v.transactions);
    w.key("seal");
    write_value(w, v.seal);
    // Unlike "seal", whose key is written in either case, an absent bft leaves no key at all, so
    // such a block has three keys.
    if (v.bft) {
        w.key("bft");
        write_value(w, *v.bft);
    }
    w.end_object();
}

json::Status read_value(json::Reader& r, Header& out) {
    Header header;
    if (auto s = json::read_record(r, HEADER_EXPECTED, HEADER_FIELDS, header); !s) return s;
    out = std::move(header);
    return {};
}

// The difficulty is written as a hex string, while the other integers, nonce and base fee
// included, are bare numbers.
void write_value(json::Writer& w, const Header& v) {
    w.begin_object();
    w.key("parent_hash");
    write_value(w, v.parent_hash);
    w.key("ommers_hash");
    write_value(w, v.ommers_hash);
    w.key("beneficiary");
    write_value(w, v.beneficiary);
    w.key("state_root");
    write_value(w, v.state_root);
    w.key("transactions_root");
    write_value(w, v.transactions_root);
    w.key("receipts_root");
    write_value(w, v.receipts_root);
    w.key("logs_bloom");
    write_value(w, v.logs_bloom);
    w.key("difficulty");
    write_value(w, v.difficulty);
    w.key("number");
    w.u64(v.number);
    w.key("gas_limit");
    w.u64(v.gas_limit);
    w.key("gas_used");
    w.u64(v.gas_used);
    w.key("timestamp");
    w.u64(v.timestamp);
    w.key("extra_data");
    write_value(w, v.extra_data);
    w.key("mix_hash");
    write_value(w, v.mix_hash);
    w.key("nonce");
    w.u64(v.nonce);
    w.key("base_fee_per_gas");
    w.u128(v.base_fee_per_gas);
    w.end_object();
}

}  // namespace tessaril_types::block
