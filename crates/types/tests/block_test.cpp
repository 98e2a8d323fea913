#include <gtest/gtest.h>

// gcc 12 warns falsely on "literal" + std::string temporaries (its bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tessaril/hex.hpp"
#include "tessaril/types/block.hpp"

namespace tessaril_types::block {
namespace {

std::string zeros(std::size_t bytes) { return std::string(bytes * 2, '0'); }
std::string hex_of(tessaril::ByteView b) { return tessaril::hex::encode(b); }

Bytes32 bytes32_from_hex(std::string_view h) {
    Bytes32 out;
    EXPECT_TRUE(tessaril::hex::decode_into(h, out.bytes));
    return out;
}

std::string encode(const Header& h) {
    tessaril::Bytes out;
    h.encode_for_hash(out);
    return hex_of(out);
}

const std::string EMPTY_TRIE = "56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421";

Header vector_509() {
    Header h;
    h.transactions_root = bytes32_from_hex(EMPTY_TRIE);
    h.receipts_root = h.transactions_root;
    h.number = 1;
    h.gas_limit = 30'000'000;
    h.timestamp = 1'700'000'000;
    h.base_fee_per_gas = 1'000'000'000;
    return h;
}

// The items of a header from `difficulty` on, for rows that change only those.
std::string zero_header_with_tail(const std::string& list_prefix, const std::string& tail) {
    return list_prefix + "a0" + zeros(32) + "a0" + zeros(32) + "94" + zeros(20) + "a0" + zeros(32) + "a0" + zeros(32) +
           "a0" + zeros(32) + "b90100" + zeros(256) + tail;
}

struct EncodingCase {
    std::string name;
    Header header;
    std::string encoding;  // hex
    std::size_t size;
    std::string hash;  // hex; empty: not checked
};

std::vector<EncodingCase> encoding_cases() {
    std::vector<EncodingCase> cases;
    // difficulty, number, gas_limit, gas_used, timestamp, extra_data, mix_hash, nonce, base fee
    cases.push_back({"all zero: nine nonce bytes, base fee zero is 0x80", Header{},
                     zero_header_with_tail("f901ee", "8080808080" "80" "a0" + zeros(32) + "88" + zeros(8) + "80"), 497,
                     ""});
    cases.push_back({"the 509-byte header", vector_509(),
                     "f901fa" "a0" + zeros(32) + "a0" + zeros(32) + "94" + zeros(20) + "a0" + zeros(32) + "a0" +
                         EMPTY_TRIE + "a0" + EMPTY_TRIE + "b90100" + zeros(256) + "80" "01" "8401c9c380" "80" "846553f100" "80" "a0" +
                         zeros(32) + "88" + zeros(8) + "843b9aca00",
                     509, "1747a68e64859a5b134b1c62fd99e9bb4c01e4adfcf35061c6764dbfe140b0b1"});
    Header extra;
    extra.extra_data = ByteString(tessaril::Bytes{0x05});
    cases.push_back({"extra data 0x05 is its own byte", extra,
                     zero_header_with_tail("f901ee", "8080808080" "05" "a0" + zeros(32) + "88" + zeros(8) + "80"), 497, ""});
    Header nonce;
    nonce.nonce = 0x0102;
    nonce.difficulty = Uint256(0x80);
    cases.push_back({"nonce keeps its leading zeros; difficulty 0x80 takes a prefix", nonce,
                     zero_header_with_tail("f901ef", "8180" "80808080" "80" "a0" + zeros(32) + "88" "0000000000000102" "80"), 498,
                     ""});
    return cases;
}

TEST(HeaderRlp, WorkedVectors) {
    for (const auto& c : encoding_cases()) {
        SCOPED_TRACE(c.name);
        const std::string got = encode(c.header);
        EXPECT_EQ(got, c.encoding);
        EXPECT_EQ(got.size() / 2, c.size);
        if (!c.hash.empty()) {
            EXPECT_EQ(hex_of(c.header.hash().bytes), c.hash);
        }
    }
}

TEST(HeaderRlp, AppendsBehindExistingBytes) {
    tessaril::Bytes out{0xaa, 0xbb};
    vector_509().encode_for_hash(out);
    ASSERT_EQ(out.size(), 511u);
    EXPECT_EQ(out[0], 0xaa);
    EXPECT_EQ(out[2], 0xf9);
}

// ---------------------------------------------------------------------------
// Oracle: random London headers, hashed by @ethereumjs/block.

struct HeaderFixture {
    std::string json, rlp, hash;
};
json::Status read_value(json::Reader& r, HeaderFixture& out) {
    static constexpr std::array<json::Field<HeaderFixture>, 3> FIELDS = {
        json::field<&HeaderFixture::json>("json"), json::field<&HeaderFixture::rlp>("rlp"),
        json::field<&HeaderFixture::hash>("hash")};
    return json::read_record(r, "header fixture", FIELDS, out);
}
struct HeaderFixtures {
    std::string generated_by;
    std::vector<HeaderFixture> headers;
};
json::Status read_value(json::Reader& r, HeaderFixtures& out) {
    static constexpr std::array<json::Field<HeaderFixtures>, 2> FIELDS = {
        json::field<&HeaderFixtures::generated_by>("generated_by"), json::field<&HeaderFixtures::headers>("headers")};
    return json::read_record(r, "fixtures", FIELDS, out);
}

std::string slurp(const std::string& name) {
    std::ifstream in(std::string(TESSARIL_TEST_DATA_DIR) + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(HeaderRlp, HashesLikeEthereumjs) {
    auto doc = from_json<HeaderFixtures>(slurp("headers.json"));
    ASSERT_TRUE(doc) << doc.error().to_string();
    ASSERT_GE(doc->headers.size(), 40u);
    for (std::size_t i = 0; i < doc->headers.size(); ++i) {
        const auto& c = doc->headers[i];
        SCOPED_TRACE("header " + std::to_string(i));
        auto header = from_json<Header>(c.json);
        ASSERT_TRUE(header) << header.error().to_string();
        EXPECT_EQ(encode(*header), c.rlp);
        EXPECT_EQ(hex_of(header->hash().bytes), c.hash);
        EXPECT_EQ(to_json(*header), c.json);
    }
}

// ---------------------------------------------------------------------------
// Header JSON reader

// `text` (a compact object) without the member `key`.
std::string without(std::string text, const std::string& key) {
    const std::string needle = "\"" + key + "\":";
    const auto at = text.find(needle);
    const auto end = text.find_first_of(",}", at + needle.size());
    if (text[end] == '}') text.erase(at - 1, end - at + 1);  // the last member and the comma before it
    else text.erase(at, end - at + 1);                        // the member and the comma after it
    return text;
}
// `text` with the value of member `key` replaced.
std::string with_value(std::string text, const std::string& key, const std::string& value) {
    const std::string needle = "\"" + key + "\":";
    const auto at = text.find(needle) + needle.size();
    text.replace(at, text.find_first_of(",}", at) - at, value);
    return text;
}
std::string with_member(std::string text, const std::string& member) {
    text.insert(text.size() - 1, "," + member);
    return text;
}
std::string header_text() { return to_json(vector_509()); }

std::string header_array(std::size_t count) {
    const Header h = vector_509();
    std::vector<std::string> items = {to_json(h.parent_hash), to_json(h.ommers_hash), to_json(h.beneficiary),
                                      to_json(h.state_root), to_json(h.transactions_root), to_json(h.receipts_root),
                                      to_json(h.logs_bloom), to_json(h.difficulty), "1", "30000000", "0",
                                      "1700000000", "\"0x\"", to_json(h.mix_hash), "0", "1000000000"};
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) text += (i ? "," : "") + (i < items.size() ? items[i] : std::string("0"));
    return text + "]";
}

struct ReadCase {
    std::string name;
    std::string text;
    std::string error;  // message without the position; empty: reads as the 509-byte header
};

TEST(HeaderJson, Reads) {
    const ReadCase cases[] = {
        {"the writer's text", header_text(), ""},
        {"unknown key skipped with its nested value", with_member(header_text(), "\"extra\":{\"a\":[1,{\"b\":null}]}"), ""},
        {"keys in another order, spaces, upper-case hex",
         "{ \"base_fee_per_gas\" : 1000000000 , " +
             with_value(without(header_text(), "base_fee_per_gas"), "receipts_root", "\"0X56E81F171BCC55A6FF8345E692C0F86E5B48E01B996CADC001622FB5E363B421\"").substr(1),
         ""},
        {"positional array", header_array(16), ""},
        {"base fee missing: no field has a default", without(header_text(), "base_fee_per_gas"),
         "missing field `base_fee_per_gas`"},
        {"first missing field in field order", without(without(header_text(), "nonce"), "gas_used"),
         "missing field `gas_used`"},
        {"repeated key", with_member(header_text(), "\"number\":1"), "duplicate field `number`"},
        {"array too short", header_array(15), "invalid length 15, expected struct Header with 16 elements"},
        {"array too long", header_array(17), "trailing characters"},
        {"neither object nor array", "\"header\"", "invalid type: string \"header\", expected struct Header"},
        {"null", "null", "invalid type: unit value, expected struct Header"},
        {"number as a string", with_value(header_text(), "number", "\"1\""), "invalid type: string \"1\", expected u64"},
        {"base fee as a string", with_value(header_text(), "base_fee_per_gas", "\"1\""), "invalid number"},
        {"base fee above u128", with_value(header_text(), "base_fee_per_gas", "340282366920938463463374607431768211456"),
         "number out of range"},
        {"hash of 31 bytes", with_value(header_text(), "mix_hash", "\"0x" + zeros(31) + "\""), "invalid string length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = from_json<Header>(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(*r, vector_509());
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
            EXPECT_TRUE(r.error().placed());
        }
    }
}

TEST(HeaderJson, ReadsOneValueAndStopsAfterIt) {
    const std::string text = header_text() + " ,tail";
    json::Reader r(text);
    Header h;
    ASSERT_TRUE(read_value(r, h));
    EXPECT_EQ(h, vector_509());
    EXPECT_EQ(r.offset(), header_text().size());
}

TEST(HeaderJson, FailedReadLeavesTheTargetUntouched) {
    Header h = vector_509();
    h.nonce = 77;
    const std::string text = with_value(header_text(), "gas_used", "true");
    json::Reader r(text);
    ASSERT_FALSE(read_value(r, h));
    EXPECT_EQ(h.nonce, 77u);
}

}  // namespace
}  // namespace tessaril_types::block
