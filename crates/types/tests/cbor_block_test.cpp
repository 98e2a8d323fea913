/*
 * Pins down the CBOR form of blocks by writing values and comparing hex, and by reading hand-built
 * bytes and comparing the resulting value or error. Expected encodings are put together from small
 * hex pieces, so the layout can be read off the tests themselves. Blocks from a JSON fixture file
 * serve as an oracle in both directions, and again as raw material for the sequence, failed-read
 * and mutation tests. The reader tests go from single integer items to whole blocks, then to
 * nesting depth and oversized counts. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

// gcc 12 warns falsely on "literal" + std::string temporaries (its bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"

#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tessaril/hex.hpp"
#include "tessaril/testing/seed.hpp"
#include "tessaril/types/cbor_block.hpp"

namespace tessaril_types {
namespace {

using block::BftData;
using block::Block;
using block::DoubleSignEvidence;
using block::Header;
using cbor::CborError;
using u128 = unsigned __int128;

std::string hex_of(tessaril::ByteView b) { return tessaril::hex::encode(b); }
tessaril::Bytes unhex(std::string_view h) {
    auto b = tessaril::hex::decode(h);
    // A function that returns a value cannot use ASSERT_TRUE, so bad hex is recorded as a failure
    // and the caller goes on with empty bytes.
    EXPECT_TRUE(b) << h;
    return b ? *b : tessaril::Bytes{};
}
std::string text_hex(std::string_view s) { return hex_of(tessaril::as_bytes(s)); }
// A text key as the writer puts it (all keys here are shorter than 24 bytes
// but one, which the tests spell out).
std::string key_hex(std::string_view s) {
    // Room for two hex digits and the terminating zero. The key kind has 4 bytes and gives 64; one
    // of 24 bytes would give 78, a head that needs a length byte after it, which is why
    // max_priority_fee_per_gas is written with 7818 instead.
    char head[3];
    std::snprintf(head, sizeof head, "%02x", static_cast<unsigned>(0x60 + s.size()));
    return head + text_hex(s);
}
std::string zeros(std::size_t bytes) { return std::string(bytes * 2, '0'); }

// ---------------------------------------------------------------------------
// Worked vectors of the writer

TEST(CborBlockForm, WorkedVectors) {
    Block bare;
    Block with_bft;
    with_bft.bft = BftData{};
    transaction::LegacyFees legacy{1};
    transaction::Eip1559Fees eip{2, 1};

    struct Case {
        std::string name;
        tessaril::Bytes bytes;
        std::size_t size;
        std::string prefix;  // hex the bytes begin with
        std::string suffix;  // hex they end with
    };
    // a3 opens a map of three pairs, 6172 is the key r, and 5820 heads a byte string of 32 bytes.
    // That makes 1 + 36 + 36 + 9 + 1 = 83 bytes, so together with the size check this string, used
    // as prefix and suffix, covers the whole encoding.
    const std::string signature =
        "a3" "6172" "5820" + zeros(31) + "01" "6173" "5820" + zeros(31) + "02" "68" + text_hex("y_parity") + "f5";
    // The sizes build on one another: the bare block is the header's 706 bytes plus 1 + 7 + 13 + 1
    // + 5 + 1, or 734, with null for the seal and no bft key. Empty BFT data adds a key and a map
    // of 49 bytes, giving 783, so absent and empty stay distinct.
    const Case cases[] = {
        {"signature r = 1, s = 2, odd", to_cbor(Signature{Uint256(1), Uint256(2), true}), 83, signature, signature},
        {"all-zero header", to_cbor(Header{}), 706, "b0" + key_hex("parent_hash") + "5820" + zeros(32),
         key_hex("base_fee_per_gas") + "00"},
        {"bare block", to_cbor(bare), 734, "a3666865616465" "72b0",
         key_hex("transactions") + "80" + key_hex("seal") + "f6"},
        {"block with empty BFT data", to_cbor(with_bft), 783, "a4",
         "63626674a3" "6b" + text_hex("last_commit") + "40" "73" + text_hex("last_commit_signers") + "80" "68" +
             text_hex("evidence") + "80"},
        {"legacy kind, gas price 1", to_cbor(TxKind(legacy)), 20,
         "a1664c6567616379a169" + text_hex("gas_price") + "01", "01"},
        {"eip1559 kind, fees 2 and 1", to_cbor(TxKind(eip)), 54, "a167" + text_hex("Eip1559") + "a2",
         "7818" + text_hex("max_priority_fee_per_gas") + "01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string h = hex_of(c.bytes);
        EXPECT_EQ(c.bytes.size(), c.size);
        EXPECT_EQ(h.substr(0, c.prefix.size()), c.prefix);
        // Ends the test if the output is too short; otherwise the unsigned subtraction below would
        // wrap and substr would throw.
        ASSERT_GE(h.size(), c.suffix.size());
        EXPECT_EQ(h.substr(h.size() - c.suffix.size()), c.suffix);
    }
    EXPECT_EQ(hex_of(to_cbor(TxKind(legacy))), "a1664c6567616379a169" + text_hex("gas_price") + "01");
}

// A legacy kind around one gas price item, to look at u128 forms.
std::string legacy_kind(const std::string& price_hex) {
    // The price item starts at offset 19, after 1 + 7 + 1 + 10 bytes of map head, variant name,
    // field map head and key. The offsets in the expected messages below depend on this.
    return "a1664c6567616379a169" + text_hex("gas_price") + price_hex;
}
// An evidence map with empty byte strings around given height and round items.
std::string evidence_hex(const std::string& height, const std::string& round) {
    return "a7" + key_hex("pubkey") + "5820" + zeros(32) + key_hex("height") + height + key_hex("round") + round +
           key_hex("vote_a") + "40" + key_hex("sig_a") + "40" + key_hex("vote_b") + "40" + key_hex("sig_b") + "40";
}

TEST(CborBlockForm, IntegerForms) {
    const u128 two64 = static_cast<u128>(1) << 64;
    struct Case {
        std::string name;
        u128 value;
        std::string item;  // hex of the item as written
    };
    // A plain integer head carries at most eight bytes, so 2^64 is the first value to need a
    // bignum: c2 is the tag, 49 heads nine bytes, and these are 01 and eight zeros, with no
    // padding to 16. The largest u128 fills all 16, hence 50.
    const Case u128s[] = {
        {"2^64 - 1 is an integer", two64 - 1, "1bffffffffffffffff"},
        {"2^64 takes tag 2", two64, "c249010000000000000000"},
        {"largest u128", ~static_cast<u128>(0), "c250" + std::string(32, 'f')},
        {"zero", 0, "00"},
    };
    for (const auto& c : u128s) {
        SCOPED_TRACE(c.name);
        const TxKind kind(transaction::LegacyFees{c.value});
        EXPECT_EQ(hex_of(to_cbor(kind)), legacy_kind(c.item));
        auto back = from_cbor<TxKind>(unhex(legacy_kind(c.item)));
        // The streamed operand is evaluated just when the assertion fails, so error() is not
        // called on a successful result.
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, kind);
    }
    // The values exercise different head widths: 23 is the last to fit in the head itself, 24
    // takes one more byte, 30,000,000 takes four, and 2^32 is the first to take eight.
    const std::pair<std::uint64_t, std::string> u64s[] = {
        {23, "17"}, {24, "1818"}, {30'000'000, "1a01c9c380"}, {std::uint64_t{1} << 32, "1b0000000100000000"}};
    for (const auto& [value, item] : u64s) {
        SCOPED_TRACE(item);
        DoubleSignEvidence e;
        e.height = value;
        EXPECT_EQ(hex_of(to_cbor(e)), evidence_hex(item, "00"));
    }
}

TEST(CborBlockForm, ReadsIntegerForms) {
    struct Case {
        std::string name;
        std::string bytes;   // hex
        std::string error;   // message; empty: reads
        u128 value = 0;
    };
    // Offset 19 is the tag byte and offset 20 the item under it, so the messages show which of the
    // two was refused. A tag number in one extra byte, d802, is read like c2, while the same
    // number in two extra bytes, d90002, is not. Leading zeros are accepted within the limit of 16
    // bytes.
    const Case prices[] = {
        {"tag 2 with an empty string is zero", legacy_kind("c240"), "", 0},
        {"tag 2 with leading zeros", legacy_kind("c250" + zeros(15) + "07"), "", 7},
        {"tag 2 in its one-byte extension", legacy_kind("d80241ff"), "", 255},
        {"wide integer head", legacy_kind("1b0000000000000005"), "", 5},
        {"tag 2 with 17 bytes", legacy_kind("c251" + std::string(34, 'f')),
         "malformed item at offset 20: a tag 2 bignum must be a definite byte string of at most 16 bytes"},
        {"tag 2 over an indefinite string", legacy_kind("c25f4101ff"),
         "malformed item at offset 20: a tag 2 bignum must be a definite byte string of at most 16 bytes"},
        {"tag 3", legacy_kind("c34101"),
         "invalid type: byte 0xc3 at offset 19, expected an unsigned integer or a tag 2 bignum of at most 128 bits"},
        {"tag 2 in a two-byte extension", legacy_kind("d900024101"),
         "invalid type: byte 0xd9 at offset 19, expected an unsigned integer or a tag 2 bignum of at most 128 bits"},
        {"tag 2 over an integer", legacy_kind("c201"),
         "invalid type: byte 0x01 at offset 20, expected a byte string after tag 2"},
    };
    for (const auto& c : prices) {
        SCOPED_TRACE(c.name);
        auto r = from_cbor<TxKind>(unhex(c.bytes));
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->legacy()->gas_price, c.value);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }

    // Here the error text just marks a row as refused; its words are not compared, and the kind
    // must be WrongType. A height of 5 may come in a wider head, but round is refused in an
    // eight-byte head even though 5 would fit, so there the width counts and not the value.
    const Case evidence[] = {
        {"height in a wider head than needed", evidence_hex("1805", "00"), "", 5},
        {"round in four bytes", evidence_hex("00", "1affffffff"), "", 0xffffffff},
        {"round in eight bytes, though 5 fits", evidence_hex("00", "1b0000000000000005"), "eight"},
        {"height negative", evidence_hex("20", "00"), "type"},
    };
    for (const auto& c : evidence) {
        SCOPED_TRACE(c.name);
        auto r = from_cbor<DoubleSignEvidence>(unhex(c.bytes));
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->height + r->round, static_cast<std::uint64_t>(c.value));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, CborError::Kind::WrongType) << r.error().message();
        }
    }
}

// ---------------------------------------------------------------------------
// Oracle: blocks encoded by the npm cbor encoder.

struct BlockFixture {
    // The json member holds a block's text as a string inside the fixture document, so it is
    // parsed a second time on its own; cbor is the expected encoding in hex.
    std::string json, cbor;
};
json::Status read_value(json::Reader& r, BlockFixture& out) {
    static constexpr std::array<json::Field<BlockFixture>, 2> FIELDS = {json::field<&BlockFixture::json>("json"),
                                                                        json::field<&BlockFixture::cbor>("cbor")};
    return json::read_record(r, "block fixture", FIELDS, out);
}
struct BlockFixtures {
    std::string generated_by;
    std::vector<BlockFixture> blocks;
};
json::Status read_value(json::Reader& r, BlockFixtures& out) {
    static constexpr std::array<json::Field<BlockFixtures>, 2> FIELDS = {
        json::field<&BlockFixtures::generated_by>("generated_by"), json::field<&BlockFixtures::blocks>("blocks")};
    return json::read_record(r, "fixtures", FIELDS, out);
}

// Returns the fixture blocks in file order. A block that fails to parse records a test failure and
// is left out together with its encoding, so blocks[i] and encodings[i] keep belonging together.
std::vector<Block> fixture_blocks(std::vector<std::string>* encodings = nullptr) {
    std::ifstream in(std::string(TESSARIL_TEST_DATA_DIR) + "/cbor_blocks.json");
    std::stringstream ss;
    ss << in.rdbuf();
    auto doc = from_json<BlockFixtures>(ss.str());
    EXPECT_TRUE(doc) << doc.error().to_string();
    std::vector<Block> blocks;
    if (!doc) return blocks;
    for (const auto& c : doc->blocks) {
        auto b = from_json<Block>(c.json);
        EXPECT_TRUE(b) << b.error().to_string();
        if (!b) continue;
        blocks.push_back(*b);
        if (encodings) encodings->push_back(c.cbor);
    }
    return blocks;
}

TEST(CborBlockForm, MatchesTheCborEncoder) {
    std::vector<std::string> encodings;
    const auto blocks = fixture_blocks(&encodings);
    // Without a minimum, an empty fixture list would let the loop below pass with nothing
    // compared. The three counters do the same for seals, BFT data and transactions.
    ASSERT_GE(blocks.size(), 20u);
    int sealed = 0, with_bft = 0, transactions = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE("block " + std::to_string(i));
        EXPECT_EQ(hex_of(to_cbor(blocks[i])), encodings[i]);
        auto back = from_cbor<Block>(unhex(encodings[i]));
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, blocks[i]);
        sealed += blocks[i].seal.has_value();
        with_bft += blocks[i].bft.has_value();
        transactions += static_cast<int>(blocks[i].transactions.size());
    }
    EXPECT_GT(sealed, 0);
    EXPECT_GT(with_bft, 0);
    EXPECT_GT(transactions, 10);
}

// ---------------------------------------------------------------------------
// Reader leniencies and refusals, on hand-built inputs.

// Builds CBOR with the writer; `raw` inserts hex as it stands.
struct Builder {
    tessaril::Bytes out;
    cbor::Writer w{out};
    // Nothing ties the count in a raw map or array head to what follows, so a caller that adds a
    // pair must raise the count by hand, for example from a3 to a4.
    Builder& raw(std::string_view h) {
        w.raw(unhex(h));
        return *this;
    }
    Builder& key(std::string_view k) {
        w.text(k);
        return *this;
    }
    template <class T>
    Builder& value(const T& v) {
        serialize(w, v);
        return *this;
    }
};

Transaction sample_tx() {
    Transaction tx;
    // The reader case with an indefinite field map spells out these fees, 5 and 1, in hex and
    // expects this transaction back, so the two must change together.
    tx.kind = transaction::Eip1559Fees{5, 1};
    tx.chain_id = 734861;
    tx.nonce = 3;
    tx.gas_limit = 21000;
    AccountAddress to;
    to.bytes.fill(0x22);
    tx.to = to;
    tx.value = Uint256(1000);
    tx.input = ByteString(tessaril::Bytes{1, 2, 3});
    tx.signature = Signature{Uint256(7), Uint256(8), false};
    return tx;
}

// The transaction map with one pair replaced by raw hex (`kind` names the key).
tessaril::Bytes tx_with(std::string_view field, std::string_view value_hex) {
    const Transaction tx = sample_tx();
    Builder b;
    b.w.map(8);
    // Writes the key, then either the replacement or the real value. A field name that matches no
    // key leaves the transaction unchanged, so a misspelt one would test nothing. The count of 8
    // above must equal the number of calls below.
    const auto pair = [&](std::string_view k, const std::function<void()>& write) {
        b.key(k);
        if (k == field) b.raw(value_hex);
        else write();
    };
    pair("kind", [&] { b.value(tx.kind); });
    pair("chain_id", [&] { b.w.uint(tx.chain_id); });
    pair("nonce", [&] { b.w.uint(tx.nonce); });
    pair("gas_limit", [&] { b.w.uint(tx.gas_limit); });
    pair("to", [&] { b.w.bytes(tx.to->bytes); });
    pair("value", [&] { b.w.bytes(tx.value.to_be_bytes()); });
    pair("input", [&] { b.w.bytes(tx.input.view()); });
    pair("signature", [&] { b.value(tx.signature); });
    return b.out;
}

struct ReaderCase {
    std::string name;
    tessaril::Bytes bytes;
    std::string error;  // expected message, or "kind:<n>" for a decoding error kind; empty: reads as `expect`
    Block expect{};
};

// Builds the table for ReaderRules: first the inputs that must read as a given block, then those
// that must be refused. The kind:<n> rows hold the numeric value of CborError::Kind, so
// renumbering that enum means changing them.
std::vector<ReaderCase> block_cases() {
    const Header header = Header{};
    Block bare;
    Block sealed;
    sealed.seal = Signature{Uint256(1), Uint256(2), true};
    Block with_tx;
    with_tx.transactions.push_back(sample_tx());
    Block empty_bft;
    empty_bft.bft = BftData{};
    Block creation = with_tx;
    creation.transactions[0].to.reset();
    Block chunked_parent;
    chunked_parent.header.parent_hash.bytes.fill(0xab);

    std::vector<ReaderCase> cases;
    const auto block_of = [&](std::string_view tx_hex) {
        Builder b;
        b.raw("a3").key("header").value(header).key("transactions").raw("81").raw(tx_hex).key("seal").raw("f6");
        return b.out;
    };
    const auto bft_block = [&](std::string_view bft_hex) {
        Builder b;
        b.raw("a4").key("header").value(header).key("transactions").raw("80").key("seal").raw("f6").key("bft").raw(bft_hex);
        return b.out;
    };

    cases.push_back({"keys in another order",
                     Builder().raw("a3").key("seal").value(*sealed.seal).key("transactions").raw("80").key("header").value(header).out,
                     "", sealed});
    cases.push_back({"indefinite block map and transactions array",
                     Builder().raw("bf").key("header").value(header).key("transactions").raw("9f").value(sample_tx()).raw("ff")
                         .key("seal").raw("f6").raw("ff").out,
                     "", with_tx});
    {
        Builder b;
        // b0 is a map of 16 pairs: the one written here and the fifteen copied below. 5f opens an
        // indefinite byte string, whose two chunks, headed by 50, hold 16 bytes of ab apiece and
        // are closed by ff; together they give the 32 bytes of chunked_parent.
        b.raw("a3").key("header").raw("b0").key("parent_hash").raw("5f50");
        for (int i = 0; i < 16; ++i) b.raw("ab");
        b.raw("50");
        for (int i = 0; i < 16; ++i) b.raw("ab");
        b.raw("ff");
        // the other fifteen header pairs as the writer puts them
        const tessaril::Bytes full = to_cbor(header);
        // The 12 is the head and eleven letters of parent_hash, so 47 bytes are dropped. This
        // needs parent_hash to be the first pair written, which the all-zero header vector checks.
        const std::size_t skip = 1 + 12 + 2 + 32;  // b0, key, 5820, 32 bytes
        b.w.raw(tessaril::ByteView(full).subspan(skip));
        b.key("transactions").raw("80").key("seal").raw("f6");
        cases.push_back({"a hash as an indefinite string of two chunks", b.out, "", chunked_parent});
    }
    // The skipped value is {"a": [{"b": []}], "l": 1.5}, so skipping has to get through maps,
    // arrays and a double.
    cases.push_back({"unknown key with a nested map skipped",
                     Builder().raw("a4").key("header").value(header).key("extra").raw("a2616181a1616280616cfb3ff8000000000000")
                         .key("transactions").raw("80").key("seal").raw("f6").out,
                     "", bare});
    cases.push_back({"no seal and no bft", Builder().raw("a2").key("header").value(header).key("transactions").raw("80").out,
                     "", bare});
    cases.push_back({"undefined seal is absent",
                     Builder().raw("a3").key("header").value(header).key("transactions").raw("80").key("seal").raw("f7").out,
                     "", bare});
    cases.push_back({"bft null is absent",
                     Builder().raw("a4").key("header").value(header).key("transactions").raw("80").key("seal").raw("f6")
                         .key("bft").raw("f6").out,
                     "", bare});
    // An empty map is present BFT data with its fields at their defaults, unlike the null above,
    // which reads as no BFT data.
    cases.push_back({"empty BFT data map", bft_block("a0"), "", empty_bft});
    cases.push_back({"recipient undefined is a creation", block_of(hex_of(tx_with("to", "f7"))), "", creation});
    // The field map inside the variant may be indefinite; the outer map that holds the variant
    // name may not, as a refused row further down shows.
    cases.push_back({"kind in an indefinite field map",
                     block_of(hex_of(tx_with("kind", "a167" + text_hex("Eip1559") + "bf" + key_hex("max_fee_per_gas") +
                                                          "05" "7818" + text_hex("max_priority_fee_per_gas") + "01ff"))),
                     "", with_tx});

    // Keys must match in case: Header is skipped as an unknown key, so what gets reported is the
    // absent header.
    cases.push_back({"key differing in case", Builder().raw("a3").key("Header").value(header).key("transactions").raw("80")
                         .key("seal").raw("f6").out,
                     "missing field `header`"});
    // A key counts as seen whatever its value, so a null seal is still the first of two.
    cases.push_back({"seal twice, the first null",
                     Builder().raw("a4").key("header").value(header).key("transactions").raw("80").key("seal").raw("f6")
                         .key("seal").raw("f6").out,
                     "duplicate field `seal`"});
    cases.push_back({"no transactions", Builder().raw("a1").key("header").value(header).out, "missing field `transactions`"});
    cases.push_back({"evidence without sig_b",
                     bft_block("a1" + key_hex("evidence") + "81a6" + key_hex("pubkey") + "5820" + zeros(32) + key_hex("height") +
                               "00" + key_hex("round") + "00" + key_hex("vote_a") + "40" + key_hex("sig_a") + "40" +
                               key_hex("vote_b") + "40"),
                     "missing field `sig_b`"});
    cases.push_back({"kind as an indefinite map",
                     block_of(hex_of(tx_with("kind", "bf67" + text_hex("Eip1559") + "a2" + key_hex("max_fee_per_gas") + "05" "7818" +
                                                          text_hex("max_priority_fee_per_gas") + "01ff"))),
                     "kind:1"});
    cases.push_back({"kind as a map of two pairs",
                     block_of(hex_of(tx_with("kind", "a2664c6567616379a169" + text_hex("gas_price") + "01" "664c6567616379a169" +
                                                          text_hex("gas_price") + "01"))),
                     "kind:1"});
    cases.push_back({"variant name in lower case",
                     block_of(hex_of(tx_with("kind", "a1666c6567616379a169" + text_hex("gas_price") + "01"))),
                     "unknown variant `legacy`, expected `Legacy` or `Eip1559`"});
    // 7840 heads a text of 64 characters. The input stops after this pair, which does not matter
    // because the text is refused as soon as it is reached.
    cases.push_back({"a hash as hexadecimal text",
                     Builder().raw("a3").key("header").raw("a1").key("parent_hash").raw("7840" + text_hex(std::string(64, '0'))).out,
                     "kind:1"});
    cases.push_back({"an address of 19 bytes", block_of(hex_of(tx_with("to", "53" + zeros(19)))),
                     "could not convert slice to array"});
    cases.push_back({"y_parity as the integer 1",
                     block_of(hex_of(tx_with("signature", "a3" "6172" "5820" + zeros(32) + "6173" "5820" + zeros(32) + "68" +
                                                               text_hex("y_parity") + "01"))),
                     "kind:1"});
    cases.push_back({"value of one byte", block_of(hex_of(tx_with("value", "4100"))),
                     "invalid length 1, expected 256 bits of binary data in big endian order"});
    cases.push_back({"value as an integer", block_of(hex_of(tx_with("value", "00"))), "kind:1"});
    // 62 announces two bytes of text; c3 starts a two-byte UTF-8 sequence, but 28 is no
    // continuation byte. The key is refused outright and not skipped as an unknown one.
    cases.push_back({"key not valid UTF-8",
                     Builder().raw("a3").key("header").value(header).raw("62c328").raw("80").key("seal").raw("f6").out, "kind:5"});
    cases.push_back({"input ends inside the header", [&] {
                         // The header ends with the key base_fee_per_gas and the value 00, so
                         // cutting three bytes leaves the input ending inside that last key.
                         auto b = Builder().raw("a3").key("header").value(header).out;
                         b.resize(b.size() - 3);
                         return b;
                     }(),
                     "kind:0"});
    cases.push_back({"skipped item holds simple value 0xf8 0x20",
                     Builder().raw("a4").key("header").value(header).key("x").raw("81f820").key("transactions").raw("80")
                         .key("seal").raw("f6").out,
                     "kind:3"});
    return cases;
}

TEST(CborBlockForm, ReaderRules) {
    for (const auto& c : block_cases()) {
        SCOPED_TRACE(c.name);
        auto r = from_cbor<Block>(c.bytes);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, c.expect);
        } else {
            ASSERT_FALSE(r);
            if (c.error.rfind("kind:", 0) == 0) {
                EXPECT_EQ(static_cast<int>(r.error().kind), std::stoi(c.error.substr(5))) << r.error().message();
            } else {
                EXPECT_EQ(r.error().message(), c.error);
            }
        }
    }
}

TEST(CborBlockForm, NestingBudget) {
    Block b;
    b.transactions.push_back(sample_tx());
    b.seal = Signature{};
    const tessaril::Bytes bytes = to_cbor(b);
    // block map, transactions array, transaction map, kind variant, field map
    for (std::uint32_t budget : {4u, 5u}) {
        SCOPED_TRACE(budget);
        cbor::Reader r(bytes, budget);
        Block out;
        auto s = deserialize(r, out);
        if (budget == 5) {
            ASSERT_TRUE(s) << s.error().message();
            EXPECT_EQ(out, b);
            EXPECT_EQ(r.depth_left(), 5u);  // every level given back
        } else {
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error().kind, CborError::Kind::DepthExceeded);
        }
    }
    // A present seal holds a level besides its map: block, seal, signature.
    Block sealed;
    sealed.seal = Signature{};
    const tessaril::Bytes sealed_bytes = to_cbor(sealed);
    // Three levels are just enough for the signature and two are one short. The readers are
    // separate because a read moves its reader's position.
    cbor::Reader three(sealed_bytes, 3), two(sealed_bytes, 2);
    Block out;
    EXPECT_TRUE(deserialize(three, out));
    EXPECT_FALSE(deserialize(two, out));

    // An unknown key nesting past the budget.
    Builder deep;
    deep.raw("a3").key("header").value(Header{}).key("transactions").raw("80").key("x");
    // A seal may be absent, so these three pairs would make a complete block if not for the depth:
    // 300 arrays of one item around a 0. The budget here is the default of from_cbor, and it
    // covers skipped items too.
    for (int i = 0; i < 300; ++i) deep.raw("81");
    deep.raw("00");
    auto r = from_cbor<Block>(deep.out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CborError::Kind::DepthExceeded);
}

TEST(CborBlockForm, ReadsOneValueAtThePositionAndStopsAfterIt) {
    const auto blocks = fixture_blocks();
    ASSERT_GE(blocks.size(), 3u);
    // As a sync answer carries them: the items of one array.
    tessaril::Bytes answer;
    cbor::Writer w(answer);
    w.array(3);
    std::vector<std::size_t> ends;
    for (int i = 0; i < 3; ++i) {
        serialize(w, blocks[i]);
        ends.push_back(answer.size());
    }
    cbor::Reader r(answer);
    auto list = r.enter_array();
    ASSERT_TRUE(list);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto more = r.next(*list);
        // The outer result tells whether decoding went well, the inner value whether another item
        // follows; after the last block the first is true and the second false.
        ASSERT_TRUE(more && *more);
        Block b;
        ASSERT_TRUE(deserialize(r, b));
        EXPECT_EQ(b, blocks[i]);
        EXPECT_EQ(r.position(), ends[i]);
    }
    auto more = r.next(*list);
    ASSERT_TRUE(more && !*more);
    EXPECT_TRUE(r.expect_end());
}

TEST(CborBlockForm, FailedReadLeavesTheTargetUntouched) {
    const auto blocks = fixture_blocks();
    ASSERT_FALSE(blocks.empty());
    Block target = blocks[0];
    tessaril::Bytes bytes = to_cbor(blocks[1]);
    // Cutting just the last byte makes the read fail late, when the header has already been
    // decoded; a reader that filled the target as it went would have changed it by then.
    bytes.resize(bytes.size() - 1);
    cbor::Reader r(bytes);
    ASSERT_FALSE(deserialize(r, target));
    EXPECT_EQ(target, blocks[0]);
}

// A declared count far beyond the input is refused before anything is
// reserved for it.
TEST(CborBlockForm, RefusesCountsTheInputCannotHold) {
    // 9b heads an array with an eight-byte count, here 2^36 or 68,719,476,736 transactions, of
    // which one follows.
    const tessaril::Bytes bytes =
        Builder().raw("a3").key("header").value(Header{}).key("transactions").raw("9b0000001000000000").value(sample_tx()).out;
    auto r = from_cbor<Block>(bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CborError::Kind::UnexpectedEnd);
}

// Random bytes and mutations of real blocks: an error or a value, never a
// crash (the sanitizer build watches memory).
TEST(CborBlockForm, HostileInput) {
    std::mt19937_64 rng(tessaril::testing::test_seed("CborBlockForm.HostileInput"));
    const auto blocks = fixture_blocks();
    ASSERT_FALSE(blocks.empty());
    std::vector<tessaril::Bytes> bases;
    for (const auto& b : blocks) bases.push_back(to_cbor(b));
    // Byte values drawn more often than chance would give, among them heads used in the cases
    // above such as bf, c2 and ff. sizeof gives the number of entries because an entry is one
    // byte.
    const std::uint8_t INTERESTING[] = {0x00, 0x17, 0x18, 0x1b, 0x1f, 0x5f, 0x7f, 0x9f, 0xbf, 0xc2, 0xd8,
                                        0xf4, 0xf6, 0xf7, 0xf8, 0xfb, 0xff, 0xa1, 0x80, 0x40};
    int accepted = 0;
    const int rounds = 4000;
    for (int i = 0; i < rounds; ++i) {
        tessaril::Bytes bytes;
        // One round in four, 1000 of the 4000, uses made-up bytes of length 0 to 199, about half
        // of them starting with a3 like a block of three pairs. The other rounds damage a valid
        // encoding, which can get further into the reader.
        if (i % 4 == 0) {
            bytes.resize(rng() % 200);
            for (auto& b : bytes) b = rng() % 3 == 0 ? INTERESTING[rng() % sizeof INTERESTING] : static_cast<std::uint8_t>(rng());
            if (!bytes.empty() && rng() % 2) bytes[0] = 0xa3;
        } else {
            bytes = bases[rng() % bases.size()];
            const int edits = 1 + static_cast<int>(rng() % 3);
            // Truncating at 0 leaves nothing, so the check for empty keeps the next rng() %
            // bytes.size() from dividing by zero.
            for (int e = 0; e < edits && !bytes.empty(); ++e) {
                const std::size_t at = rng() % bytes.size();
                switch (rng() % 4) {
                    case 0: bytes[at] = static_cast<std::uint8_t>(rng()); break;
                    case 1: bytes[at] = INTERESTING[rng() % sizeof INTERESTING]; break;
                    case 2: bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at)); break;
                    default: bytes.resize(at); break;
                }
            }
        }
        auto r = from_cbor<Block>(bytes);
        if (r) {
            ++accepted;
            // Values are compared and not bytes, because an accepted input may have wider heads,
            // another key order or unknown keys that writing does not reproduce.
            auto again = from_cbor<Block>(to_cbor(*r));
            ASSERT_TRUE(again);
            EXPECT_EQ(*again, *r);
        } else {
            EXPECT_FALSE(r.error().message().empty());
        }
    }
    std::printf("hostile CBOR inputs: %d of %d read as blocks\n", accepted, rounds);
}

}  // namespace
}  // namespace tessaril_types
