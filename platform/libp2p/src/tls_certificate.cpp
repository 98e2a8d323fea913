/*
 * Makes and checks the self-signed X.509 certificates that bind a TLS key to a libp2p host key.
 * generate creates a new certificate key, has the host key sign its public half, and puts that
 * signature with the host's public key into a certificate extension. verify goes the other way: it
 * checks the certificate itself, pulls out the extension, checks the host signature and derives
 * the peer id. Both sides must build the same signed message, SIGNATURE_PREFIX followed by the
 * key's SubjectPublicKeyInfo in DER. Failures come back as CertError values.
 */
#include "tessaril/libp2p/tls_certificate.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <ctime>
#include <memory>

namespace tessaril::libp2p::tls {

// number is used for ChainLength alone, and detail appears only for the kinds whose text ends in
// it; other kinds ignore both.
std::string CertError::message() const {
    switch (kind) {
    case Kind::ChainLength: return "expected exactly one certificate, got " + std::to_string(number);
    case Kind::Malformed: return "malformed certificate: " + detail;
    case Kind::BadSelfSignature: return "certificate self-signature does not verify";
    case Kind::NotYetValid: return "certificate is not valid yet";
    case Kind::Expired: return "certificate has expired";
    case Kind::MissingExtension: return "certificate has no libp2p public key extension";
    case Kind::DuplicateExtension: return "certificate has more than one libp2p public key extension";
    case Kind::UnknownCriticalExtension: return "unknown critical extension " + detail;
    case Kind::SignedKey: return "libp2p public key extension: " + detail;
    case Kind::BadExtensionSignature: return "libp2p public key extension signature does not verify";
    case Kind::WrongPeerId: return "wrong peer id";
    case Kind::Generation: return "certificate generation failed: " + detail;
    }
    return "certificate error";
}

// ---------------------------------------------------------------- SignedKey DER

namespace {

constexpr std::uint8_t TAG_SEQUENCE = 0x30;
constexpr std::uint8_t TAG_OCTET_STRING = 0x04;

// Writes a DER length. Below 128 it is a single byte; otherwise a byte holding 0x80 plus the count
// of length bytes comes first, then the length in big-endian order. For 300 (0x12C) the loop
// stores 2C, 01 with k = 2, and the output is 82 01 2C.
void put_length(Bytes& out, std::size_t n) {
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
        return;
    }
    std::array<std::uint8_t, sizeof(std::size_t)> be{};
    std::size_t k = 0;
    for (std::size_t v = n; v != 0; v >>= 8) be[k++] = static_cast<std::uint8_t>(v);
    out.push_back(static_cast<std::uint8_t>(0x80 | k));
    while (k > 0) out.push_back(be[--k]);
}

void put_tlv(Bytes& out, std::uint8_t tag, ByteView value) {
    out.push_back(tag);
    put_length(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
}

/// Reads one tag-length-value at the front of `in`, advancing it; the
/// value view is into `in`'s bytes.
Result<ByteView, std::string> take_tlv(ByteView& in, std::uint8_t tag, std::string_view what) {
    // On failure the text names the element through `what`, and `in` stays where it was.
    if (in.empty()) return "missing " + std::string(what);
    if (in[0] != tag) return std::string(what) + " has the wrong tag";
    if (in.size() < 2) return std::string(what) + " ends inside its length";
    std::size_t length = in[1];
    std::size_t header = 2;
    if (length & 0x80) {
        const std::size_t k = length & 0x7f;
        // Values here are far below 4 GiB; indefinite (k = 0) is not DER.
        if (k == 0 || k > 4) return std::string(what) + " has an unsupported length form";
        // Checked before the length bytes are read, since k comes from the input. With at most
        // four bytes the shift below can't overflow a 32-bit size.
        if (in.size() < 2 + k) return std::string(what) + " ends inside its length";
        length = 0;
        for (std::size_t i = 0; i < k; ++i) length = (length << 8) | in[2 + i];
        // DER allows one encoding per length, so a leading zero byte (82 00 90) or a long form for
        // a value that fits the short one (81 05) is refused.
        if (in[2] == 0 || length < 0x80) return std::string(what) + " has a non-minimal length";
        header += k;
    }
    // The checks above guarantee header <= in.size(), so the subtraction can't wrap, while header
    // + length could on a 32-bit platform.
    if (in.size() - header < length) return std::string(what) + " runs past its end";
    ByteView value = in.subspan(header, length);
    in = in.subspan(header + length);
    return value;
}

}  // namespace

// Built from the inside out, because the SEQUENCE length precedes its contents. A 36-byte key and
// a 64-byte signature take 38 + 66 = 104 bytes, so the result starts with 30 68 and is 106 bytes
// long.
Bytes SignedKey::encode() const {
    Bytes body;
    put_tlv(body, TAG_OCTET_STRING, public_key);
    put_tlv(body, TAG_OCTET_STRING, signature);
    Bytes out;
    put_tlv(out, TAG_SEQUENCE, body);
    return out;
}

// Strict inverse of encode: both fields in this order, with nothing left over inside the SEQUENCE
// or after it. The fields are copied, so the result does not depend on the lifetime of `der`.
Result<SignedKey, std::string> SignedKey::decode(ByteView der) {
    ByteView in = der;
    auto body = take_tlv(in, TAG_SEQUENCE, "SignedKey");
    if (!body) return body.error();
    if (!in.empty()) return std::string("bytes after SignedKey");
    auto key = take_tlv(*body, TAG_OCTET_STRING, "publicKey");
    if (!key) return key.error();
    auto signature = take_tlv(*body, TAG_OCTET_STRING, "signature");
    if (!signature) return signature.error();
    if (!body->empty()) return std::string("bytes after signature");
    return SignedKey{Bytes(key->begin(), key->end()), Bytes(signature->begin(), signature->end())};
}

// ---------------------------------------------------------------- OpenSSL plumbing

namespace {

// One deleter with an overload per OpenSSL type, so that Owned works for each of them and early
// returns free what was built so far.
struct Free {
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
    void operator()(X509* p) const noexcept { X509_free(p); }
    void operator()(X509_EXTENSION* p) const noexcept { X509_EXTENSION_free(p); }
    void operator()(ASN1_OBJECT* p) const noexcept { ASN1_OBJECT_free(p); }
    void operator()(ASN1_OCTET_STRING* p) const noexcept { ASN1_OCTET_STRING_free(p); }
    void operator()(BIGNUM* p) const noexcept { BN_free(p); }
    void operator()(PKCS8_PRIV_KEY_INFO* p) const noexcept { PKCS8_PRIV_KEY_INFO_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// Reports the oldest queued OpenSSL error and clears the rest, so that a later failure on this
// thread doesn't pick up a stale one. With an empty queue the text is `what` alone.
std::string openssl_text(std::string_view what) {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return std::string(what);
    std::array<char, 256> buf{};
    ERR_error_string_n(e, buf.data(), buf.size());
    return std::string(what) + ": " + buf.data();
}

CertError generation(std::string_view what) { return CertError{CertError::Kind::Generation, openssl_text(what), 0}; }

// Second half of OpenSSL's two-step encoding: the caller first asks for the length with a null
// pointer, then `write` fills the buffer. OpenSSL advances the pointer it is given, hence the
// separate p. A zero or negative length yields empty Bytes, which the callers that build keys and
// certificates treat as failure.
template <class F>
Bytes der_of(int length, F write) {
    if (length <= 0) return {};
    Bytes out(static_cast<std::size_t>(length));
    unsigned char* p = out.data();
    write(&p);
    return out;
}

// The 1 restricts parsing to dotted numbers, so OpenSSL's names for objects are not accepted. The
// result is null if the text is no valid OID.
Owned<ASN1_OBJECT> object_of(std::string_view dotted) {
    return Owned<ASN1_OBJECT>(OBJ_txt2obj(std::string(dotted).c_str(), 1));
}

std::string dotted_of(const ASN1_OBJECT* obj) {
    std::array<char, 128> buf{};
    const int n = OBJ_obj2txt(buf.data(), static_cast<int>(buf.size()), obj, 1);
    return n > 0 ? std::string(buf.data()) : std::string("(unreadable)");
}

// Appends at the end (-1). OpenSSL copies both the value and the extension, so the local objects
// are freed here and the certificate keeps its own.
Result<void, CertError> add_extension(X509* x, std::string_view oid, bool critical, ByteView value) {
    auto obj = object_of(oid);
    if (!obj) return CertError{CertError::Kind::Generation, "invalid extension OID " + std::string(oid), 0};
    Owned<ASN1_OCTET_STRING> data(ASN1_OCTET_STRING_new());
    if (!data || ASN1_OCTET_STRING_set(data.get(), value.data(), static_cast<int>(value.size())) != 1)
        return generation("extension value");
    Owned<X509_EXTENSION> ext(X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), critical ? 1 : 0, data.get()));
    if (!ext || X509_add_ext(x, ext.get(), -1) != 1) return generation("extension");
    return {};
}

/// Extensions whose meaning is standard: marked critical, they do not stop
/// us (none limits what a self-signed peer certificate may do here).
bool known_extension(int nid) {
    // An OID that OpenSSL has no entry for arrives as NID_undef and takes the default branch.
    switch (nid) {
    case NID_basic_constraints:
    case NID_key_usage:
    case NID_ext_key_usage:
    case NID_subject_alt_name:
    case NID_subject_key_identifier:
    case NID_authority_key_identifier:
        return true;
    default:
        return false;
    }
}

}  // namespace

// ---------------------------------------------------------------- making certificates

Result<CertificateKey, CertError> CertificateKey::generate() {
    // Creates a key of its own for the certificate, independent of the host key, which may be of
    // another type. It is kept in two encodings: the private key for the TLS library and the
    // public key info that sign_key covers.
    Owned<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) return generation("P-256 key");
    CertificateKey out;
    {
        // PKCS#8: the form TLS libraries load without being told the key type.
        Owned<PKCS8_PRIV_KEY_INFO> info(EVP_PKEY2PKCS8(key.get()));
        if (!info) return generation("PKCS#8 key");
        out.private_der = der_of(i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr),
                                 [&](unsigned char** p) { i2d_PKCS8_PRIV_KEY_INFO(info.get(), p); });
    }
    out.spki_der = der_of(i2d_PUBKEY(key.get(), nullptr), [&](unsigned char** p) { i2d_PUBKEY(key.get(), p); });
    if (out.private_der.empty() || out.spki_der.empty()) return generation("key encoding");
    return out;
}

