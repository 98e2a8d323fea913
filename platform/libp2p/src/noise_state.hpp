#pragma once
// The Noise symmetric and handshake state of the XX pattern, without I/O.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "tessaril/bytes.hpp"
#include "tessaril/result.hpp"

namespace tessaril::libp2p::noise::detail {

using Key32 = std::array<std::uint8_t, 32>;

struct DhKeypair {
    Key32 secret{};
    Key32 public_key{};
    static DhKeypair generate();
    static DhKeypair from_secret(const Key32& secret);
};

/// One direction's cipher: a key and a 64-bit nonce counter.
class CipherState {
public:
    CipherState() = default;
    explicit CipherState(const Key32& key) : m_key(key) {}
    ~CipherState();
    CipherState(CipherState&&) noexcept = default;
    CipherState& operator=(CipherState&&) noexcept = default;

    [[nodiscard]] bool has_key() const noexcept { return m_key.has_value(); }
    /// Appends the ciphertext and tag of `plain` to `out`.
    void encrypt(ByteView ad, ByteView plain, Bytes& out);
    /// Decrypts `cipher` (tag included) into `out`; false when it does not
    /// authenticate. A failure leaves the nonce where it was.
    [[nodiscard]] bool decrypt(ByteView ad, ByteView cipher, Bytes& out);

private:
    std::optional<Key32> m_key;
    std::uint64_t m_nonce = 0;
};

class HandshakeState {
public:
    HandshakeState(bool initiator, DhKeypair s, DhKeypair e);

    /// Writes the next message of the pattern with `payload`.
    [[nodiscard]] Bytes write_message(ByteView payload);
    /// Reads the next message; its payload, or why it was refused.
    [[nodiscard]] Result<Bytes, std::string> read_message(ByteView message);
    /// The remote static key, once read.
    [[nodiscard]] const Key32& remote_static() const noexcept { return m_rs; }
    [[nodiscard]] const Key32& local_static() const noexcept { return m_s.public_key; }
    /// After the third message: (send, receive) ciphers of this side.
    [[nodiscard]] std::pair<CipherState, CipherState> split();

private:
    void mix_hash(ByteView data);
    void mix_key(const Key32& ikm);
    void encrypt_and_hash(ByteView plain, Bytes& out);
    [[nodiscard]] bool decrypt_and_hash(ByteView cipher, Bytes& out);
    [[nodiscard]] std::optional<Key32> dh(const Key32& secret, const Key32& remote) const;

    bool m_initiator;
    int m_step = 0;  // messages done
    DhKeypair m_s, m_e;
    Key32 m_re{}, m_rs{};
    Key32 m_h{}, m_ck{};
    CipherState m_cipher;
};

}  // namespace tessaril::libp2p::noise::detail
