/*
 * Tests block headers, their seals and the JSON form of whole blocks. Headers are encoded to RLP
 * and hashed, then compared with vectors written out by hand and with fixture files from other
 * implementations. Seals are made with known keys and the signer is recovered from them. The JSON
 * tests edit the text written for one fixed header, so that each case differs from valid input in
 * a known way; the last test feeds damaged block texts to the reader.
 */
#include <gtest/gtest.h>

// gcc 12 warns falsely on "literal" + std::string temporaries (its bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tessaril/hex.hpp"
#include "tessaril/testing/seed.hpp"
#include "tessaril/types/block.hpp"

namespace tessaril_types::block {
namespace {

// Takes a count of bytes, not digits: zeros(32) is 64 characters.
std::string zeros(std::size_t bytes) { return std::string(bytes * 2, '0'); }
std::string hex_of(tessaril::ByteView b) { return tessaril::hex::encode(b); }

Bytes32 bytes32_from_hex(std::string_view h) {
    Bytes32 out;
    // EXPECT and not ASSERT, because a gtest ASSERT can be used only in a function that returns
    // void. Bad hex marks the test as failed, but the caller goes on.
    EXPECT_TRUE(tessaril::hex::decode_into(h, out.bytes));
    return out;
}

// Gives the bytes that go into the header hash as hex, so a mismatch shows where the encoding
// differs, which a hash alone cannot.
std::string encode(const Header& h) {
    tessaril::Bytes out;
    h.encode_for_hash(out);
    return hex_of(out);
}

// The root Ethereum uses for a trie without entries, here for both the transactions and the
// receipts of a block that has none.
const std::string EMPTY_TRIE = "56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421";

// The base header of this file: its text, its positional form and the sealed blocks below start
// from it. Changing a value here means changing the 509-byte vector, its hash and the literals in
// header_array too.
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
    // In RLP a short string is marked by 0x80 plus its length, so a0 precedes 32 bytes and 94
    // precedes 20. The 256-byte bloom is too long for that: b9 says that two length bytes follow,
    // 0100.
    return list_prefix + "a0" + zeros(32) + "a0" + zeros(32) + "94" + zeros(20) + "a0" + zeros(32) + "a0" + zeros(32) +
           "a0" + zeros(32) + "b90100" + zeros(256) + tail;
}

// The size is given as its own number besides the encoding, as a second check on vectors that are
// put together from pieces.
struct EncodingCase {
    std::string name;
    Header header;
    std::string encoding;  // hex
    std::size_t size;
    std::string hash;  // hex; empty: not checked
};

std::vector<EncodingCase> encoding_cases() {
    // A zero integer and an empty string both encode as the single byte 80. The list prefix is f9
    // and a two-byte payload length: 01ee is 494, and with the 3 prefix bytes that makes 497.
    std::vector<EncodingCase> cases;
    // difficulty, number, gas_limit, gas_used, timestamp, extra_data, mix_hash, nonce, base fee
    cases.push_back({"all zero: nine nonce bytes, base fee zero is 0x80", Header{},
                     zero_header_with_tail("f901ee", "8080808080" "80" "a0" + zeros(32) + "88" + zeros(8) + "80"), 497,
                     ""});
    // Gas limit, timestamp and base fee each need four bytes behind an 84, which is 4 more than
    // the single 80 of a zero. That adds 12 to 497. The number 1 is its own byte and adds nothing.
    cases.push_back({"the 509-byte header", vector_509(),
                     "f901fa" "a0" + zeros(32) + "a0" + zeros(32) + "94" + zeros(20) + "a0" + zeros(32) + "a0" +
                         EMPTY_TRIE + "a0" + EMPTY_TRIE + "b90100" + zeros(256) + "80" "01" "8401c9c380" "80" "846553f100" "80" "a0" +
                         zeros(32) + "88" + zeros(8) + "843b9aca00",
                     509, "1747a68e64859a5b134b1c62fd99e9bb4c01e4adfcf35061c6764dbfe140b0b1"});
    // A single byte below 0x80 is written without a prefix, so the total stays 497, the same as
    // with empty extra data.
    Header extra;
    extra.extra_data = ByteString(tessaril::Bytes{0x05});
    cases.push_back({"extra data 0x05 is its own byte", extra,
                     zero_header_with_tail("f901ee", "8080808080" "05" "a0" + zeros(32) + "88" + zeros(8) + "80"), 497, ""});
    Header nonce;
    nonce.nonce = 0x0102;
    // 0x80 is the smallest value that can no longer stand as its own byte. It becomes 8180, which
    // makes the header one byte longer, 498. The nonce is a fixed eight-byte string, so 0x0102 is
    // padded with zeros and not shortened like the integers.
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
        // Two hex digits stand for one byte.
        EXPECT_EQ(got.size() / 2, c.size);
        if (!c.hash.empty()) {
            EXPECT_EQ(hex_of(c.header.hash().bytes), c.hash);
        }
    }
}

