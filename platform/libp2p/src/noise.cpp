/*
 * Secures a stream with the Noise XX handshake and then carries data over it in encrypted frames.
 * HandshakeState turns three messages into a shared chaining key and transcript hash, and split()
 * derives one cipher per direction from the result. The handshake functions drive it over
 * length-prefixed frames and exchange payloads in which each side's identity key signs its Noise
 * static key, which ties the channel to a peer id. Messages must be written and read in strict
 * turn, since each step changes the keys and hash the next one depends on. NoiseStream then
 * encrypts writes and decrypts reads, with a nonce counter for each direction.
 */
#include "tessaril/libp2p/noise.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "noise_state.hpp"
#include "tessaril/hashes/sha2.hpp"
#include "tessaril/proto/wire.hpp"

namespace tessaril::libp2p::noise {

namespace detail {

namespace {

void ensure_sodium() {
    // sodium_init is idempotent and thread-safe; a failure leaves the random
    // source unusable, which nothing here can work around.
    TESSARIL_CHECK(sodium_init() >= 0);
}

/// HKDF with HMAC-SHA256 as Noise defines it, two outputs.
std::pair<Key32, Key32> hkdf2(const Key32& ck, ByteView ikm) {
    const auto temp = hashes::hmac_sha256(ck, ikm);
    const std::uint8_t one = 0x01;
    const auto out1 = hashes::hmac_sha256(temp, {&one, 1});
    std::uint8_t buf[33];
    // The second output is the HMAC of the first output followed by 0x02, so the buffer holds key
    // material and is wiped after use.
    std::memcpy(buf, out1.data(), 32);
    buf[32] = 0x02;
    const auto out2 = hashes::hmac_sha256(temp, buf);
    sodium_memzero(buf, sizeof buf);
    return {out1, out2};
}

// Lays out the 12-byte nonce as four zero bytes and then the counter in little-endian order: n =
// 258 gives 00 00 00 00 02 01 00 00 00 00 00 00. Both sides must build it the same way or no frame
// authenticates.
void nonce_bytes(std::uint64_t n, std::uint8_t out[12]) {
    std::memset(out, 0, 4);
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

}  // namespace

DhKeypair DhKeypair::generate() {
    ensure_sodium();
    Key32 secret;
    randombytes_buf(secret.data(), secret.size());
    return from_secret(secret);
}

// Keeps the secret as given; libsodium clamps the scalar inside the multiplication, so any 32
// bytes will do.
DhKeypair DhKeypair::from_secret(const Key32& secret) {
    DhKeypair kp;
    kp.secret = secret;
    crypto_scalarmult_curve25519_base(kp.public_key.data(), kp.secret.data());
    return kp;
}

// Moving a CipherState leaves the key bytes in the source as well, because a moved-from optional
// stays engaged. Each object therefore wipes its own copy, and a moved-from cipher must not be
// used again: it would repeat nonces under the same key.
CipherState::~CipherState() {
    if (m_key) sodium_memzero(m_key->data(), m_key->size());
}

// `plain` and `ad` must not point into `out`, because the resize may reallocate it. With a key,
// 100 bytes of plaintext append 116 bytes; without one they append 100.
void CipherState::encrypt(ByteView ad, ByteView plain, Bytes& out) {
    const std::size_t at = out.size();
    out.resize(at + plain.size() + TAG_LEN);
    if (!m_key) {
        // Before the first key, Noise sends the plaintext as it is.
        out.resize(at + plain.size());
        std::copy(plain.begin(), plain.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
        return;
    }
    std::uint8_t nonce[12];
    nonce_bytes(m_nonce++, nonce);
    unsigned long long len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + at, &len, plain.data(), plain.size(), ad.data(),
                                              ad.size(), nullptr, nonce, m_key->data());
}

// Without a key the input is copied and accepted unauthenticated, so true proves something only
// once a key is set. On failure `out` is cut back to its old size, and the caller sees no
// unauthenticated bytes.
bool CipherState::decrypt(ByteView ad, ByteView cipher, Bytes& out) {
    if (!m_key) {
        out.insert(out.end(), cipher.begin(), cipher.end());
        return true;
    }
    if (cipher.size() < TAG_LEN) return false;
    const std::size_t at = out.size();
    out.resize(at + cipher.size() - TAG_LEN);
    std::uint8_t nonce[12];
    nonce_bytes(m_nonce, nonce);
    unsigned long long len = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data() + at, &len, nullptr, cipher.data(), cipher.size(),
                                                  ad.data(), ad.size(), nonce, m_key->data()) != 0) {
        out.resize(at);
        return false;
    }
    // Advanced only after success, to stay level with the sender, which advances once per
    // encrypted message.
    ++m_nonce;
    return true;
}

HandshakeState::HandshakeState(bool initiator, DhKeypair s, DhKeypair e)
    : m_initiator(initiator), m_s(s), m_e(e) {
    static_assert(PROTOCOL_NAME.size() == 32, "a 32-byte name is the initial hash itself");
    std::memcpy(m_h.data(), PROTOCOL_NAME.data(), 32);
    // The chaining key takes the hash as it is before the prologue is mixed in. The empty prologue
    // still changes m_h, to SHA-256 of its 32 bytes, so the call cannot be dropped without
    // breaking agreement with the remote.
    m_ck = m_h;
    mix_hash({});  // the empty prologue
}

void HandshakeState::mix_hash(ByteView data) {
    Bytes buf(m_h.begin(), m_h.end());
    buf.insert(buf.end(), data.begin(), data.end());
    m_h = hashes::sha256(buf);
}

// Folds a DH result into the chaining key and installs a new cipher key. The new CipherState
// starts its nonce at 0, so the counter restarts with each mix_key.
void HandshakeState::mix_key(const Key32& ikm) {
    auto [ck, k] = hkdf2(m_ck, ikm);
    m_ck = ck;
    m_cipher = CipherState(k);
    sodium_memzero(k.data(), k.size());
}

// The hash so far is the associated data, which binds this field to everything exchanged before
// it. It is the ciphertext that gets mixed in afterwards, as both sides hold those same bytes;
// `at` skips what earlier fields put in `out`.
void HandshakeState::encrypt_and_hash(ByteView plain, Bytes& out) {
    const std::size_t at = out.size();
    m_cipher.encrypt(m_h, plain, out);
    mix_hash(ByteView(out).subspan(at));
}

bool HandshakeState::decrypt_and_hash(ByteView cipher, Bytes& out) {
    if (!m_cipher.decrypt(m_h, cipher, out)) return false;
    // Mixed in only after decryption, because decryption needs the hash as it stood when the
    // sender encrypted.
    mix_hash(cipher);
    return true;
}

std::optional<Key32> HandshakeState::dh(const Key32& secret, const Key32& remote) const {
    Key32 out;
    // libsodium refuses a result of all zeros: a low-order remote point.
    if (crypto_scalarmult_curve25519(out.data(), secret.data(), remote.data()) != 0) return std::nullopt;
    return out;
}

// The role and m_step together select the one message that is due; writing out of turn fails the
// check. With a payload of n bytes the sizes are 32 + n for the first message, 32 + 48 + n + 16
// for the second and 48 + n + 16 for the third.
Bytes HandshakeState::write_message(ByteView payload) {
    Bytes out;
    const bool first = m_step == 0 && m_initiator;
    const bool second = m_step == 1 && !m_initiator;
    const bool third = m_step == 2 && m_initiator;
    TESSARIL_CHECK(first || second || third);
    if (first || second) {
        out.insert(out.end(), m_e.public_key.begin(), m_e.public_key.end());
        mix_hash(m_e.public_key);
    }
    if (second) {
        mix_key(*dh(m_e.secret, m_re));  // checked when the remote key was read
        // The ephemeral-ephemeral DH just above gave the first cipher key, so the static key never
        // travels in the clear. The DH after it changes the key again before the payload is
        // encrypted.
        encrypt_and_hash(m_s.public_key, out);
        mix_key(*dh(m_s.secret, m_re));
    }
    if (third) {
        // Uses the key that protected the second message's payload. That payload took nonce 0, so
        // this field takes nonce 1; the mix_key below then starts over at 0 for this message's
        // payload.
        encrypt_and_hash(m_s.public_key, out);
        mix_key(*dh(m_s.secret, m_re));
    }
    encrypt_and_hash(payload, out);
    ++m_step;
    return out;
}

// A failure can leave the hash, keys and remote keys partly updated while m_step stays put, so the
// object must be dropped after an error and not given another message.
Result<Bytes, std::string> HandshakeState::read_message(ByteView message) {
    const bool first = m_step == 0 && !m_initiator;
    const bool second = m_step == 1 && m_initiator;
    const bool third = m_step == 2 && !m_initiator;
    TESSARIL_CHECK(first || second || third);
    Bytes payload;
    if (first || second) {
        if (message.size() < 32) return std::string("message too short");
        std::memcpy(m_re.data(), message.data(), 32);
        mix_hash(m_re);
        message = message.subspan(32);
        // Every later DH with this key must succeed; try it once here.
        if (!dh(m_e.secret, m_re)) return std::string("invalid ephemeral key");
    }
    // Takes 48 bytes off the front of `message`: the 32-byte key and its tag. Both uses come when
    // a cipher key is already set, so decryption yields exactly the 32 bytes copied into m_rs.
    auto read_static = [&]() -> Result<void, std::string> {
        if (message.size() < 32 + TAG_LEN) return std::string("message too short");
        Bytes rs;
        if (!decrypt_and_hash(message.first(32 + TAG_LEN), rs)) return std::string("cannot decrypt the static key");
        std::memcpy(m_rs.data(), rs.data(), 32);
        message = message.subspan(32 + TAG_LEN);
        return {};
    };
    if (second) {
        mix_key(*dh(m_e.secret, m_re));
        if (auto r = read_static(); !r) return r.error();
        // The responder gets the same value from its static secret and our ephemeral key. Unlike
        // m_re, the static key has not been tried yet, so a low-order point has to be caught here.
        auto es = dh(m_e.secret, m_rs);
        if (!es) return std::string("invalid static key");
        mix_key(*es);
    }
    if (third) {
        if (auto r = read_static(); !r) return r.error();
        auto se = dh(m_e.secret, m_rs);
        if (!se) return std::string("invalid static key");
        mix_key(*se);
    }
    // What is left of `message` is the payload with its tag. In the first message no key exists
    // yet, so it is plaintext and may be empty.
    if (!decrypt_and_hash(message, payload)) return std::string("cannot decrypt the payload");
    ++m_step;
    return payload;
}

std::pair<CipherState, CipherState> HandshakeState::split() {
    TESSARIL_CHECK(m_step == 3);
    auto [k1, k2] = hkdf2(m_ck, {});
    CipherState c1(k1), c2(k2);
    sodium_memzero(k1.data(), 32);
    sodium_memzero(k2.data(), 32);
    // The first key belongs to the initiator's sending direction. The responder gets the pair
    // swapped, so each side's send key is the other's receive key.
    if (m_initiator) return {std::move(c1), std::move(c2)};
    return {std::move(c2), std::move(c1)};
}

}  // namespace detail

