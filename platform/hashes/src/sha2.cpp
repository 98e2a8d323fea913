#include "tessaril/hashes/sha2.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "tessaril/check.hpp"

namespace tessaril::hashes {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, ByteView data) {
    std::array<std::uint8_t, N> out{};
    unsigned int len = 0;
    // Fails only when OpenSSL cannot allocate or the digest is not built in;
    // neither is a property of the input.
    TESSARIL_CHECK(EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) == 1);
    TESSARIL_CHECK(len == N);
    return out;
}

}  // namespace

Sha256Digest sha256(ByteView data) { return digest<32>(EVP_sha256(), data); }
Sha512Digest sha512(ByteView data) { return digest<64>(EVP_sha512(), data); }

Sha256Digest hmac_sha256(ByteView key, ByteView message) {
    Sha256Digest out{};
    unsigned int len = 0;
    static constexpr std::uint8_t EMPTY = 0;
    // A key longer than the 64-byte block is replaced by its digest (RFC 2104);
    // doing it here keeps OpenSSL's int-sized key length in range.
    Sha256Digest hashed_key{};
    if (key.size() > 64) {
        hashed_key = sha256(key);
        key = hashed_key;
    }
    // OpenSSL treats a null key pointer as "reuse the previous key", so an
    // empty key is passed as a valid pointer with length 0.
    const std::uint8_t* key_ptr = key.empty() ? &EMPTY : key.data();
    TESSARIL_CHECK(HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()), message.data(), message.size(),
                        out.data(), &len) != nullptr);
    TESSARIL_CHECK(len == 32);
    return out;
}

}  // namespace tessaril::hashes