TEST(HeaderRlp, AppendsBehindExistingBytes) {
    tessaril::Bytes out{0xaa, 0xbb};
    vector_509().encode_for_hash(out);
    // The 2 bytes already there plus the 509 of the header. The encoder must append and not clear,
    // so the list prefix f9 lands at index 2.
    ASSERT_EQ(out.size(), 511u);
    EXPECT_EQ(out[0], 0xaa);
    EXPECT_EQ(out[2], 0xf9);
}

// ---------------------------------------------------------------------------
// Oracle: random London headers, hashed by @ethereumjs/block.

struct HeaderFixture {
    // The header's JSON is itself held as a string, so its exact text is kept and can be compared
    // with what the writer gives.
    std::string json, rlp, hash;
};
// With this overload for the element and the one below for the document, from_json can load the
// fixture file through the same record reader as the real types.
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

// A file that cannot be opened gives an empty string and no error here. The caller notices when
// from_json refuses the empty text.
std::string slurp(const std::string& name) {
    std::ifstream in(std::string(TESSARIL_TEST_DATA_DIR) + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(HeaderRlp, HashesLikeEthereumjs) {
    auto doc = from_json<HeaderFixtures>(slurp("headers.json"));
    ASSERT_TRUE(doc) << doc.error().to_string();
    // Without a lower bound, a fixture file with an empty list would pass, as the loop would check
    // nothing.
    ASSERT_GE(doc->headers.size(), 40u);
    for (std::size_t i = 0; i < doc->headers.size(); ++i) {
        const auto& c = doc->headers[i];
        SCOPED_TRACE("header " + std::to_string(i));
        auto header = from_json<Header>(c.json);
        ASSERT_TRUE(header) << header.error().to_string();
        // Compared before the hash, since a wrong encoding also gives a wrong hash and this
        // message shows the differing bytes.
        EXPECT_EQ(encode(*header), c.rlp);
        EXPECT_EQ(hex_of(header->hash().bytes), c.hash);
        EXPECT_EQ(to_json(*header), c.json);
    }
}

// ---------------------------------------------------------------------------
// Header JSON reader

// `text` (a compact object) without the member `key`.
std::string without(std::string text, const std::string& key) {
    // Works for keys that are present and whose values hold no comma or brace, which is true of
    // the header's numbers and hex strings.
    const std::string needle = "\"" + key + "\":";
    const auto at = text.find(needle);
    const auto end = text.find_first_of(",}", at + needle.size());
    // The closing brace must stay. In {"a":1,"b":2} without b, the key starts at 7 and the brace
    // is at 12, so 6 characters from index 6 are erased, which leaves {"a":1}.
    if (text[end] == '}') text.erase(at - 1, end - at + 1);  // the last member and the comma before it
    else text.erase(at, end - at + 1);                        // the member and the comma after it
    return text;
}
// `text` with the value of member `key` replaced.
std::string with_value(std::string text, const std::string& key, const std::string& value) {
    // The new value is raw JSON, so a string must bring its own quotes. That lets cases put in a
    // value of the wrong type.
    const std::string needle = "\"" + key + "\":";
    const auto at = text.find(needle) + needle.size();
    text.replace(at, text.find_first_of(",}", at) - at, value);
    return text;
}
std::string with_member(std::string text, const std::string& member) {
    // Inserts in front of the closing brace. The object must already have a member, or the added
    // comma would make it invalid.
    text.insert(text.size() - 1, "," + member);
    return text;
}
std::string header_text() { return to_json(vector_509()); }

// The positional form of vector_509() cut or padded to count elements: 16 is a full header, 15
// lacks the base fee, and 17 adds a 0 at the end.
std::string header_array(std::size_t count) {
    const Header h = vector_509();
    // Position alone tells the fields apart here, so the items must stay in the header's field
    // order.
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
    // When several fields are missing, the first in field order is named: gas_used and not nonce,
    // though both are gone. The base fee is 128 bits wide and has its own messages for a string or
    // a number that is too large; the value used here is 2^128, one above the maximum.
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
            // Whatever form the text had, the result must be the same header.
            EXPECT_EQ(*r, vector_509());
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
            // The table holds bare messages, so this makes sure that the error was also given a
            // position in the text.
            EXPECT_TRUE(r.error().placed());
        }
    }
}