namespace {

using runtime::Task;
using detail::CipherState;

TransportError noise_error(std::string detail) { return {TransportError::Kind::Noise, std::move(detail)}; }

struct HandshakePayload {
    static constexpr std::string_view NAME = "NoiseHandshakePayload";
    proto::SharedBytes identity_key;
    proto::SharedBytes identity_sig;
    template <class S> void write_fields(S& s) const {
        s.bytes(1, identity_key);
        s.bytes(2, identity_sig);
    }
    // A field that occurs twice keeps its last value, and a field that is absent stays empty.
    Result<bool, proto::DecodeError> merge_field(proto::FieldCursor& c) {
        switch (c.number()) {
        case 1: identity_key = TESSARIL_TRY(c.read_bytes("identity_key")); return true;
        case 2: identity_sig = TESSARIL_TRY(c.read_bytes("identity_sig")); return true;
        default: return false;  // extensions (4) and unknown fields are skipped
        }
    }
};

// The signer and the verifier both build the message here, so they agree byte for byte. The fixed
// prefix keeps a signature made for another purpose from passing as one over a static key.
Bytes signed_static(ByteView static_key) {
    Bytes msg(STATIC_KEY_DOMAIN.size() + static_key.size());
    std::memcpy(msg.data(), STATIC_KEY_DOMAIN.data(), STATIC_KEY_DOMAIN.size());
    std::memcpy(msg.data() + STATIC_KEY_DOMAIN.size(), static_key.data(), static_key.size());
    return msg;
}

Result<Bytes, TransportError> make_payload(const Keypair& identity, ByteView static_key) {
    auto sig = identity.sign(signed_static(static_key));
    if (!sig) return noise_error("cannot sign the static key: " + sig.error().message());
    HandshakePayload p;
    p.identity_key = proto::SharedBytes(identity.public_key().encode_protobuf());
    p.identity_sig = proto::SharedBytes(std::move(*sig));
    return proto::encode(p);
}

struct Remote {
    PeerId id;
    PublicKey key;
};

// `remote_static` must be the key the handshake itself decrypted. The signature over it shows that
// the holder of the identity key vouches for this Noise key, and the peer id is then derived from
// that identity key.
Result<Remote, TransportError> check_payload(ByteView payload, ByteView remote_static) {
    auto p = proto::decode<HandshakePayload>(payload);
    if (!p) return noise_error("invalid handshake payload: " + p.error().message());
    auto key = PublicKey::decode_protobuf(p->identity_key.view());
    if (!key) return noise_error("invalid identity key: " + key.error().message());
    if (!key->verify(signed_static(remote_static), p->identity_sig.view()))
        return noise_error("invalid signature of the static key");
    // Braced initialisers are evaluated left to right, so the id is computed before the key is
    // moved from.
    return Remote{key->to_peer_id(), std::move(*key)};
}

// The length goes out as two bytes, high byte first: 300 becomes 01 2c. A message must not exceed
// 65535 bytes, the most the prefix can express.
Task<Result<void, TransportError>> write_frame(Stream& io, const Bytes& message) {
    Bytes frame;
    frame.reserve(message.size() + 2);
    frame.push_back(static_cast<std::uint8_t>(message.size() >> 8));
    frame.push_back(static_cast<std::uint8_t>(message.size()));
    frame.insert(frame.end(), message.begin(), message.end());
    co_return co_await io.write(frame);
}

/// Reads one handshake message; `max` is the longest the stage allows.
Task<Result<Bytes, TransportError>> read_frame(Stream& io, std::size_t max) {
    std::uint8_t len_bytes[2];
    if (auto r = co_await read_exact(io, len_bytes); !r) co_return r.error();
    const std::size_t len = (std::size_t{len_bytes[0]} << 8) | len_bytes[1];
    // Checked before the buffer is allocated and before any of the body is read.
    if (len > max) co_return noise_error("frame too long for its stage");
    Bytes message(len);
    if (auto r = co_await read_exact(io, message); !r) co_return r.error();
    co_return message;
}

/// The channel after the handshake.
class NoiseStream final : public Stream {
public:
    NoiseStream(std::unique_ptr<Stream> io, CipherState send, CipherState recv)
        : m_io(std::move(io)), m_send(std::move(send)), m_recv(std::move(recv)) {}

