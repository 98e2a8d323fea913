#include "tessaril/blake2f.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "tessaril/hex.hpp"

namespace tessaril::blake2f {
namespace {

Bytes from_hex(std::string_view text) { return hex::decode(hex::strip_prefix(text)).value(); }

// The precompile inputs are the transaction data of the CALLBlake2f state
// test (each transaction sends its data straight to address 0x09); that file
// only stores post-state roots, so the expected outputs are the published
// vectors of the precompile's definition for the same inputs. The all-zero
// input with zero rounds leaves only the IV folding, so its answer is the IV.
struct FixtureCase {
    std::size_t data_index;
    const char* name;
    const char* expect;  // hex output, or nullptr for a refusal
    Blake2fError error;
};
constexpr FixtureCase FIXTURE_CASES[] = {
    {0, "empty input", nullptr, Blake2fError::InvalidInputLength},
    {1, "212 bytes", nullptr, Blake2fError::InvalidInputLength},
    {2, "214 bytes", nullptr, Blake2fError::InvalidInputLength},
    {3, "final flag 2", nullptr, Blake2fError::InvalidFinalFlag},
    {4, "zero rounds",
     "08c9bcf367e6096a3ba7ca8485ae67bb2bf894fe72f36e3cf1361d5f3af54fa5d282e6ad7f520e511f6c3e2b8c68059b9442be0454267ce079217e1319cde05b",
     {}},
    {5, "12 rounds, blake2b(\"abc\")",
     "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923",
     {}},
    {6, "12 rounds, not final",
     "75ab69d3190a562c51aef8d88f1c2775876944407270c42c9844252c26d2875298743e7f6d5ea2f2d3e8d226039cd31b4e426ac4f2d3d666a610c2116fde4735",
     {}},
    {7, "one round",
     "b63a380cb2897d521994a85234ee2c181b5f844d2c624c002677e9703449d2fba551b3a8333bcdf5f2f7e08993d53923de3d64fcc68c034e717b9293fed7a421",
     {}},
    {8, "all zero, zero rounds",
     "08c9bcf367e6096a3ba7ca8485ae67bb2bf894fe72f36e3cf1361d5f3af54fa5d182e6ad7f520e511f6c3e2b8c68059b6bbd41fbabd9831f79217e1319cde05b",
     {}},
    {10, "two bytes", nullptr, Blake2fError::InvalidInputLength},
};

TEST(Blake2fPrecompile, AnswersTheCallBlake2fInputs) {
    std::ifstream in(std::string(TESSARIL_CONFORMANCE_DIR) +
                     "/ethereum-tests/GeneralStateTests/stPreCompiledContracts2/CALLBlake2f.json");
    ASSERT_TRUE(in) << "conformance fixture missing: " TESSARIL_CONFORMANCE_SHOWN
                       "/ethereum-tests/GeneralStateTests/stPreCompiledContracts2/CALLBlake2f.json";
    const auto doc = nlohmann::json::parse(in);
    const auto& data = doc["CALLBlake2f"]["transaction"]["data"];
    ASSERT_EQ(data.size(), 11u);
    int ran = 0, passed = 0;
    for (const auto& c : FIXTURE_CASES) {
        SCOPED_TRACE(c.name);
        const Bytes input = from_hex(data[c.data_index].get<std::string>());
        auto r = precompile(input);
        ++ran;
        if (c.expect == nullptr) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
            passed += !r && r.error() == c.error;
        } else {
            ASSERT_TRUE(r);
            EXPECT_EQ(hex::encode(*r), c.expect);
            passed += hex::encode(*r) == c.expect;
        }
    }
    // Data 9 asks for 8,000,000 rounds; no published answer exists for it.
    std::printf("CALLBlake2f inputs: ran %d, passed %d, failed %d, skipped 1 (no published output)\n", ran,
                passed, ran - passed);
}

TEST(Blake2fPrecompile, RoundsAreReadBigEndian) {
    Bytes input(INPUT_SIZE, 0);
    input[0] = 0x00;
    input[1] = 0x7a;
    input[2] = 0x12;
    input[3] = 0x00;
    EXPECT_EQ(rounds_of(input).value(), 8000000u);
    EXPECT_FALSE(rounds_of(ByteView(input).first(3)));
    EXPECT_EQ(message(Blake2fError::InvalidFinalFlag), "invalid final flag");
}

// BLAKE2b-512 built on F with 12 rounds must equal OpenSSL's BLAKE2b-512:
// this checks the counter, the final flag and every message schedule row
// over many block counts.
Bytes blake2b512_with_f(ByteView msg) {
    std::uint64_t h[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
                          0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
    h[0] ^= 0x01010040;  // digest length 64, no key, fanout 1, depth 1
    std::size_t off = 0;
    do {
        const std::size_t take = std::min<std::size_t>(128, msg.size() - off);
        const bool last = off + take == msg.size();
        std::uint8_t block[128] = {};
        std::copy_n(msg.data() + off, take, block);
        std::uint64_t m[16];
        for (int i = 0; i < 16; ++i) {
            m[i] = 0;
            for (int j = 7; j >= 0; --j) m[i] = (m[i] << 8) | block[8 * i + j];
        }
        off += take;
        const std::uint64_t t[2] = {off, 0};
        compress(12, h, m, t, last);
    } while (off < msg.size());
    Bytes out(64);
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) out[8 * i + j] = static_cast<std::uint8_t>(h[i] >> (8 * j));
    return out;
}

TEST(Blake2fCompress, TwelveRoundsMatchOpenSslBlake2b) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    for (std::size_t len : {0u, 1u, 127u, 128u, 129u, 255u, 256u, 1000u, 1280u, 1281u}) {
        SCOPED_TRACE("length " + std::to_string(len));
        Bytes msg(len);
        for (std::size_t i = 0; i < len; ++i) msg[i] = static_cast<std::uint8_t>(i * 13 + 5);
        Bytes want(64);
        unsigned int n = 0;
        ASSERT_EQ(EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr), 1);
        ASSERT_EQ(EVP_DigestUpdate(ctx.get(), msg.data(), msg.size()), 1);
        ASSERT_EQ(EVP_DigestFinal_ex(ctx.get(), want.data(), &n), 1);
        EXPECT_EQ(hex::encode(blake2b512_with_f(msg)), hex::encode(want));
    }
}

}  // namespace
}  // namespace tessaril::blake2f
