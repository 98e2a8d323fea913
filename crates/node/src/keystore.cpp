/*
 * Loads or creates the node's 32-byte signing secret and derives its secp256k1 public key and
 * address. load_or_create either reads the key file through parse or draws a fresh secret and
 * writes it as hex; both ways end in from_secret, so the public key and address are computed from
 * the secret and not read from disk. SecretBytes and detail::wipe clear working copies of the
 * secret.
 */
#include "tessaril/node/keystore.hpp"

#include <string.h>

#include <algorithm>
#include <sys/random.h>

#include <cerrno>

#include "fs.hpp"
#include "tessaril/consensus/header.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/runtime/random.hpp"
#include "text.hpp"

namespace tessaril_node::keystore {

using tessaril::Result;

namespace {

constexpr std::string_view SIGNATURE_ERROR = "signature error";

KeyError invalid(std::string detail) { return KeyError{KeyError::Kind::Invalid, std::move(detail)}; }
KeyError io(detail::IoError e) { return KeyError{KeyError::Kind::Io, std::move(e.text)}; }

// Wipes a byte buffer when it goes out of scope.
template <std::size_t N>
struct SecretBytes {
    std::array<std::uint8_t, N> bytes{};
    ~SecretBytes() { ::explicit_bzero(bytes.data(), bytes.size()); }
};

}  // namespace

std::string KeyError::message() const {
    return (kind == Kind::Io ? "io error: " : "invalid key material: ") + detail;
}

tessaril::Error KeyError::to_error() const {
    // An I/O error keeps the bare detail as its cause and adds the prefixed message as context; an
    // invalid key carries the message alone.
    if (kind == Kind::Io) return tessaril::Error(detail).context(message());
    return tessaril::Error(message());
}

ValidatorKey::~ValidatorKey() { ::explicit_bzero(m_secret.data(), m_secret.size()); }

std::string ValidatorKey::address_text() const {
    return tessaril_consensus::chain::checksum_address(tessaril_types::AccountAddress{m_address});
}

Result<ValidatorKey, KeyError> ValidatorKey::from_secret(std::span<const std::uint8_t, 32> secret) {
    auto pub = tessaril::secp256k1::public_key_from_secret(secret);
    if (!pub) return invalid(std::string(SIGNATURE_ERROR));
    ValidatorKey key;
    std::copy(secret.begin(), secret.end(), key.m_secret.begin());
    key.m_public = *pub;
    key.m_address = tessaril::secp256k1::address_of(key.m_public);
    return key;
}

Result<ValidatorKey, KeyError> ValidatorKey::parse(std::string_view text) {
    std::string_view rest = detail::trim_unicode(text);
    while (rest.starts_with("0x")) rest.remove_prefix(2);
    rest = tessaril::hex::strip_prefix(rest);

    auto decoded = tessaril::hex::decode(rest);
    if (!decoded) return invalid(decoded.error().message());
    tessaril::Bytes& bytes = *decoded;
    // Exactly the 32 bytes the file holds: a shorter text is a truncated or
    // mistyped key, and padding it would silently load a different key with
    // another address.
    if (bytes.size() != 32) {
        // Bytes of the wrong length may still be most of a real key, so they are wiped on this
        // path too.
        detail::wipe(bytes);
        return invalid(std::string(SIGNATURE_ERROR));
    }
    SecretBytes<32> secret;
    std::copy(bytes.begin(), bytes.end(), secret.bytes.begin());
    detail::wipe(bytes);
    return from_secret(secret.bytes);
}

Result<ValidatorKey, KeyError> ValidatorKey::load_or_create(const std::filesystem::path& path) {
    // A path that exists is read and not replaced: if it cannot be read or parsed the call fails,
    // since a fresh key would change the node's address.
    if (detail::has_metadata(path)) {
        auto text = detail::read_key_file(path);
        if (!text) return io(std::move(text).error());
        auto key = parse(*text);
        detail::wipe(*text);
        return key;
    }

    SecretBytes<32> secret;
    // Draws again until the value is a usable secp256k1 secret: not zero and below the group
    // order.
    do {
        if (auto r = tessaril::runtime::os_random(secret.bytes); !r)
            return KeyError{KeyError::Kind::Io, r.error().message()};
    } while (!tessaril::secp256k1::is_valid_secret(secret.bytes));
    auto key = from_secret(secret.bytes);
    if (!key) return key;

    if (auto r = detail::create_dir_all(path.parent_path()); !r) return io(std::move(r).error());
    std::string text = tessaril::hex::encode(secret.bytes);
    // The key is returned only once its file is written; otherwise the node could run under an
    // address it loses at the next start.
    auto written = detail::write_new_file_atomically(path, text);
    detail::wipe(text);
    if (!written) return io(std::move(written).error());
    return key;
}

}  // namespace tessaril_node::keystore