// The prefix ties the signature to this use, so a host signature made for another purpose can't
// stand in for it. The public key travels in its protobuf encoding, the form verify decodes.
Result<SignedKey, CertError> sign_key(const Keypair& host, ByteView spki_der) {
    Bytes message(SIGNATURE_PREFIX.begin(), SIGNATURE_PREFIX.end());
    message.insert(message.end(), spki_der.begin(), spki_der.end());
    auto signature = host.sign(message);
    if (!signature) return CertError{CertError::Kind::Generation, signature.error().message(), 0};
    return SignedKey{host.public_key().encode_protobuf(), std::move(*signature)};
}

// Builds exactly what the parameters describe, without judging validity dates or extensions;
// generate supplies the usual values. Subject and issuer names are left empty, since verify does
// not look at them.
Result<Bytes, CertError> make_certificate(const CertificateKey& key, const CertificateParams& params) {
    // d2i functions advance the pointer they are given, so they get a copy.
    const unsigned char* p = key.private_der.data();
    Owned<EVP_PKEY> pkey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key.private_der.size())));
    if (!pkey) return generation("certificate key");
    Owned<X509> x(X509_new());
    if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) return generation("certificate");

    // A random positive serial: nothing orders these certificates.
    std::array<unsigned char, 16> serial{};
    if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1) return generation("serial");
    // Clearing the top bit keeps the value below 2^127, so its DER integer needs no leading zero
    // byte and takes at most 16 bytes.
    serial[0] &= 0x7f;
    Owned<BIGNUM> bn(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
    if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get()))) return generation("serial");

    const std::time_t from = std::chrono::system_clock::to_time_t(params.not_before);
    const std::time_t until = std::chrono::system_clock::to_time_t(params.not_after);
    if (!ASN1_TIME_set(X509_getm_notBefore(x.get()), from) || !ASN1_TIME_set(X509_getm_notAfter(x.get()), until))
        return generation("validity");
    if (X509_set_pubkey(x.get(), pkey.get()) != 1) return generation("public key");
    if (params.signed_key) {
        // Added as non-critical, so a general X.509 parser that doesn't know the extension need
        // not reject the certificate for it.
        auto added = add_extension(x.get(), EXTENSION_OID, false, *params.signed_key);
        if (!added) return added.error();
    }
    for (const auto& e : params.extensions) {
        auto added = add_extension(x.get(), e.oid, e.critical, e.value);
        if (!added) return added.error();
    }
    // Must come after every field and extension is set, because the signature covers them all.
    // X509_sign returns the signature size, so success is any positive number.
    if (X509_sign(x.get(), pkey.get(), EVP_sha256()) <= 0) return generation("signing");
    Bytes der = der_of(i2d_X509(x.get(), nullptr), [&](unsigned char** out) { i2d_X509(x.get(), out); });
    if (der.empty()) return generation("encoding");
    return der;
}

