#include "tessaril/secp256k1.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <algorithm>
#include <cstring>

#include "tessaril/check.hpp"
#include "tessaril/keccak.hpp"

namespace tessaril::secp256k1 {
namespace {

// The group order n and floor(n / 2), big-endian.
constexpr std::array<std::uint8_t, 32> ORDER = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe,
    0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48, 0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};
constexpr std::array<std::uint8_t, 32> HALF_ORDER = {
    0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0x5d, 0x57, 0x6e, 0x73, 0x57, 0xa4, 0x50, 0x1d, 0xdf, 0xe9, 0x2f, 0x46, 0x68, 0x1b, 0x20, 0xa0};

// Big-endian comparison of two 32-byte numbers.
int compare(std::span<const std::uint8_t, 32> a, std::span<const std::uint8_t, 32> b) noexcept {
    return std::memcmp(a.data(), b.data(), 32);
}

bool in_scalar_range(std::span<const std::uint8_t, 32> v) noexcept {
    const bool zero = std::all_of(v.begin(), v.end(), [](std::uint8_t b) { return b == 0; });
    return !zero && compare(v, ORDER) < 0;
}

// The library context, made once. Signing needs a created context (the
// library's static one cannot sign); it is randomized once for side-channel blinding,
// which changes no result, and only read afterwards, which the library
// allows from any number of threads.
class Context {
public:
    Context() : m_ctx(secp256k1_context_create(SECP256K1_CONTEXT_NONE)) {
        TESSARIL_CHECK(m_ctx != nullptr);
        unsigned char seed[32];
        // Blinding is a hardening only: without it the context is still correct,
        // so a failure to seed or to blind is not an error.
        if (RAND_bytes(seed, sizeof seed) == 1) {
            [[maybe_unused]] const int blinded = secp256k1_context_randomize(m_ctx, seed);
        }
    }
    ~Context() { secp256k1_context_destroy(m_ctx); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    [[nodiscard]] const secp256k1_context* get() const noexcept { return m_ctx; }

private:
    secp256k1_context* m_ctx;
};

const secp256k1_context* context() {
    static const Context ctx;
    return ctx.get();
}

void hmac_sha256(const std::uint8_t key[32], ByteView data, std::uint8_t out[32]) {
    unsigned int len = 32;
    const unsigned char* r = HMAC(EVP_sha256(), key, 32, data.data(), data.size(), out, &len);
    TESSARIL_CHECK(r != nullptr && len == 32);
}

// RFC 6979 (section 3.2) with HMAC-SHA-256, except that the digest enters the
// generator as its 32 bytes unreduced, as the chain's signer has it. The
// library's own generator reduces the digest modulo n first, which gives
// another nonce for a digest >= n. `attempt` asks for the candidate after
// `attempt` rejected ones: the library rejects a candidate of zero or not
// below n (and one that yields r or s of zero) and asks again.
int nonce_unreduced_digest(unsigned char* nonce32, const unsigned char* msg32, const unsigned char* key32,
                           const unsigned char* /*algo16*/, void* /*data*/, unsigned int attempt) {
    std::uint8_t k[32];
    std::uint8_t v[32];
    std::memset(k, 0x00, 32);
    std::memset(v, 0x01, 32);
    std::uint8_t buf[32 + 1 + 32 + 32];
    for (std::uint8_t round = 0; round < 2; ++round) {
        std::memcpy(buf, v, 32);
        buf[32] = round;
        std::memcpy(buf + 33, key32, 32);
        std::memcpy(buf + 65, msg32, 32);
        hmac_sha256(k, buf, k);
        hmac_sha256(k, ByteView(v, 32), v);
    }
    hmac_sha256(k, ByteView(v, 32), v);
    for (unsigned int i = 0; i < attempt; ++i) {
        std::memcpy(buf, v, 32);
        buf[32] = 0x00;
        hmac_sha256(k, ByteView(buf, 33), k);
        hmac_sha256(k, ByteView(v, 32), v);
        hmac_sha256(k, ByteView(v, 32), v);
    }
    std::memcpy(nonce32, v, 32);
    OPENSSL_cleanse(k, sizeof k);
    OPENSSL_cleanse(buf, sizeof buf);
    return 1;
}

PublicKey serialize(const secp256k1_pubkey& key) {
    unsigned char out[65];
    std::size_t len = sizeof out;
    const int ok = secp256k1_ec_pubkey_serialize(context(), out, &len, &key, SECP256K1_EC_UNCOMPRESSED);
    TESSARIL_CHECK(ok == 1 && len == 65);
    PublicKey pk;
    std::memcpy(pk.data(), out + 1, 64);
    return pk;
}

}  // namespace

std::string Secp256k1Error::message() const {
    switch (kind) {
    case Kind::BadSignature: return "signature error";
    case Kind::RecoverFailed: return "failed to recover signer from signature";
    case Kind::InvalidSecret: return "invalid secret key";
    }
    return "signature error";
}

bool is_valid_secret(Secret secret) noexcept { return in_scalar_range(secret); }

Result<PublicKey, Secp256k1Error> public_key_from_secret(Secret secret) {
    if (!is_valid_secret(secret)) return Secp256k1Error{Secp256k1Error::Kind::InvalidSecret};
    secp256k1_pubkey key;
    if (secp256k1_ec_pubkey_create(context(), &key, secret.data()) != 1)
        return Secp256k1Error{Secp256k1Error::Kind::InvalidSecret};
    return serialize(key);
}

Result<RecoverableSignature, Secp256k1Error> sign_recoverable(Secret secret, Digest digest) {
    if (!is_valid_secret(secret)) return Secp256k1Error{Secp256k1Error::Kind::InvalidSecret};
    secp256k1_ecdsa_recoverable_signature sig;
    if (secp256k1_ecdsa_sign_recoverable(context(), &sig, digest.data(), secret.data(), nonce_unreduced_digest,
                                         nullptr) != 1)
        return Secp256k1Error{Secp256k1Error::Kind::BadSignature};
    unsigned char compact[64];
    int recid = 0;
    (void)secp256k1_ecdsa_recoverable_signature_serialize_compact(context(), compact, &recid, &sig);
    RecoverableSignature out;
    std::memcpy(out.r.data(), compact, 32);
    std::memcpy(out.s.data(), compact + 32, 32);
    // The library already returns the low s with its matching recovery id.
    // Bit 1 of its id (R's x was >= n, chance about 2^-128) has no place in
    // the chain's one-bit parity; such a signature does not recover, exactly
    // as under the chain's own rule.
    out.recovery_id = static_cast<std::uint8_t>(recid & 1);
    TESSARIL_CHECK(compare(out.s, HALF_ORDER) <= 0);
    return out;
}

Result<PublicKey, Secp256k1Error> recover_public_key(Digest digest, Scalar r, Scalar s, std::uint8_t recovery_id) {
    if (!in_scalar_range(r) || !in_scalar_range(s) || recovery_id > 1)
        return Secp256k1Error{Secp256k1Error::Kind::BadSignature};
    unsigned char compact[64];
    std::memcpy(compact, r.data(), 32);
    std::memcpy(compact + 32, s.data(), 32);
    secp256k1_ecdsa_recoverable_signature sig;
    if (secp256k1_ecdsa_recoverable_signature_parse_compact(context(), &sig, compact, recovery_id) != 1)
        return Secp256k1Error{Secp256k1Error::Kind::BadSignature};
    // Fails when no point has x = r or when the key would be the point at
    // infinity. The library reduces the digest modulo n itself.
    secp256k1_pubkey key;
    if (secp256k1_ecdsa_recover(context(), &key, &sig, digest.data()) != 1)
        return Secp256k1Error{Secp256k1Error::Kind::RecoverFailed};
    // Verifying (e, r, s) against a key recovered from that same triple
    // cannot fail, so what remains of the verification is its low-s rule.
    if (compare(s, HALF_ORDER) > 0) return Secp256k1Error{Secp256k1Error::Kind::RecoverFailed};
    return serialize(key);
}

namespace {

std::array<std::uint8_t, 32> sha256_of(ByteView message) noexcept {
    std::array<std::uint8_t, 32> d{};
    unsigned int len = 0;
    const int ok = EVP_Digest(message.data(), message.size(), d.data(), &len, EVP_sha256(), nullptr);
    TESSARIL_CHECK(ok == 1 && len == 32);
    return d;
}

bool parse_compressed(ByteView key, secp256k1_pubkey& out) noexcept {
    if (key.size() != COMPRESSED_PUBLIC_KEY_SIZE || (key[0] != 0x02 && key[0] != 0x03)) return false;
    return secp256k1_ec_pubkey_parse(context(), &out, key.data(), key.size()) == 1;
}

}  // namespace

Result<CompressedPublicKey, Secp256k1Error> compressed_public_key_from_secret(Secret secret) {
    if (!is_valid_secret(secret)) return Secp256k1Error{Secp256k1Error::Kind::InvalidSecret};
    secp256k1_pubkey key;
    if (secp256k1_ec_pubkey_create(context(), &key, secret.data()) != 1)
        return Secp256k1Error{Secp256k1Error::Kind::InvalidSecret};
    CompressedPublicKey out{};
    std::size_t len = out.size();
    const int ok = secp256k1_ec_pubkey_serialize(context(), out.data(), &len, &key, SECP256K1_EC_COMPRESSED);
    TESSARIL_CHECK(ok == 1 && len == out.size());
    return out;
}

bool is_valid_compressed_public_key(ByteView key) noexcept {
    secp256k1_pubkey parsed;
    return parse_compressed(key, parsed);
}

bool verify_der_sha256(ByteView compressed_key, ByteView message, ByteView der_signature) noexcept {
    secp256k1_pubkey key;
    if (!parse_compressed(compressed_key, key)) return false;
    // The library aborts on a null input pointer, which an empty span may carry.
    if (der_signature.empty()) return false;
    secp256k1_ecdsa_signature sig;
    // The DER reader is strict (minimal lengths and integers); r or s of n
    // or more parse as zero and fail below.
    if (secp256k1_ecdsa_signature_parse_der(context(), &sig, der_signature.data(), der_signature.size()) != 1)
        return false;
    const auto digest = sha256_of(message);
    // Verification itself refuses s above n/2.
    return secp256k1_ecdsa_verify(context(), &sig, digest.data(), &key) == 1;
}

Result<Bytes, Secp256k1Error> sign_der_sha256(Secret secret, ByteView message) {
    if (!is_valid_secret(secret)) return Secp256k1Error{Secp256k1Error::Kind::InvalidSecret};
    const auto digest = sha256_of(message);
    secp256k1_ecdsa_signature sig;
    if (secp256k1_ecdsa_sign(context(), &sig, digest.data(), secret.data(), nullptr, nullptr) != 1)
        return Secp256k1Error{Secp256k1Error::Kind::BadSignature};
    unsigned char der[72];
    std::size_t len = sizeof der;
    const int ok = secp256k1_ecdsa_signature_serialize_der(context(), der, &len, &sig);
    TESSARIL_CHECK(ok == 1);
    return Bytes(der, der + len);
}

std::array<std::uint8_t, 20> address_of(const PublicKey& public_key) noexcept {
    const auto h = keccak::keccak256(public_key);
    std::array<std::uint8_t, 20> out;
    std::memcpy(out.data(), h.data() + 12, 20);
    return out;
}

}  // namespace tessaril::secp256k1