    Task<Result<std::size_t, TransportError>> read_some(std::span<std::uint8_t> buf) override {
        if (m_failure) co_return *m_failure;
        // A loop, because a frame of exactly TAG_LEN bytes decrypts to nothing. Returning 0 for it
        // would look like the end of the stream to the caller.
        while (m_pos == m_plain.size()) {
            // Frames are cut from a buffer filled by large reads: one system
            // call brings several frames when the remote sends fast.
            auto have = co_await fill(2);
            if (!have) co_return fail(have.error());
            if (!*have) co_return std::size_t{0};  // the remote ended between frames
            const std::size_t len = (std::size_t{m_raw[m_begin]} << 8) | m_raw[m_begin + 1];
            if (len < TAG_LEN) co_return fail(noise_error("frame shorter than its tag"));
            // This may move the buffered bytes and change m_begin, so the length is taken out
            // first and the frame is located again afterwards.
            auto whole = co_await fill(2 + len);
            if (!whole) co_return fail(whole.error());
            if (!*whole) co_return fail(TransportError{TransportError::Kind::UnexpectedEof, {}});
            m_plain.clear();
            m_pos = 0;
            const bool ok = m_recv.decrypt({}, ByteView(m_raw).subspan(m_begin + 2, len), m_plain);
            m_begin += 2 + len;
            if (!ok) co_return fail(noise_error("cannot decrypt a frame"));
        }
        // A small `buf` takes only part of a frame; m_pos remembers how far it got, and later
        // calls hand out the rest before another frame is decrypted.
        const std::size_t n = std::min(buf.size(), m_plain.size() - m_pos);
        std::memcpy(buf.data(), m_plain.data() + m_pos, n);
        m_pos += n;
        co_return n;
    }