Result<Certificate, CertError> generate(const Keypair& host, std::chrono::system_clock::time_point now) {
    auto key = CertificateKey::generate();
    if (!key) return key.error();
    // Must sign the same key that goes to make_certificate below; otherwise the extension would
    // vouch for a key the certificate doesn't hold.
    auto signed_key = sign_key(host, key->spki_der);
    if (!signed_key) return signed_key.error();
    CertificateParams params;
    // Starting an hour back lets peers whose clocks run somewhat behind accept a new certificate
    // at once. The end is 36,500 days ahead, so expiry plays no practical part.
    params.not_before = now - std::chrono::hours(1);
    params.not_after = now + std::chrono::hours(24 * 365 * 100);
    params.signed_key = signed_key->encode();
    auto der = make_certificate(*key, params);
    if (!der) return der.error();
    return Certificate{std::move(*der), std::move(*key)};
}

// ---------------------------------------------------------------- checking certificates

Result<VerifiedPeer, CertError> verify(std::span<const Bytes> chain, std::optional<PeerId> expected,
                                       std::chrono::system_clock::time_point now) {
    using Kind = CertError::Kind;
    // Checks run from the outside in: chain length, DER, self-signature, validity, extensions,
    // host signature, peer id. The first failure decides the error returned. There is no issuer to
    // follow, so a chain of any length but one is refused.
    if (chain.size() != 1) return CertError{Kind::ChainLength, {}, chain.size()};
    const Bytes& der = chain.front();
    const unsigned char* p = der.data();
    Owned<X509> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!x) return CertError{Kind::Malformed, openssl_text("not a DER certificate"), 0};
    // d2i_X509 stops at the end of the certificate and leaves p there, so any distance to the end
    // of the buffer means trailing bytes.
    if (p != der.data() + der.size()) return CertError{Kind::Malformed, "bytes after the certificate", 0};

    // Borrowed from x and not to be freed; it stays valid as long as x does.
    EVP_PKEY* key = X509_get0_pubkey(x.get());
    if (key == nullptr) return CertError{Kind::Malformed, openssl_text("unreadable public key"), 0};
    // The result can be 0 for a mismatch or negative for an error, so only 1 counts. The queue is
    // cleared so that neither leaves text behind for a later openssl_text.
    const int self = X509_verify(x.get(), key);
    ERR_clear_error();
    if (self != 1) return CertError{Kind::BadSelfSignature, {}, 0};

    std::time_t t = std::chrono::system_clock::to_time_t(now);
    // X509_cmp_time: -1 when the certificate's time is before t, 1 after, 0 unreadable.
    const int before = X509_cmp_time(X509_get0_notBefore(x.get()), &t);
    const int after = X509_cmp_time(X509_get0_notAfter(x.get()), &t);
    if (before == 0 || after == 0) return CertError{Kind::Malformed, "unreadable validity period", 0};
    // X509_cmp_time also gives -1 when the times are equal, so a certificate is accepted in the
    // very second of notBefore and counts as expired in the second of notAfter.
    if (before > 0) return CertError{Kind::NotYetValid, {}, 0};
    if (after < 0) return CertError{Kind::Expired, {}, 0};

    auto ours = object_of(EXTENSION_OID);
    std::optional<ByteView> extension;
    // Goes through all extensions without stopping at ours, so that a duplicate or an unknown
    // critical extension further on is still found. The view kept in `extension` points into x.
    for (int i = 0; i < X509_get_ext_count(x.get()); ++i) {
        X509_EXTENSION* ext = X509_get_ext(x.get(), i);
        const ASN1_OBJECT* obj = X509_EXTENSION_get_object(ext);
        if (OBJ_cmp(obj, ours.get()) == 0) {
            if (extension) return CertError{Kind::DuplicateExtension, {}, 0};
            const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
            extension = ByteView(ASN1_STRING_get0_data(data), static_cast<std::size_t>(ASN1_STRING_length(data)));
            continue;
        }
        // X.509 requires a certificate to be refused if it has a critical extension the reader
        // doesn't understand; unknown non-critical ones are skipped.
        if (X509_EXTENSION_get_critical(ext) && !known_extension(OBJ_obj2nid(obj)))
            return CertError{Kind::UnknownCriticalExtension, dotted_of(obj), 0};
    }
    if (!extension) return CertError{Kind::MissingExtension, {}, 0};

    auto signed_key = SignedKey::decode(*extension);
    if (!signed_key) return CertError{Kind::SignedKey, signed_key.error(), 0};
    auto host = PublicKey::decode_protobuf(signed_key->public_key);
    if (!host) return CertError{Kind::SignedKey, host.error().message(), 0};

    // Rebuilds the message of sign_key from the key in this certificate. An extension copied from
    // another certificate fails here, because its signature covers a different key.
    const Bytes spki = der_of(i2d_PUBKEY(key, nullptr), [&](unsigned char** out) { i2d_PUBKEY(key, out); });
    Bytes message(SIGNATURE_PREFIX.begin(), SIGNATURE_PREFIX.end());
    message.insert(message.end(), spki.begin(), spki.end());
    if (!host->verify(message, signed_key->signature)) return CertError{Kind::BadExtensionSignature, {}, 0};

    PeerId peer = host->to_peer_id();
    // Compared last, so WrongPeerId means the certificate is otherwise valid but proves another
    // identity. Without an expected id any peer passes, and the caller learns who it is from the
    // returned VerifiedPeer.
    if (expected && *expected != peer) return CertError{Kind::WrongPeerId, {}, 0};
    return VerifiedPeer{std::move(peer), std::move(*host)};
}

}  // namespace tessaril::libp2p::tls
