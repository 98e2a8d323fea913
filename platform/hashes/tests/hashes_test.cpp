/*
 * Checks the hashes in two ways: against fixed expected values, which pin the algorithm itself,
 * and by feeding the same bytes whole and in pieces. For SeaHash and SipHash the one-shot
 * functions run on the streaming classes, so the split tests show only that piece boundaries do
 * not matter; the fixed values are what catch a wrong constant or round. Random inputs, keys and
 * piece sizes within a test come from one generator, so the order of draws determines the data.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tessaril/hashes/crc32.hpp"
#include "tessaril/hashes/seahash.hpp"
#include "tessaril/hashes/sha2.hpp"
#include "tessaril/hashes/siphash.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/testing/seed.hpp"

namespace tessaril::hashes {
namespace {

Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

// Feeds `data` in pieces whose sizes come from `rng`, the way a caller
// streams integers and payloads.
template <class Hasher>
std::uint64_t stream_in_pieces(Hasher h, ByteView data, std::mt19937_64& rng) {
    std::size_t at = 0;
    while (at < data.size()) {
        // Sizes run from 0 to 19, so pieces can be empty, stay inside a word or span several. A
        // draw of 0 makes no progress and the loop simply draws again.
        const std::size_t n = std::min<std::size_t>(data.size() - at, rng() % 20);
        h.update(data.subspan(at, n));
        at += n;
    }
    return h.finish();
}

TEST(SeaHash, KnownValue) {
    EXPECT_EQ(seahash(as_bytes("to be or not to be")), 1988685042348123509ULL);
}

TEST(SeaHash, StreamingEqualsOneShot) {
    std::mt19937_64 rng(testing::test_seed("SeaHash.StreamingEqualsOneShot"));
    // The lengths sit on both sides of the 8-byte word and of the 32 bytes that pass once through
    // all four lanes.
    for (std::size_t len : {0, 1, 7, 8, 9, 31, 32, 33, 100, 1000}) {
        SCOPED_TRACE(len);
        const Bytes data = random_bytes(rng, len);
        EXPECT_EQ(stream_in_pieces(SeaHasher{}, data, rng), seahash(data));
    }
    SeaHasher h;
    h.update_u64(0x0102030405060708ULL);
    // The lowest byte of the integer, 08, must be hashed first.
    const std::uint8_t le[] = {8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(h.finish(), seahash(le));
}

TEST(SipHash13, GossipMessageIds) {
    // The id input is the payload length as 8 bytes little-endian, then the
    // payload, hashed under the all-zero key.
    struct Case { std::string_view payload; std::uint64_t id; };
    constexpr Case CASES[] = {
        {"", 0xbd60acb658c79e45ULL},
        {"abc", 0x4aa3e4b34416e6c9ULL},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.payload);
        SipHasher13 h(0, 0);
        h.update_u64(c.payload.size());
        h.update(as_bytes(c.payload));
        EXPECT_EQ(h.finish(), c.id);

        // The same input laid out by hand as one buffer: for "abc" it is 03, seven zero bytes,
        // then 61 62 63. Setting only the first length byte is enough while payloads stay under
        // 256 bytes.
        Bytes flat(8, 0);
        flat[0] = static_cast<std::uint8_t>(c.payload.size());
        flat.insert(flat.end(), c.payload.begin(), c.payload.end());
        EXPECT_EQ(siphash13(0, 0, flat), c.id);
    }
}

TEST(SipHash13, StreamingEqualsOneShot) {
    std::mt19937_64 rng(testing::test_seed("SipHash13.StreamingEqualsOneShot"));
    // Besides the word boundaries, 300 exceeds 255, so the length byte in the final word wraps to
    // 44.
    for (std::size_t len : {0, 1, 7, 8, 9, 63, 64, 65, 300}) {
        SCOPED_TRACE(len);
        const Bytes data = random_bytes(rng, len);
        const std::uint64_t k0 = rng(), k1 = rng();
        EXPECT_EQ(stream_in_pieces(SipHasher13(k0, k1), data, rng), siphash13(k0, k1, data));
    }
}

TEST(Crc32, CheckValueAndChaining) {
    EXPECT_EQ(crc32(as_bytes("123456789")), 0xCBF43926u);
    // With no input the starting value 0 comes back unchanged.
    EXPECT_EQ(crc32({}), 0u);
    EXPECT_EQ(crc32_update(crc32(as_bytes("1234")), as_bytes("56789")), 0xCBF43926u);
}

TEST(Sha2, KnownAnswers) {
    struct Case { std::string name; std::string got, want; };
    // 131 bytes exceeds the 64-byte block, so this key takes the branch that hashes it first.
    const std::string key131(131, '\xaa');
    const Case CASES[] = {
        {"sha256 abc", hex::encode(sha256(as_bytes("abc"))),
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha256 empty", hex::encode(sha256({})),
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"sha512 abc", hex::encode(sha512(as_bytes("abc"))),
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {"hmac short key", hex::encode(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"hmac key longer than a block",
         hex::encode(hmac_sha256(as_bytes(key131), as_bytes("Test Using Larger Than Block-Size Key - Hash Key First"))),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"hmac empty key and message", hex::encode(hmac_sha256({}, {})),
         "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
}

// Pieces of every size, an empty one among them, give the one-shot digest.
TEST(Sha2, StreamingEqualsOneShot) {
    std::vector<std::uint8_t> data(1000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    Sha256 h;
    std::size_t at = 0;
    // Piece sizes grow 0, 1, 2 and so on. Sizes 0 to 44 cover 990 bytes, so the piece of 45 is cut
    // to the remaining 10.
    for (std::size_t len = 0; at < data.size(); ++len) {
        const std::size_t n = std::min(len, data.size() - at);
        h.update(ByteView(data.data() + at, n));
        at += n;
    }
    // Moving after the updates checks that the absorbed input travels with the hasher; h is not
    // used again.
    Sha256 moved = std::move(h);
    EXPECT_EQ(moved.finish(), sha256(data));
}

}  // namespace
}  // namespace tessaril::hashes