    // The frames are built in the member m_out, so one write must finish before the next starts.
    // Five full frames' worth of data makes two socket writes, of four frames and one; empty data
    // writes nothing.
    Task<Result<void, TransportError>> write(ByteView data) override {
        // Several frames per socket write, but a bounded buffer for any size.
        constexpr std::size_t FRAMES_PER_WRITE = 4;
        while (!data.empty()) {
            m_out.clear();
            for (std::size_t i = 0; i < FRAMES_PER_WRITE && !data.empty(); ++i) {
                const std::size_t n = std::min(data.size(), MAX_PLAINTEXT_LEN);
                // The prefix counts the tag but not itself: 100 bytes of plaintext give a length
                // of 116, sent as 00 74.
                const std::size_t len = n + TAG_LEN;
                m_out.push_back(static_cast<std::uint8_t>(len >> 8));
                m_out.push_back(static_cast<std::uint8_t>(len));
                m_send.encrypt({}, data.first(n), m_out);
                data = data.subspan(n);
            }
            if (auto r = co_await m_io->write(m_out); !r) co_return r.error();
        }
        co_return Result<void, TransportError>{};
    }

    Task<Result<void, TransportError>> close_write() override { return m_io->close_write(); }
    void reset() override { m_io->reset(); }

private:
    // Room for four of the largest frames with their prefixes. fill() can never supply more than
    // this, so `need` must not exceed it.
    static constexpr std::size_t RAW_BUFFER = 4 * (MAX_FRAME_LEN + 2);