TEST(HeaderJson, ReadsOneValueAndStopsAfterIt) {
    // The tail is not valid JSON, so reading even one token too far would fail. The expected
    // offset also shows that the space after the header is left unread.
    const std::string text = header_text() + " ,tail";
    json::Reader r(text);
    Header h;
    ASSERT_TRUE(read_value(r, h));
    EXPECT_EQ(h, vector_509());
    EXPECT_EQ(r.offset(), header_text().size());
}

TEST(HeaderJson, FailedReadLeavesTheTargetUntouched) {
    Header h = vector_509();
    // The text has nonce 0, which is also the default, so 77 survives only if the reader neither
    // resets the target first nor copies values into it before the whole header is good.
    h.nonce = 77;
    const std::string text = with_value(header_text(), "gas_used", "true");
    json::Reader r(text);
    ASSERT_FALSE(read_value(r, h));
    EXPECT_EQ(h.nonce, 77u);
}

// ---------------------------------------------------------------------------
// Seals: noble's deterministic low-s signatures over the header hash.

struct SealFixture {
    // The numbers are decimal text in the file and are converted with std::stoull when the block
    // is built.
    std::string secret, parent_hash, state_root, number, timestamp, nonce, base_fee_per_gas, hash, r, s;
    bool y_parity = false;
    std::string address;
};
json::Status read_value(json::Reader& r, SealFixture& out) {
    static constexpr std::array<json::Field<SealFixture>, 12> FIELDS = {
        json::field<&SealFixture::secret>("secret"),
        json::field<&SealFixture::parent_hash>("parent_hash"),
        json::field<&SealFixture::state_root>("state_root"),
        json::field<&SealFixture::number>("number"),
        json::field<&SealFixture::timestamp>("timestamp"),
        json::field<&SealFixture::nonce>("nonce"),
        json::field<&SealFixture::base_fee_per_gas>("base_fee_per_gas"),
        json::field<&SealFixture::hash>("hash"),
        json::field<&SealFixture::r>("r"),
        json::field<&SealFixture::s>("s"),
        json::field<&SealFixture::y_parity>("y_parity"),
        json::field<&SealFixture::address>("address"),
    };
    return json::read_record(r, "seal fixture", FIELDS, out);
}
struct SealFixtures {
    std::string generated_by;
    std::vector<SealFixture> seals;
};
json::Status read_value(json::Reader& r, SealFixtures& out) {
    static constexpr std::array<json::Field<SealFixtures>, 2> FIELDS = {
        json::field<&SealFixtures::generated_by>("generated_by"), json::field<&SealFixtures::seals>("seals")};
    return json::read_record(r, "fixtures", FIELDS, out);
}

