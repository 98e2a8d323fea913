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

struct Sha256::State {
    EVP_MD_CTX* ctx = nullptr;
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : m_state(std::make_unique<State>()) {
    m_state->ctx = EVP_MD_CTX_new();
    TESSARIL_CHECK(m_state->ctx != nullptr);
    TESSARIL_CHECK(EVP_DigestInit_ex(m_state->ctx, EVP_sha256(), nullptr) == 1);
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(ByteView data) {
    if (data.empty()) return;
    TESSARIL_CHECK(EVP_DigestUpdate(m_state->ctx, data.data(), data.size()) == 1);
}

Sha256Digest Sha256::finish() {
    Sha256Digest out{};
    unsigned int len = 0;
    TESSARIL_CHECK(EVP_DigestFinal_ex(m_state->ctx, out.data(), &len) == 1);
    TESSARIL_CHECK(len == 32);
    return out;
}

}  // namespace tessaril::hashes
