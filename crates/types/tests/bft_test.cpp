/*
 * Tests the JSON form of the consensus record and the commitment hashed from it. One example
 * exists both as an object and as text, and the cases are mostly built by editing that text or its
 * evidence entry. Accepted forms must read as the expected object and give the same commitment;
 * refused ones must give an exact message and a position.
 */
#include <gtest/gtest.h>

// gcc 12 warns falsely on "literal" + std::string temporaries (its bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"

#include <string>

#include "tessaril/hex.hpp"
#include "tessaril/keccak.hpp"
#include "tessaril/types/bft.hpp"

namespace tessaril_types::block {
namespace {

const std::string EMPTY_TEXT = R"({"last_commit":"0x","last_commit_signers":[],"evidence":[]})";
// Kept as a literal, so a change in the written text or in the hash shows even if the code stays
// consistent with itself.
const std::string EMPTY_COMMITMENT = "21e4ab2b891a893df0596a4c314e78a60fbbeffa6db9316910b850e3bd79c381";

// Must match example() value by value and have the writer's key order without spaces, since it is
// compared as a string and hashed.
const std::string EXAMPLE_TEXT =
    R"({"last_commit":"0x0a01","last_commit_signers":["0x0000000000000000000000000000000000000000000000000000000000000001"],)"
    R"("evidence":[{"pubkey":"0x1111111111111111111111111111111111111111111111111111111111111111","height":5,"round":0,)"
    R"("vote_a":"0x01","sig_a":"0x02","vote_b":"0x03","sig_b":"0x04"}]})";

BftData example() {
    BftData d;
    d.last_commit = ByteString(tessaril::Bytes{0x0a, 0x01});
    Bytes32 signer;
    // Bytes are written first to last, so setting byte 31 gives the final digits "01" in the text.
    signer.bytes[31] = 1;
    d.last_commit_signers.push_back(signer);
    DoubleSignEvidence e;
    e.pubkey.bytes.fill(0x11);
    e.height = 5;
    e.round = 0;
    e.vote_a = ByteString(tessaril::Bytes{0x01});
    e.sig_a = ByteString(tessaril::Bytes{0x02});
    e.vote_b = ByteString(tessaril::Bytes{0x03});
    e.sig_b = ByteString(tessaril::Bytes{0x04});
    d.evidence.push_back(e);
    return d;
}

// The round is passed as text, so that cases can insert numbers a u32 field could not hold, such
// as 4294967296 or 1.5.
std::string evidence_text(const std::string& round = "0") {
    return R"({"pubkey":"0x)" + std::string(64, '1') + R"(","height":5,"round":)" + round +
           R"(,"vote_a":"0x01","sig_a":"0x02","vote_b":"0x03","sig_b":"0x04"})";
}

TEST(BftDataText, WorkedVectors) {
    struct Case {
        std::string name;
        BftData data;
        std::string text;
        std::size_t size;
        std::string commitment;  // empty: not checked
    };
    const Case cases[] = {
        {"empty record", BftData{}, EMPTY_TEXT, 59, EMPTY_COMMITMENT},
        {"one signer, one evidence entry", example(), EXAMPLE_TEXT, 293, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_json(c.data), c.text);
        EXPECT_EQ(c.text.size(), c.size);
        // The commitment is the Keccak-256 of the compact JSON text itself, so any change to key
        // order, spacing or hex case in the writer changes it.
        const Bytes32 commitment = c.data.commitment();
        EXPECT_EQ(commitment.bytes, tessaril::keccak::keccak256(tessaril::as_bytes(c.text)));
        if (!c.commitment.empty()) {
            EXPECT_EQ(tessaril::hex::encode(commitment.bytes), c.commitment);
        }
    }
}

TEST(BftDataJson, Reads) {
    struct Case {
        std::string name;
        std::string text;
        BftData expect;
    };
    BftData odd_sig = example();
    odd_sig.evidence[0].sig_a = ByteString(tessaril::Bytes{1, 2, 3});
    BftData max_round = example();
    // This is 2^32 - 1, the largest u32; the refusal test uses the next number up.
    max_round.evidence[0].round = 4294967295u;
    // Missing record fields take their defaults in both the object and the positional form, hex
    // may be upper case with "0X", and unknown keys are skipped along with whatever is nested in
    // them.
    const Case cases[] = {
        {"the canonical example", EXAMPLE_TEXT, example()},
        {"empty object", "{}", BftData{}},
        {"empty array", "[]", BftData{}},
        {"array of one element, the rest defaulted", R"(["0x0a01"])",
         BftData{ByteString(tessaril::Bytes{0x0a, 0x01}), {}, {}}},
        {"reverse order, spaces, an extra nested key, upper-case hex",
         R"({"evidence": [)" + evidence_text() + R"(], "extra": {"a": [1, {"b": null}]}, )"
         R"("last_commit_signers": ["0X)" + std::string(63, '0') + R"(1"], "last_commit": "0X0A01"})",
         example()},
        {"evidence in positional form", R"({"last_commit":"0x0a01","last_commit_signers":["0x)" + std::string(63, '0') +
             R"(1"],"evidence":[["0x)" + std::string(64, '1') + R"(",5,0,"0x01","0x02","0x03","0x04"]]})",
         example()},
        {"a 3-byte signature is not judged here",
         R"({"last_commit":"0x0a01","last_commit_signers":["0x)" + std::string(63, '0') + R"(1"],"evidence":[)" +
             evidence_text().replace(evidence_text().find("\"sig_a\":\"0x02\""), 14, "\"sig_a\":\"0x010203\"") + "]}",
         odd_sig},
        {"largest round", R"({"last_commit":"0x0a01","last_commit_signers":["0x)" + std::string(63, '0') +
             R"(1"],"evidence":[)" + evidence_text("4294967295") + "]}",
         max_round},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = from_json<BftData>(c.text);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(*r, c.expect);
        // The commitment is of the freshly written text, whatever form was read.
        EXPECT_EQ(r->commitment(), c.expect.commitment());
    }
    // Reading and writing the canonical text gives it back unchanged, while "{}" comes back with
    // its three fields written out.
    EXPECT_EQ(to_json(*from_json<BftData>(EXAMPLE_TEXT)), EXAMPLE_TEXT);
    EXPECT_EQ(to_json(*from_json<BftData>("{}")), EMPTY_TEXT);
    EXPECT_EQ(to_json(odd_sig).find("\"sig_a\":\"0x010203\"") != std::string::npos, true);
}