// Meant for valid secrets: the key is dereferenced even after a failed EXPECT, so refused secrets
// are tested through from_secret directly.
SigningKey key_from_hex(std::string_view h) {
    std::array<std::uint8_t, 32> secret{};
    EXPECT_TRUE(tessaril::hex::decode_into(h, secret));
    auto key = SigningKey::from_secret(secret);
    EXPECT_TRUE(key);
    return *key;
}

// Half of the secp256k1 group order n, rounded down. If s fits a signature, so does n - s with the
// other parity; keeping to the lower half leaves one accepted form.
const Uint256 HALF_ORDER =
    *Uint256::from_hex("7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0");

TEST(BlockSeal, MatchesNobleAndRecoversTheSigner) {
    auto doc = from_json<SealFixtures>(slurp("block_seals.json"));
    ASSERT_TRUE(doc) << doc.error().to_string();
    // The exact count makes a shortened fixture file fail.
    ASSERT_EQ(doc->seals.size(), 100u);
    for (std::size_t i = 0; i < doc->seals.size(); ++i) {
        const auto& c = doc->seals[i];
        SCOPED_TRACE("seal " + std::to_string(i));
        Block block;
        block.header.parent_hash = bytes32_from_hex(c.parent_hash);
        block.header.state_root = bytes32_from_hex(c.state_root);
        block.header.number = std::stoull(c.number);
        block.header.timestamp = std::stoull(c.timestamp);
        block.header.nonce = std::stoull(c.nonce);
        block.header.base_fee_per_gas = std::stoull(c.base_fee_per_gas);
        block.header.gas_limit = 30'000'000;
        // Checked before signing, so that a signature mismatch further down cannot come from a
        // header that was built differently.
        ASSERT_EQ(hex_of(block.header.hash().bytes), c.hash);

        const SigningKey key = key_from_hex(c.secret);
        const Header before = block.header;
        ASSERT_TRUE(block.sign(key));
        ASSERT_TRUE(block.seal);
        EXPECT_EQ(hex_of(block.seal->r.to_be_bytes()), c.r);
        EXPECT_EQ(hex_of(block.seal->s.to_be_bytes()), c.s);
        EXPECT_EQ(block.seal->y_parity, c.y_parity);
        // Holds for the fixtures too, but stating the limit here keeps the low-s rule visible if
        // they are ever made anew.
        EXPECT_LE(block.seal->s, HALF_ORDER);
        EXPECT_EQ(block.header, before);  // sealing touches no header field

        EXPECT_EQ(hex_of(address_of(key).bytes), c.address);
        // Works from the header hash and the seal alone, with no key passed in, as someone who
        // receives the block would do it.
        auto signer = block.seal_signer();
        ASSERT_TRUE(signer) << signer.error().message();
        EXPECT_EQ(*signer, address_of(key));

        // Deterministic, and a new seal replaces the old one.
        const Signature first = *block.seal;
        // The old seal is spoiled first, so a sign() that kept an existing seal would fail the
        // comparison below.
        block.seal->r = Uint256(1);
        ASSERT_TRUE(block.sign(key));
        EXPECT_EQ(*block.seal, first);
    }
}

