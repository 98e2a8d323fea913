/*
 * Parses Ed25519 keys and signatures, signs through libsodium, and checks signatures under a
 * permissive and a strict rule. The permissive check runs on the curve arithmetic here: R and the
 * key are decoded to points, the SHA-512 challenge and s become scalars, and one interleaved
 * double multiplication feeds a comparison with the identity. The strict check hands the raw bytes
 * to libsodium. A parsed public key keeps its received bytes, which are hashed, beside its decoded
 * point, so repeated permissive checks skip decoding.
 */
#include "tessaril/ed25519/ed25519.hpp"

#include <sodium.h>

#include <cstring>

#include "edwards.hpp"
#include "scalar.hpp"
#include "tessaril/check.hpp"

namespace tessaril::ed25519 {
namespace {

using namespace detail;

// load_point and store_point copy sizeof(P3) raw bytes, so a differing size would overrun the
// limbs or leave some unset.
static_assert(sizeof(P3) == sizeof(PointStorage), "a decoded key stores exactly one extended point");

// sodium_init returns 1 when the library is already initialised, so only a negative result is a
// failure. The static makes the call happen once, even with several threads.
void ensure_sodium() {
    static const bool ready = sodium_init() >= 0;
    TESSARIL_CHECK(ready);
}

P3 load_point(const PointStorage& s) {
    P3 p;
    std::memcpy(&p, s.limbs.data(), sizeof p);
    return p;
}

PointStorage store_point(const P3& p) {
    PointStorage s;
    std::memcpy(s.limbs.data(), &p, sizeof p);
    return s;
}

// The odd multiples B, 3B, ..., 127B of the base point, for width-8 digits.
constexpr int BASE_WINDOW = 8;
// Width-w digits are odd and below 2^(w-1) in magnitude, which leaves 2^(w-2) positive values: 64
// for w = 8.
constexpr int BASE_TABLE_SIZE = 1 << (BASE_WINDOW - 2);
// Per-key table: A, 3A, ..., 15A, for width-5 digits.
constexpr int KEY_WINDOW = 5;
constexpr int KEY_TABLE_SIZE = 1 << (KEY_WINDOW - 2);

const std::array<Niels, BASE_TABLE_SIZE>& base_table() {
    static const std::array<Niels, BASE_TABLE_SIZE> table = [] {
        // The base point is the point with y = 4/5 and x even.
        std::uint8_t encoded[32];
        std::memset(encoded, 0x66, sizeof encoded);
        encoded[0] = 0x58;
        P3 b{};
        TESSARIL_CHECK(decode_permissive(encoded, b));
        const Cached b2 = to_cached(to_p3(dbl(to_p2(b))));
        std::array<Niels, BASE_TABLE_SIZE> t{};
        P3 cur = b;
        for (int i = 0; i < BASE_TABLE_SIZE; ++i) {
            // t[i] holds (2i + 1)B. Normalising to Z = 1 costs an inversion per entry, once, and
            // saves a multiplication in each later addition.
            t[i] = to_niels(cur);
            cur = to_p3(add_cached<false>(cur, b2));
        }
        return t;
    }();
    return table;
}

// a A + b B, variable time (Straus' interleaving of two width-w NAFs: one
// shared chain of doublings, an addition wherever either scalar has a digit).
P3 double_scalar_mul_vartime(const Scalar& a, const P3& A, const Scalar& b) {
    std::int8_t naf_a[256], naf_b[256];
    scalar_wnaf(a, KEY_WINDOW, naf_a);
    scalar_wnaf(b, BASE_WINDOW, naf_b);

    Cached key_table[KEY_TABLE_SIZE];
    const Cached a2 = to_cached(to_p3(dbl(to_p2(A))));
    P3 cur = A;
    key_table[0] = to_cached(cur);
    for (int i = 1; i < KEY_TABLE_SIZE; ++i) {
        cur = to_p3(add_cached<false>(cur, a2));
        key_table[i] = to_cached(cur);
    }
    const auto& btab = base_table();

    int i = 255;
    while (i >= 0 && naf_a[i] == 0 && naf_b[i] == 0) --i;
    // Without this return the zeroed t would become (0 : 0 : 0 : 0), which is no point yet passes
    // the final test in verify_decoded.
    if (i < 0) return P3_IDENTITY;

    P2 r = to_p2(P3_IDENTITY);
    Completed t{};
    for (; i >= 0; --i) {
        // Doubling ignores T, so r stays projective and T is computed just when a digit calls for
        // an addition.
        t = dbl(r);
        // An odd digit d selects entry |d| / 2: d = 5 gives index 2, holding 5A, and d = -5
        // subtracts that same entry.
        if (const int d = naf_a[i]; d > 0) t = add_cached<false>(to_p3(t), key_table[d / 2]);
        else if (d < 0) t = add_cached<true>(to_p3(t), key_table[-d / 2]);
        if (const int d = naf_b[i]; d > 0) t = add_niels<false>(to_p3(t), btab[d / 2]);
        else if (d < 0) t = add_niels<true>(to_p3(t), btab[-d / 2]);
        r = to_p2(t);
    }
    return to_p3(t);
}

// The ZIP-215 check for a decoded key A (whose received bytes are
// `a_bytes`) and a 64-byte signature.
bool verify_decoded(const P3& A, const std::uint8_t* a_bytes, ByteView message, const std::uint8_t* sig) {
    // Refusing s >= L stops s + L from passing as a second signature, and keeps s within the range
    // scalar_wnaf accepts.
    if (!scalar_is_canonical(sig + 32)) return false;
    P3 R{};
    if (!decode_permissive(sig, R)) return false;

    std::uint8_t h[64];
    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    // The hash takes R and A as received. Permissive decoding accepts several encodings of some
    // points, so encoding them again could change k.
    crypto_hash_sha512_update(&st, sig, 32);
    crypto_hash_sha512_update(&st, a_bytes, 32);
    crypto_hash_sha512_update(&st, message.data(), message.size());
    crypto_hash_sha512_final(&st, h);
    const Scalar k = scalar_reduce_wide(h);
    const Scalar s = scalar_from_bytes(sig + 32);

    // [8](sB - kA - R) = 0
    const P3 sb_minus_ka = double_scalar_mul_vartime(k, neg(A), s);
    P2 q = to_p2(add_cached<true>(sb_minus_ka, to_cached(R)));
    // Three doublings multiply by the cofactor 8, which removes any small-order part of the
    // difference before the comparison.
    q = to_p2(dbl(q));
    q = to_p2(dbl(q));
    q = to_p2(dbl(q));
    return fe_is_zero(q.X) && fe_is_zero(fe_sub(q.Y, q.Z));
}

}  // namespace

std::string_view message(Ed25519Error e) noexcept {
    switch (e) {
        case Ed25519Error::InvalidSliceLength: return "Invalid length when parsing byte slice.";
        case Ed25519Error::MalformedPublicKey: return "Malformed public key encoding.";
        case Ed25519Error::InvalidSignature: return "Invalid signature.";
    }
    return "Ed25519 error";
}

Result<Signature, Ed25519Error> Signature::from_slice(ByteView bytes) {
    if (bytes.size() != SIGNATURE_SIZE) return Ed25519Error::InvalidSliceLength;
    Signature s;
    std::memcpy(s.bytes.data(), bytes.data(), SIGNATURE_SIZE);
    return s;
}

// Decodes once and stores the point beside the unmodified input bytes, since verification hashes
// those. Non-canonical y values are accepted.
Result<PublicKey, Ed25519Error> PublicKey::from_slice(ByteView bytes) {
    if (bytes.size() != PUBLIC_KEY_SIZE) return Ed25519Error::InvalidSliceLength;
    P3 point{};
    if (!decode_permissive(bytes.data(), point)) return Ed25519Error::MalformedPublicKey;
    PublicKey key;
    std::memcpy(key.m_bytes.data(), bytes.data(), PUBLIC_KEY_SIZE);
    key.m_point = store_point(point);
    return key;
}

Result<void, Ed25519Error> PublicKey::verify(ByteView message, const Signature& signature) const {
    if (!verify_decoded(load_point(m_point), m_bytes.data(), message, signature.bytes.data())) {
        return Ed25519Error::InvalidSignature;
    }
    return {};
}

bool PublicKey::verify_strict(ByteView message, const Signature& signature) const {
    // The namespace qualifier reaches the free function; the bare name would find this member
    // first.
    return ed25519::verify_strict(m_bytes, message, signature.bytes);
}

PrivateKey PrivateKey::from_seed(const std::array<std::uint8_t, SEED_SIZE>& seed) {
    ensure_sodium();
    std::array<std::uint8_t, 64> secret{};
    std::uint8_t pk[PUBLIC_KEY_SIZE];
    // libsodium's 64-byte secret key is the seed followed by the public key, a layout that seed()
    // relies on.
    TESSARIL_CHECK(crypto_sign_seed_keypair(pk, secret.data(), seed.data()) == 0);
    auto pub = PublicKey::from_slice(pk);
    TESSARIL_CHECK(pub.has_value());  // a derived key is a multiple of the base point
    PrivateKey key(secret, std::move(pub).value());
    sodium_memzero(secret.data(), secret.size());
    return key;
}

Result<PrivateKey, Ed25519Error> PrivateKey::from_slice(ByteView seed) {
    if (seed.size() != SEED_SIZE) return Ed25519Error::InvalidSliceLength;
    std::array<std::uint8_t, SEED_SIZE> s{};
    std::memcpy(s.data(), seed.data(), SEED_SIZE);
    PrivateKey key = from_seed(s);
    sodium_memzero(s.data(), s.size());
    return key;
}

PrivateKey::~PrivateKey() { sodium_memzero(m_secret.data(), m_secret.size()); }

std::array<std::uint8_t, SEED_SIZE> PrivateKey::seed() const noexcept {
    std::array<std::uint8_t, SEED_SIZE> s{};
    std::memcpy(s.data(), m_secret.data(), SEED_SIZE);
    return s;
}

Signature PrivateKey::sign(ByteView message) const {
    ensure_sodium();
    Signature sig;
    TESSARIL_CHECK(crypto_sign_detached(sig.bytes.data(), nullptr, message.data(), message.size(), m_secret.data()) == 0);
    return sig;
}

bool verify_zip215(ByteView public_key, ByteView message, ByteView signature) noexcept {
    // verify_decoded takes bare pointers, so the sizes have to be settled here.
    if (public_key.size() != PUBLIC_KEY_SIZE || signature.size() != SIGNATURE_SIZE) return false;
    P3 a{};
    if (!decode_permissive(public_key.data(), a)) return false;
    return verify_decoded(a, public_key.data(), message, signature.data());
}

bool verify_strict(ByteView public_key, ByteView message, ByteView signature) noexcept {
    if (public_key.size() != PUBLIC_KEY_SIZE || signature.size() != SIGNATURE_SIZE) return false;
    ensure_sodium();
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

}  // namespace tessaril::ed25519