    /// Makes `need` bytes available from m_begin; false when the stream
    /// ended with none buffered, UnexpectedEof when it ended inside.
    Task<Result<bool, TransportError>> fill(std::size_t need) {
        while (m_end - m_begin < need) {
            // This also covers a buffer filled to its end: the space after m_begin is then just
            // the buffered bytes, fewer than `need`, so they are moved. The read below therefore
            // always has room, and a result of 0 can only mean that the stream ended.
            if (m_raw.size() - m_begin < need) {
                // Move the partial frame to the front to make room behind it.
                std::memmove(m_raw.data(), m_raw.data() + m_begin, m_end - m_begin);
                m_end -= m_begin;
                m_begin = 0;
            }
            auto n = co_await m_io->read_some(std::span(m_raw).subspan(m_end));
            if (!n) co_return n.error();
            if (*n == 0) {
                if (m_end == m_begin) co_return false;
                co_return TransportError{TransportError::Kind::UnexpectedEof, {}};
            }
            m_end += *n;
        }
        co_return true;
    }

    // Makes a read error permanent: after a broken frame the frame boundaries and the nonce can no
    // longer be relied on, so read_some keeps returning the same error.
    TransportError fail(TransportError e) {
        m_failure = e;
        return e;
    }

    std::unique_ptr<Stream> m_io;
    CipherState m_send, m_recv;
    // m_raw has its full size from the start and m_end marks how much of it is filled, so
    // m_raw.size() is a capacity and not a byte count.
    Bytes m_raw = Bytes(RAW_BUFFER), m_plain, m_out;
    std::size_t m_begin = 0, m_end = 0;  // unread bytes of m_raw
    std::size_t m_pos = 0;               // read bytes of m_plain
    std::optional<TransportError> m_failure;
};

}  // namespace

