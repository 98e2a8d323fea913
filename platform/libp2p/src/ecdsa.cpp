/*
 * Reads, checks and writes P-256 keys and makes and verifies ECDSA signatures over SHA-256, all
 * through OpenSSL. Public keys enter through one reader that insists on the curve and on using up
 * all the input; private keys get the same checks in their own reader. OpenSSL's objects are held
 * by smart pointers, so early returns release them. Its error queue is per thread, so code that
 * reports or swallows an OpenSSL failure clears the queue.
 */
#include "ecdsa.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <limits>

#include "tessaril/check.hpp"

namespace tessaril::libp2p::detail {

void EvpKeyFree::operator()(evp_pkey_st* k) const noexcept { EVP_PKEY_free(k); }

namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using OwnedKey = std::unique_ptr<EVP_PKEY, EvpKeyFree>;

// The text of OpenSSL's most recent error on this thread, and the queue
// cleared so that it does not leak into later calls.
std::string openssl_text(const char* fallback) {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    // Zero means that OpenSSL queued no error, so the caller's own text is used.
    if (e == 0) return fallback;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

// Tests the key type before asking for the group, and compares with prime256v1, OpenSSL's name for
// P-256. Keys on other curves are refused.
bool is_p256(EVP_PKEY* key) {
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
    char name[64] = {};
    std::size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1) return false;
    return std::strcmp(name, "prime256v1") == 0;
}

Result<OwnedKey, std::string> read_public(ByteView der) {
    // OpenSSL takes the length as a long, so a size that does not fit is refused before the cast.
    if (der.size() > static_cast<std::size_t>(std::numeric_limits<long>::max())) return std::string("key too long");
    const unsigned char* p = der.data();
    OwnedKey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    if (!key) return openssl_text("not a SubjectPublicKeyInfo");
    // The decoder moves p past what it consumed; stopping short of the end means trailing bytes.
    if (p != der.data() + der.size()) return std::string("bytes after the SubjectPublicKeyInfo");
    if (!is_p256(key.get())) return std::string("not a P-256 key");
    return key;
}

// Encodes in two passes: the caller gets len by encoding to a null output, and write then fills a
// buffer of that size. The encoder advances the pointer it is given, hence the separate p.
Bytes der_of(int len, auto&& write) {
    TESSARIL_CHECK(len > 0);
    Bytes out(static_cast<std::size_t>(len));
    unsigned char* p = out.data();
    const int n = write(&p);
    TESSARIL_CHECK(n == len);
    return out;
}

}  // namespace

Result<void, std::string> ecdsa_check_public_key(ByteView spki_der) {
    auto key = TESSARIL_TRY(read_public(spki_der));
    // Only the one DER encoding of a key is taken, so that its peer id (a
    // hash of these bytes) is the one its owner computes.
    const Bytes again = der_of(i2d_PUBKEY(key.get(), nullptr), [&](unsigned char** p) { return i2d_PUBKEY(key.get(), p); });
    if (!std::equal(again.begin(), again.end(), spki_der.begin(), spki_der.end())) {
        return std::string("not the canonical encoding");
    }
    return {};
}

bool ecdsa_verify(ByteView spki_der, ByteView message, ByteView der_signature) {
    auto key = read_public(spki_der);
    if (!key) return false;
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx) return false;
    // Both calls must return exactly 1. A mismatch gives 0 and other failures may be negative, so
    // testing for non-zero would accept errors.
    bool ok = EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key->get()) == 1 &&
              EVP_DigestVerify(ctx.get(), der_signature.data(), der_signature.size(), message.data(),
                               message.size()) == 1;
    ERR_clear_error();
    return ok;
}

Result<EcdsaKey, std::string> ecdsa_read_private_key(ByteView sec1_der) {
    if (sec1_der.size() > static_cast<std::size_t>(std::numeric_limits<long>::max())) return std::string("key too long");
    const unsigned char* p = sec1_der.data();
    EVP_PKEY* raw = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(sec1_der.size()));
    if (raw == nullptr) return openssl_text("not a SEC1 private key");
    // Ownership is taken before the remaining checks, so their early returns free the key.
    EcdsaKey key(raw, EvpKeyFree{});
    if (p != sec1_der.data() + sec1_der.size()) return std::string("bytes after the private key");
    if (!is_p256(key.get())) return std::string("not a P-256 key");
    return key;
}

Bytes ecdsa_private_key_der(const EcdsaKey& key) {
    return der_of(i2d_PrivateKey(key.get(), nullptr), [&](unsigned char** p) { return i2d_PrivateKey(key.get(), p); });
}

Bytes ecdsa_public_key_der(const EcdsaKey& key) {
    return der_of(i2d_PUBKEY(key.get(), nullptr), [&](unsigned char** p) { return i2d_PUBKEY(key.get(), p); });
}

Result<Bytes, std::string> ecdsa_sign(const EcdsaKey& key, ByteView message) {
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx) return std::string("out of memory");
    std::size_t len = 0;
    // With a null output, the second call reports the largest possible signature size and signs
    // nothing.
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1) {
        return openssl_text("signing failed");
    }
    Bytes sig(len);
    if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1) {
        return openssl_text("signing failed");
    }
    // DER signatures vary in length: a P-256 one takes at most 2 + 2 * (2 + 33) = 72 bytes and is
    // often shorter. The buffer is cut to what was written.
    sig.resize(len);
    return sig;
}

}  // namespace tessaril::libp2p::detail