TEST(BftDataJson, Refuses) {
    struct Case {
        std::string name;
        std::string text;
        std::string error;  // without the position
    };
    // An evidence entry has seven fields, so these positional forms are one short and one over.
    // The short one is reported by its length, the long one as trailing characters.
    const std::string evidence6 = R"(["0x)" + std::string(64, '1') + R"(",5,0,"0x01","0x02","0x03"])";
    const std::string evidence8 = R"(["0x)" + std::string(64, '1') + R"(",5,0,"0x01","0x02","0x03","0x04","0x05"])";
    std::string no_sig_b = evidence_text();
    // sig_b is the last member, so the comma before it goes too; otherwise the text would fail as
    // bad JSON and not as a missing field.
    no_sig_b.erase(no_sig_b.find(",\"sig_b\""), std::string(",\"sig_b\":\"0x04\"").size());
    // Built from the text that already lacks sig_b, so two fields are missing. The error must name
    // height, which comes first in field order.
    std::string no_height = no_sig_b;
    no_height.erase(no_height.find(",\"height\":5"), std::string(",\"height\":5").size());
    const Case cases[] = {
        {"repeated evidence key", R"({"evidence":[],"evidence":[]})", "duplicate field `evidence`"},
        {"evidence lacking sig_b", R"({"evidence":[)" + no_sig_b + "]}", "missing field `sig_b`"},
        {"evidence lacking height and sig_b", R"({"evidence":[)" + no_height + "]}", "missing field `height`"},
        {"evidence array of six", R"({"evidence":[)" + evidence6 + "]}",
         "invalid length 6, expected struct DoubleSignEvidence with 7 elements"},
        {"evidence array of eight", R"({"evidence":[)" + evidence8 + "]}", "trailing characters"},
        {"record array of four", R"(["0x",[],[],[]])", "trailing characters"},
        {"round above u32", R"({"evidence":[)" + evidence_text("4294967296") + "]}",
         "invalid value: integer `4294967296`, expected u32"},
        {"negative round", R"({"evidence":[)" + evidence_text("-1") + "]}", "invalid value: integer `-1`, expected u32"},
        {"fractional round", R"({"evidence":[)" + evidence_text("1.5") + "]}",
         "invalid type: floating point `1.5`, expected u32"},
        {"signer of 31 bytes", R"({"last_commit_signers":["0x)" + std::string(62, '0') + R"("]})", "invalid string length"},
        {"evidence that is no list", R"({"evidence":{}})", "invalid type: map, expected a sequence"},
        {"record that is a string", R"("bft")", "invalid type: string \"bft\", expected struct BftData"},
        {"evidence entry that is a number", R"({"evidence":[7]})",
         "invalid type: integer `7`, expected struct DoubleSignEvidence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = from_json<BftData>(c.text);
        ASSERT_FALSE(r);
        // The message is compared without its position, so cases need no offsets; that a position
        // was set is checked separately.
        EXPECT_EQ(r.error().message, c.error);
        EXPECT_TRUE(r.error().placed());
    }
}

TEST(BftDataJson, ReadsOneValueAndStopsAfterIt) {
    // The stray bracket would be an error for a whole document. read_value must leave it unread,
    // since a caller reading a nested value still needs what follows.
    const std::string text = EXAMPLE_TEXT + "]";
    json::Reader r(text);
    BftData d;
    ASSERT_TRUE(read_value(r, d));
    EXPECT_EQ(d, example());
    EXPECT_EQ(r.offset(), EXAMPLE_TEXT.size());
}

}  // namespace
}  // namespace tessaril_types::block