Task<Result<NoiseOutput, TransportError>> handshake_initiator(std::unique_ptr<Stream> io, Keypair identity,
                                                              std::optional<PeerId> expected) {
    detail::HandshakeState hs(true, detail::DhKeypair::generate(), detail::DhKeypair::generate());
    // Signed before any I/O, so a signing failure leaves the stream untouched. The static key is
    // new for each handshake, which is why the signature cannot be reused.
    auto payload = make_payload(identity, hs.local_static());
    if (!payload) co_return payload.error();

    // The payload is empty because no key exists yet and anything put here would travel in the
    // clear; the identity waits for the third message.
    if (auto r = co_await write_frame(*io, hs.write_message({})); !r) co_return r.error();
    auto m2 = co_await read_frame(*io, MAX_HANDSHAKE_MESSAGE_LEN);
    if (!m2) co_return m2.error();
    auto p2 = hs.read_message(*m2);
    if (!p2) co_return noise_error(p2.error());
    auto remote = check_payload(*p2, hs.remote_static());
    if (!remote) co_return remote.error();
    // Done before the third message is written, so a peer with the wrong id never receives our
    // identity. Without an expected id, any peer with a valid signature is accepted.
    if (expected && !(*expected == remote->id))
        co_return TransportError{TransportError::Kind::WrongPeerId,
                                 "expected " + expected->to_base58() + ", obtained " + remote->id.to_base58()};
    if (auto r = co_await write_frame(*io, hs.write_message(*payload)); !r) co_return r.error();
    auto [send, recv] = hs.split();
    co_return NoiseOutput{std::move(remote->id), std::move(remote->key),
                          std::make_unique<NoiseStream>(std::move(io), std::move(send), std::move(recv))};
}

Task<Result<NoiseOutput, TransportError>> handshake_responder(std::unique_ptr<Stream> io, Keypair identity) {
    detail::HandshakeState hs(false, detail::DhKeypair::generate(), detail::DhKeypair::generate());
    auto payload = make_payload(identity, hs.local_static());
    if (!payload) co_return payload.error();

    auto m1 = co_await read_frame(*io, FIRST_MESSAGE_LEN);
    if (!m1) co_return m1.error();
    // Only the success of this read matters; the payload of the first message is ignored.
    if (auto p1 = hs.read_message(*m1); !p1) co_return noise_error(p1.error());
    // The responder reveals its identity here, before it knows who the initiator is; the
    // initiator's identity arrives only in the third message.
    if (auto r = co_await write_frame(*io, hs.write_message(*payload)); !r) co_return r.error();
    auto m3 = co_await read_frame(*io, MAX_HANDSHAKE_MESSAGE_LEN);
    if (!m3) co_return m3.error();
    auto p3 = hs.read_message(*m3);
    if (!p3) co_return noise_error(p3.error());
    // The remote static key is known only after the third message, so this is the earliest point
    // at which the initiator can be authenticated. No stream is handed out unless it passes.
    auto remote = check_payload(*p3, hs.remote_static());
    if (!remote) co_return remote.error();
    auto [send, recv] = hs.split();
    co_return NoiseOutput{std::move(remote->id), std::move(remote->key),
                          std::make_unique<NoiseStream>(std::move(io), std::move(send), std::move(recv))};
}

}  // namespace tessaril::libp2p::noise
