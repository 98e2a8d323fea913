/*
 * Checks PeerId against recorded ids from a JSON file and against byte strings built by hand. The
 * recorded ids cover round trips, text, order and hashing; the built ones cover the accepted
 * codes, the exact refusal texts, the comparison order, formatting and the abort on a bad library
 * id. Cases run in loops under SCOPED_TRACE, so a failure names its entry.
 */
#include "tessaril/peer/peer_id.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <unordered_set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tessaril/hex.hpp"

namespace {

using qor_rarodadezuva_peer::ParseError;
using qor_rarodadezuva_peer::PeerId;
using tessaril::Bytes;

// Appends filler bytes counting up from 1, so {0x12, 0x05} with filler 5 gives 12 05 01 02 03 04
// 05. The filler is not matched to the size byte in the prefix, which lets a case be one byte too
// long or too short.
Bytes bytes_of(std::initializer_list<int> prefix, std::size_t filler = 0) {
    Bytes b;
    for (int x : prefix) b.push_back(static_cast<std::uint8_t>(x));
    for (std::size_t i = 0; i < filler; ++i) b.push_back(static_cast<std::uint8_t>(i + 1));
    return b;
}

TEST(PeerIdOracle, MatchesLibp2pBytesTextAndOrder) {
    std::ifstream in(std::string(TESSARIL_TEST_DATA_DIR) + "/peer_id.json");
    ASSERT_TRUE(in);
    const auto doc = nlohmann::json::parse(in);
    std::vector<PeerId> ids;
    for (const auto& e : doc["ids"]) {
        SCOPED_TRACE(e["base58"].get<std::string>());
        const auto raw = tessaril::hex::decode(e["bytes"].get<std::string>());
        ASSERT_TRUE(raw);
        auto id = PeerId::from_bytes(*raw);
        ASSERT_TRUE(id) << id.error().message();
        EXPECT_EQ(id->to_bytes(), *raw);
        EXPECT_EQ(id->to_base58(), e["base58"].get<std::string>());
        EXPECT_EQ(fmt::format("{}", *id), e["base58"].get<std::string>());
        // Code and size take one byte each, and the digest makes up the rest: 36 bytes for
        // Ed25519, 37 for secp256k1 and 32 for other kinds.
        const std::size_t expected_len = e["kind"] == "Ed25519" ? 38 : e["kind"] == "secp256k1" ? 39 : 34;
        EXPECT_EQ(raw->size(), expected_len);
        ids.push_back(*id);
    }
    // The indices in sorted_indices refer to positions in ids, so ids must keep the file's order.
    // The set also drops equal ids, so a duplicate entry would make the comparison fail.
    std::set<PeerId> sorted(ids.begin(), ids.end());
    std::vector<PeerId> expect;
    for (const auto& i : doc["sorted_indices"]) expect.push_back(ids[i.get<std::size_t>()]);
    EXPECT_EQ(std::vector<PeerId>(sorted.begin(), sorted.end()), expect);
    std::unordered_set<PeerId> hashed(ids.begin(), ids.end());
    EXPECT_EQ(hashed.size(), ids.size());
}

TEST(PeerIdParse, AcceptsTheTwoCodes) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    const Case cases[] = {
        {"identity of a 36-byte key", bytes_of({0x00, 36}, 36)},
        {"identity of 42 bytes", bytes_of({0x00, 42}, 42)},
        {"sha2-256 of 32 bytes", bytes_of({0x12, 0x20}, 32)},
        {"sha2-256 with 5 digest bytes", bytes_of({0x12, 0x05}, 5)},
        {"sha2-256 with 64 digest bytes", bytes_of({0x12, 64}, 64)},
        {"empty identity", bytes_of({0x00, 0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto id = PeerId::from_bytes(c.bytes);
        ASSERT_TRUE(id) << id.error().message();
        EXPECT_EQ(id->to_bytes(), c.bytes);
    }
    EXPECT_EQ(bytes_of({0x00, 36}, 36).size(), 38u);
}

TEST(PeerIdParse, RefusesWithTheLayersTexts) {
    struct Case {
        const char* name;
        Bytes bytes;
        const char* message;
        const char* debug;
    };
    // An empty last field means the debug form is not compared. In "one byte too many" the
    // reported size 1 is the count of leftover bytes, not the declared 5. In "varint cut", 0x80
    // announces a further byte that never comes.
    const Case cases[] = {
        {"identity of 43 bytes", bytes_of({0x00, 43}, 43), "unsupported multihash code '0'", "UnsupportedCode(0)"},
        {"code 0x13", bytes_of({0x13, 0x20}, 32), "unsupported multihash code '19'", "UnsupportedCode(19)"},
        {"size 65", bytes_of({0x12, 65}, 65), "invalid multihash: Invalid multihash size 65.",
         "InvalidMultihash(\"Invalid multihash size 65.\")"},
        {"one byte too many", bytes_of({0x12, 0x05}, 6), "invalid multihash: Invalid multihash size 1.", ""},
        {"digest cut short", bytes_of({0x12, 0x20}, 31), "invalid multihash: failed to fill whole buffer", ""},
        {"empty", {}, "invalid multihash: not enough input bytes", ""},
        {"varint cut", bytes_of({0x80}), "invalid multihash: not enough input bytes", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto id = PeerId::from_bytes(c.bytes);
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error().message(), c.message);
        if (*c.debug != '\0') {
            EXPECT_EQ(debug_string(id.error()), c.debug);
        }
    }
    EXPECT_EQ((ParseError{ParseError::Kind::B58, "bad", 0}.message()), "base-58 decode error: bad");
}

// The identity id has the larger size and the larger digest bytes, yet sorts first because code
// 0x00 is below 0x12.
TEST(PeerIdOrder, CodeFirstThenSizeThenDigest) {
    auto identity = *PeerId::from_bytes(bytes_of({0x00, 5, 0xff, 0xff, 0xff, 0xff, 0xff}));
    auto sha_small = *PeerId::from_bytes(bytes_of({0x12, 2, 0x00, 0x00}));
    auto sha_big = *PeerId::from_bytes(bytes_of({0x12, 3, 0x00, 0x00, 0x00}));
    auto sha_big2 = *PeerId::from_bytes(bytes_of({0x12, 3, 0x00, 0x00, 0x01}));
    EXPECT_LT(identity, sha_small);
    EXPECT_LT(sha_small, sha_big);
    EXPECT_LT(sha_big, sha_big2);
}

// Base 58 writes each leading zero byte as '1', so the two bytes 00 00 become "11".
TEST(PeerIdForms, DebugDisplayAndLeadingZeros) {
    auto id = *PeerId::from_bytes(bytes_of({0x00, 0}));
    EXPECT_EQ(id.to_base58(), "11");
    EXPECT_EQ(debug_string(id), "PeerId(\"11\")");
    EXPECT_EQ(fmt::format("{:>5}", id), "   11");
    EXPECT_EQ(fmt::format("{:<4}|", id), "11  |");
}

TEST(PeerIdDeathTest, Libp2pIdThatDoesNotParseStops) {
    // These bytes form a complete multihash with one digest byte, so the refusal comes from the
    // code check and not from the reader.
    EXPECT_DEATH((void)PeerId::from_libp2p_bytes(bytes_of({0x13, 1, 1})), "valid PeerId");
}

}  // namespace