TEST(BlockSeal, Failures) {
    const SigningKey key = key_from_hex("0000000000000000000000000000000000000000000000000000000000000001");
    // The cases are copies of this validly sealed block with one thing changed in each, so the
    // result can be traced to that change.
    Block sealed;
    sealed.header = vector_509();
    ASSERT_TRUE(sealed.sign(key));

    struct Case {
        std::string name;
        Block block;
        std::string message;  // empty: recovers another address than the key's
    };
    Block unsealed = sealed;
    unsealed.seal.reset();
    Block zero_r = sealed;
    zero_r.seal->r = Uint256(0);
    Block high_s = sealed;
    // The smallest s above the limit. It gets as far as recovery and fails there, with another
    // message than an r of zero.
    high_s.seal->s = HALF_ORDER + Uint256(1);
    Block changed = sealed;
    // Recovery does not fail on a changed header: the new hash simply yields some other address. A
    // caller must therefore compare the signer with the one it expects, and not take success as
    // proof.
    changed.header.timestamp += 1;
    const Case cases[] = {
        {"unsealed", unsealed, "invalid signature: block is not sealed"},
        {"r of zero", zero_r, "invalid signature: signature error"},
        {"s above half the order", high_s, "failed to recover signer from signature"},
        {"header changed after sealing", changed, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto signer = c.block.seal_signer();
        if (c.message.empty()) {
            ASSERT_TRUE(signer);
            EXPECT_NE(*signer, address_of(key));
        } else {
            ASSERT_FALSE(signer);
            EXPECT_EQ(signer.error().message(), c.message);
        }
    }
    EXPECT_EQ(unsealed.seal_signer().error().kind, TypeError::Kind::BadSignature);
}

TEST(BlockSeal, RefusesSecretsOutsideTheGroup) {
    // Valid secrets run from 1 to n - 1. These are the value just below that range, the one just
    // above it, and the largest 32-byte number.
    const std::string secrets[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141",  // n
        "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    };
    for (const auto& h : secrets) {
        SCOPED_TRACE(h);
        std::array<std::uint8_t, 32> secret{};
        ASSERT_TRUE(tessaril::hex::decode_into(h, secret));
        auto key = SigningKey::from_secret(secret);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().kind, TypeError::Kind::BadSignature);
    }
}

// ---------------------------------------------------------------------------
// Block JSON

Transaction transfer(std::uint64_t nonce, bool legacy) {
    // The nonce steers the other fields, so a few consecutive nonces give transactions of
    // different shapes that are easy to rebuild for comparison.
    Transaction tx;
    if (legacy) tx.kind = transaction::LegacyFees{1'000'000'000};
    else tx.kind = transaction::Eip1559Fees{(static_cast<unsigned __int128>(1) << 100) + 7, 2};
    tx.chain_id = 734861;
    tx.nonce = nonce;
    tx.gas_limit = 21'000;
    // Nonces divisible by 3 leave the recipient unset, which in Ethereum means that the
    // transaction creates a contract.
    if (nonce % 3 != 0) {
        AccountAddress to;
        to.bytes.fill(static_cast<std::uint8_t>(nonce));
        tx.to = to;
    }
    // The shift puts the value far above 64 bits, except for nonce 0, where it stays zero. The
    // input below has 0 to 3 bytes.
    tx.value = Uint256(nonce) << 200;
    tx.input = ByteString(tessaril::Bytes(nonce % 4, 0xab));
    tx.signature = Signature{Uint256(nonce + 1), Uint256(nonce + 2), nonce % 2 == 1};
    return tx;
}

Block full_block() {
    Block b;
    b.header = vector_509();
    // Nonces 0 to 3 cover both fee kinds, each with and without a recipient: 0 is legacy without
    // one, 1 is EIP-1559 with one, 2 is legacy with one and 3 is EIP-1559 without one.
    for (std::uint64_t i = 0; i < 4; ++i) b.transactions.push_back(transfer(i, i % 2 == 0));
    // Not a real signature over this header. Reading and writing JSON does not verify seals, so
    // small numbers will do.
    b.seal = Signature{Uint256(5), Uint256(6), true};
    BftData bft;
    bft.last_commit = ByteString(tessaril::Bytes{0x0a, 0x01});
    bft.evidence.push_back(DoubleSignEvidence{});
    b.bft = bft;
    return b;
}

TEST(BlockJson, Writes) {
    Block unsealed;
    unsealed.header = vector_509();
    // The two optional parts differ when absent: seal is written as null, while the bft key is
    // left out altogether.
    EXPECT_EQ(to_json(unsealed), "{\"header\":" + header_text() + ",\"transactions\":[],\"seal\":null}");

    const Block full = full_block();
    const std::string text = to_json(full);
    // Built from the text of the parts, which have tests of their own, so this checks just the
    // order of keys and the joining.
    std::string expect = "{\"header\":" + header_text() + ",\"transactions\":[";
    for (std::size_t i = 0; i < full.transactions.size(); ++i) expect += (i ? "," : "") + to_json(full.transactions[i]);
    expect += "],\"seal\":" + to_json(*full.seal) + ",\"bft\":" + to_json(*full.bft) + "}";
    EXPECT_EQ(text, expect);

    auto back = from_json<Block>(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, full);
}

TEST(BlockJson, Reads) {
    const std::string h = header_text();
    const std::string tx = to_json(transfer(1, false));
    const std::string seal = R"({"r":"0x5","s":"0x6","y_parity":true})";
    Block unsealed;
    unsealed.header = vector_509();
    Block one_tx = unsealed;
    one_tx.transactions.push_back(transfer(1, false));
    Block sealed = unsealed;
    sealed.seal = Signature{Uint256(5), Uint256(6), true};
    // A record that is present but empty is not the same as no record, and the cases below must
    // keep the two apart.
    Block empty_bft = unsealed;
    empty_bft.bft = BftData{};

    struct Case {
        std::string name;
        std::string text;
        std::string error;  // without the position; empty: reads as `expect`
        Block expect{};
    };
    // In positional form the seal and bft may be left out at the end, so two elements are enough,
    // but one or none is too short. A null counts as a seen key, so a second seal after a null one
    // is still a duplicate. The "[]" in fourth place is an empty record in its own positional
    // form.
    const Case cases[] = {
        {"no seal key", R"({"header":)" + h + R"(,"transactions":[]})", "", unsealed},
        {"seal null, bft null", R"({"header":)" + h + R"(,"transactions":[],"seal":null,"bft":null})", "", unsealed},
        {"keys in another order, an unknown key",
         R"({"seal":)" + seal + R"(,"other":[1,2,{"x":null}],"transactions":[],"header":)" + h + "}", "", sealed},
        {"bft present and empty", R"({"header":)" + h + R"(,"transactions":[],"seal":null,"bft":{}})", "", empty_bft},
        {"array of header and transactions", "[" + h + ",[" + tx + "]]", "", one_tx},
        {"array of four with nulls", "[" + h + ",[],null,null]", "", unsealed},
        {"array of four with bft", "[" + h + ",[],null,[]]", "", empty_bft},
        {"array of one", "[" + h + "]", "invalid length 1, expected struct Block with 4 elements"},
        {"empty array", "[]", "invalid length 0, expected struct Block with 4 elements"},
        {"array of five", "[" + h + ",[],null,null,null]", "trailing characters"},
        {"header twice", R"({"header":)" + h + R"(,"header":)" + h + R"(,"transactions":[]})",
         "duplicate field `header`"},
        {"seal twice, the first null", R"({"header":)" + h + R"(,"transactions":[],"seal":null,"seal":null})",
         "duplicate field `seal`"},
        {"no transactions", R"({"header":)" + h + "}", "missing field `transactions`"},
        {"no header", R"({"transactions":[]})", "missing field `header`"},
        {"neither object nor array", "7", "invalid type: integer `7`, expected struct Block"},
        {"transactions not a list", R"({"header":)" + h + R"(,"transactions":{}})",
         "invalid type: map, expected a sequence"},
        {"header lacking a field", R"({"header":)" + without(h, "extra_data") + R"(,"transactions":[]})",
         "missing field `extra_data`"},
        {"bad seal", R"({"header":)" + h + R"(,"transactions":[],"seal":{"r":"0x5","s":"0x6"}})",
         "missing field `y_parity`"},
        {"bad bft", R"({"header":)" + h + R"(,"transactions":[],"bft":{"evidence":[[]]}})",
         "invalid length 0, expected struct DoubleSignEvidence with 7 elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = from_json<Block>(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(*r, c.expect);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
            EXPECT_TRUE(r.error().placed());
        }
    }
}

TEST(BlockJson, ReadsOneValueAtThePositionAndStopsAfterIt) {
    const Block full = full_block();
    const std::string one = to_json(full);
    // Two blocks in one array, with spaces around the comma, show that a read can begin in the
    // middle of a text and leave the reader ready for the next element.
    const std::string text = "[" + one + " , " + one + "]";
    json::Reader r(text);
    ASSERT_TRUE(r.begin_array());
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        auto more = r.has_next_element();
        ASSERT_TRUE(more && *more);
        Block b;
        ASSERT_TRUE(read_value(r, b));
        EXPECT_EQ(b, full);
        // After the first block the offset is the opening bracket plus its text; after the second,
        // just the closing bracket is left.
        EXPECT_EQ(r.offset(), i == 0 ? 1 + one.size() : text.size() - 1);
    }
    // Asked twice on purpose of the check: the call must give the same answer again at the end of
    // the array and not consume the bracket.
    ASSERT_TRUE(r.has_next_element() && !*r.has_next_element());
    EXPECT_TRUE(r.end_array());
    EXPECT_TRUE(r.finish());
}

TEST(BlockJson, FailedReadLeavesTheTargetUntouched) {
    Block b = full_block();
    // The bad seal comes after a good header and an empty transaction list, so a reader that
    // stored fields as it went would already have dropped the four transactions of the target.
    const std::string text = R"({"header":)" + header_text() + R"(,"transactions":[],"seal":5})";
    json::Reader r(text);
    ASSERT_FALSE(read_value(r, b));
    EXPECT_EQ(b, full_block());
}

// Random bytes and mutations of a real block text: an error or a value,
// never a crash (the sanitizer build watches memory).
TEST(BlockJson, HostileInput) {
    // The seed is obtained under the test's own name, and the generator is the sole source of
    // randomness in the loop.
    std::mt19937_64 rng(tessaril::testing::test_seed("BlockJson.HostileInput"));
    const std::string base = to_json(full_block());
    // Characters that matter to the JSON grammar and to hex text. There are 13 of them, hence the
    // % 13 below, which leaves out the closing null of the array.
    const char ALPHABET[] = "{}[],:\"0x1fn ";
    int accepted = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string text;
        // One text in three is noise of up to 299 bytes, about a quarter of it from the alphabet;
        // it may be empty. The others are the valid text with 1 to 4 edits, which get much deeper
        // into the reader.
        if (i % 3 == 0) {
            text.resize(rng() % 300);
            for (auto& ch : text) ch = static_cast<char>(rng() % 4 == 0 ? ALPHABET[rng() % 13] : rng());
        } else {
            text = base;
            const int edits = 1 + static_cast<int>(rng() % 4);
            for (int e = 0; e < edits; ++e) {
                const std::size_t at = rng() % text.size();
                switch (rng() % 4) {
                    case 0: text[at] = static_cast<char>(rng()); break;
                    case 1: text[at] = ALPHABET[rng() % 13]; break;
                    // The count may reach past the end of the text; std::string::erase then stops
                    // at the end.
                    case 2: text.erase(at, 1 + rng() % 8); break;
                    default: text.resize(at); break;
                }
                // Cutting at 0 or erasing the rest can empty the text, and the next edit would
                // then compute a remainder by zero. This break stands outside the switch, so it
                // leaves the loop.
                if (text.empty()) break;
            }
        }
        auto r = from_json<Block>(text);
        if (r) {
            ++accepted;
            // A damaged text may still be a valid block. Then what was read must survive being
            // written and read again.
            EXPECT_EQ(from_json<Block>(to_json(*r)).value(), *r);
        } else {
            EXPECT_FALSE(r.error().message.empty());
        }
    }
    // The number is printed for information and not checked, as it depends on the random edits.
    std::printf("hostile block texts: %d of 3000 read as blocks\n", accepted);
}

}  // namespace
}  // namespace tessaril_types::block
