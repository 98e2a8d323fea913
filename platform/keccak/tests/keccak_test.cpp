/*
 * Checks the hashes and the permutations against three kinds of reference: digests stored in a
 * JSON fixture, OpenSSL's own implementation, and known constants. Other tests compare the code
 * with itself, feeding one message in different pieces or running the four-way permutation beside
 * the single one. Small helpers turn a message into hex output so that each comparison is between
 * strings.
 */
#include "tessaril/keccak.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "tessaril/hex.hpp"
#include "tessaril/testing/seed.hpp"

namespace tessaril::keccak {
namespace {

// The generator's input rule.
Bytes patterned(std::size_t len) {
    // The bytes run 7, 38, 69 and so on, repeating after 256. The stored digests depend on this
    // formula, so changing it means regenerating the fixture.
    Bytes b(len);
    for (std::size_t i = 0; i < len; ++i) b[i] = static_cast<std::uint8_t>((i * 31 + 7) & 0xff);
    return b;
}

// Parsed on first use and then shared by reference. A missing or malformed file makes parse throw,
// which fails the calling test.
const nlohmann::json& fixture() {
    static const nlohmann::json doc = [] {
        std::ifstream in(std::string(TESSARIL_TEST_DATA_DIR) + "/keccak.json");
        return nlohmann::json::parse(in);
    }();
    return doc;
}

// Absorbs and squeezes in one call each, leaving the padding to the first squeeze.
template <class Xof>
std::string squeeze_hex(ByteView msg, std::size_t n) {
    Xof x;
    x.absorb(msg);
    Bytes out(n);
    x.squeeze(out);
    return hex::encode(out);
}

// Joins the output of several squeeze calls, whose sizes come from the fixture, to show that a
// split does not change the byte stream.
template <class Xof>
std::string squeeze_in_splits(ByteView msg, const nlohmann::json& splits) {
    Xof x;
    // Absorb in two uneven pieces as well, so the partial-block path runs.
    const std::size_t cut = msg.size() / 3;
    // A 200-byte message is cut into 66 and 134 bytes. Below 3 bytes the first piece is empty,
    // which must have no effect.
    x.absorb(msg.subspan(0, cut));
    x.absorb(msg.subspan(cut));
    // Ends the input explicitly, so the padding step inside the first squeeze has to do nothing.
    x.finalize();
    Bytes out;
    for (const auto& n : splits) {
        Bytes part(n.get<std::size_t>());
        x.squeeze(part);
        out.insert(out.end(), part.begin(), part.end());
    }
    return hex::encode(out);
}

TEST(Keccak, MatchesNobleDigests) {
    const auto& doc = fixture();
    // Guards against a truncated fixture, with which the loop would check too little and still
    // pass.
    ASSERT_EQ(doc["cases"].size(), 10u);
    for (const auto& c : doc["cases"]) {
        const auto len = c["length"].get<std::size_t>();
        SCOPED_TRACE("input length " + std::to_string(len));
        const Bytes msg = patterned(len);
        EXPECT_EQ(hex::encode(keccak256(msg)), c["keccak256"].get<std::string>());
        EXPECT_EQ(hex::encode(sha3_256(msg)), c["sha3_256"].get<std::string>());
        for (const auto& o : c["shake128"])
            EXPECT_EQ(squeeze_hex<Shake128>(msg, o["out_len"]), o["hex"].get<std::string>());
        for (const auto& o : c["shake256"])
            EXPECT_EQ(squeeze_hex<Shake256>(msg, o["out_len"]), o["hex"].get<std::string>());
        EXPECT_EQ(squeeze_in_splits<Shake128>(msg, doc["squeeze_splits"]), c["shake128_split"].get<std::string>());
        EXPECT_EQ(squeeze_in_splits<Shake256>(msg, doc["squeeze_splits"]), c["shake256_split"].get<std::string>());
    }
}

// The message is 413 bytes, so cuts run from 0 to 413. They include empty first and second pieces
// and the block boundaries at 136, 272 and 408.
TEST(Keccak, IncrementalUpdateEqualsOneShotForEverySplit) {
    // Every cut point of a 3-block input, and byte-at-a-time feeding.
    const Bytes msg = patterned(3 * KECCAK256_RATE + 5);
    const auto whole = keccak256(msg);
    for (std::size_t cut = 0; cut <= msg.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        Keccak256 h;
        h.update(ByteView(msg).subspan(0, cut));
        h.update(ByteView(msg).subspan(cut));
        ASSERT_EQ(h.finalize(), whole);
    }
    Keccak256 h;
    // The first byte of each block takes absorb's tail path, and the others take its top-up loop.
    for (auto b : msg) h.update(ByteView(&b, 1));
    EXPECT_EQ(h.finalize(), whole);
    // finalize leaves the object empty and reusable.
    h.update(msg);
    EXPECT_EQ(h.finalize(), whole);
}

TEST(Keccak, KnownEthereumValues) {
    // The view's length is found from the terminating NUL, so an input containing a zero byte
    // would be cut short here.
    struct Case { const char* name; std::string_view input; const char* digest; };
    const Case cases[] = {
        {"empty string", "", "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
        {"rlp of the empty string (empty trie root)", "\x80",
         "56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex::encode(keccak256(as_bytes(c.input))), c.digest);
    }
}

// OpenSSL implements SHA3-256 and SHAKE independently of us.
std::string openssl_digest(const EVP_MD* md, ByteView msg, std::size_t out_len) {
    // The deleter frees the context on every way out of the function.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    Bytes out(out_len);
    // EXPECT is used because ASSERT can only return from a void function.
    EXPECT_EQ(EVP_DigestInit_ex(ctx.get(), md, nullptr), 1);
    EXPECT_EQ(EVP_DigestUpdate(ctx.get(), msg.data(), msg.size()), 1);
    // An extendable-output function takes the wanted length, while a fixed hash writes its own
    // digest size. For the latter, out_len must be that size, 32 for SHA3-256, or the buffer would
    // not fit.
    if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
        EXPECT_EQ(EVP_DigestFinalXOF(ctx.get(), out.data(), out.size()), 1);
    } else {
        unsigned int n = 0;
        EXPECT_EQ(EVP_DigestFinal_ex(ctx.get(), out.data(), &n), 1);
        EXPECT_EQ(n, out_len);
    }
    return hex::encode(out);
}

TEST(Keccak, MatchesOpenSslOnRandomInputs) {
    std::mt19937_64 rng(testing::test_seed("Keccak.MatchesOpenSslOnRandomInputs"));
    for (int i = 0; i < 200; ++i) {
        // Messages have 0 to 699 bytes and outputs 1 to 400, so both absorbing and squeezing cross
        // block boundaries.
        Bytes msg(rng() % 700);
        for (auto& b : msg) b = static_cast<std::uint8_t>(rng());
        const std::size_t out_len = 1 + rng() % 400;
        SCOPED_TRACE("length " + std::to_string(msg.size()) + ", output " + std::to_string(out_len));
        ASSERT_EQ(hex::encode(sha3_256(msg)), openssl_digest(EVP_sha3_256(), msg, 32));
        ASSERT_EQ(squeeze_hex<Shake128>(msg, out_len), openssl_digest(EVP_shake128(), msg, out_len));
        ASSERT_EQ(squeeze_hex<Shake256>(msg, out_len), openssl_digest(EVP_shake256(), msg, out_len));
    }
}

TEST(Keccak, FourWayPermutationEqualsFourSingleOnes) {
    // The interleaved permutation (AVX2 where the CPU has it) against the
    // one-state permutation on random states, chained so that a fault in any
    // round or lane spreads into every later comparison.
    std::mt19937_64 rng(testing::test_seed("Keccak.FourWayPermutationEqualsFourSingleOnes"));
    std::uint64_t states[100];
    std::uint64_t single[4][25];
    for (auto& v : states) v = rng();
    // Splits the interleaved lanes into four plain states: lane 2 of state 3 comes from index 11.
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 25; ++i) single[j][i] = states[4 * i + j];
    for (int step = 0; step < 50; ++step) {
        keccak_f1600_x4(states);
        // Taken by reference, so each single state carries its result into the next step as the
        // interleaved ones do.
        for (auto& s : single) keccak_f1600(s);
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 25; ++i) ASSERT_EQ(states[4 * i + j], single[j][i]) << "step " << step << ", state " << j << ", lane " << i;
    }
    // The all-zero state's known first lane after one permutation.
    std::uint64_t zero[100] = {};
    keccak_f1600_x4(zero);
    // Indices 0 to 3 hold lane 0 of the four states. This fixed value would also catch an error
    // that both permutations share.
    for (int j = 0; j < 4; ++j) EXPECT_EQ(zero[j], 0xf1258f7940e1dde7ULL);
}

}  // namespace
}  // namespace tessaril::keccak
