/*
 * Checks the decoder that turns raw transaction bytes into a transaction, and the encoder that
 * writes one back. Small builders assemble hex texts item by item, a table pairs such texts with
 * either an exact error or the expected chain id and parity, and accepted rows must re-encode to
 * their canonical bytes. Further tests look at single fields, the process-wide chain id and the
 * cursor helpers. The same table then seeds the hostile tests, which cut and alter its rows, so a
 * row added there also widens the mutation run. Those tests demand a round trip, not a particular
 * outcome.
 */
#include <gtest/gtest.h>

// gcc 12 warns falsely on "literal" + std::string temporaries (its bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"

#include <fstream>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tessaril/hex.hpp"
#include "tessaril/rlp.hpp"
#include "tessaril/testing/seed.hpp"
#include "tessaril/types/constants.hpp"
#include "tessaril/types/raw_decode.hpp"

namespace tessaril_types::raw_decode {
namespace {

using tessaril::Bytes;

// Accepts text with or without a 0x prefix; empty text gives empty bytes. The result is
// dereferenced unchecked, so the text must be valid hex with an even number of digits.
Bytes from_hex(std::string_view text) { return *tessaril::hex::decode(tessaril::hex::strip_prefix(text)); }
std::string hex_of(tessaril::ByteView b) { return tessaril::hex::encode(b); }
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

/// A list of already-encoded items (hex, no prefix) under its header.
std::string list(const std::vector<std::string>& items) {
    std::string payload;
    for (const auto& i : items) payload += i;
    Bytes header;
    // Two hex digits make one byte, hence the division. The unchanged legacy items come to 108
    // bytes, so their header is f86c: 0xf8 announces one length byte and 0x6c is 108.
    tessaril::rlp::write_list_header(header, payload.size() / 2);
    return hex_of(header) + payload;
}

// These strings carry their RLP header: a0 is 0x80 + 32 and 94 is 0x80 + 20. They must stay
// defined above CASES, which reads them while the file's globals are initialised in order of
// definition.
const std::string R = "a028ef61340bd939bc2195fe537567866003e1a15d3c71ff63e1590620aa636276";
const std::string S = "a067cbe9d8997f761aecb703304b3800ccf555c9f3dc64214b297fb1966a3b6d83";
const std::string TO = "94" + repeat("35", 20);

// The EIP-155 example's nine items; `change` replaces some of them.
std::string legacy(std::initializer_list<std::pair<std::size_t, std::string>> change = {}) {
    // Positions used by `change`: 0 nonce, 1 gas price, 2 gas limit, 3 recipient, 4 value, 5 data,
    // 6 v, 7 r, 8 s. A replacement must bring its own RLP header, since it is pasted in as it
    // stands; the outer list header is computed afterwards and so always fits the new items.
    std::vector<std::string> items = {"09", "8504a817c800", "825208", TO, "880de0b6b3a7640000", "80", "25", R, S};
    for (const auto& [i, v] : change) items[i] = v;
    return list(items);
}
// An EIP-1559 envelope: chain 1, nonce 0, fees 1 and 2, gas 21000.
std::string eip1559(std::initializer_list<std::pair<std::size_t, std::string>> change = {}) {
    // Positions used by `change`: 0 chain id, 1 nonce, 2 priority fee, 3 fee cap, 4 gas limit, 5
    // recipient, 6 value, 7 data, 8 access list, 9 y parity, 10 r, 11 s. Replacing an item with an
    // empty string removes it, which is how one row lets an access list header of c5 promise five
    // bytes with none behind it.
    std::vector<std::string> items = {"01", "80", "01", "02", "825208", TO, "01", "80", "c0", "80", R, S};
    for (const auto& [i, v] : change) items[i] = v;
    // The type byte stands outside the list, so it is not counted in the list's length.
    return "02" + list(items);
}

// One row of the decoding table. The chain id and parity are compared only when `error` is empty,
// so refused rows leave them at their defaults.
struct DecodeCase {
    std::string name;
    std::string raw;
    std::string error;        // display text; empty: decodes
    std::uint64_t chain_id = 0;
    bool y_parity = false;
    std::string reencoded{};  // canonical re-encoding when it differs from `raw`
};

// The v a runtime-chain transaction is written back with, as a three-byte RLP string: 1469757 is
// 0x166d3d, and odd parity adds one. It assumes the default runtime chain id, so changing that
// default means changing these two as well.
const std::string RUNTIME_V_EVEN = "83166d3d";  // 734861 * 2 + 35
const std::string RUNTIME_V_ODD = "83166d3e";

// Rows that use substr(4) drop the four hex digits of the f86c header and put another in front:
// f86d claims 109 bytes where 108 follow and is refused, while f838 claims only 56 and still
// decodes, because the fields are read past the claimed end. For v of 35 and above the chain is (v
// - 35) / 2 and the remainder is the parity, so 37 gives chain 1 even and 38 gives chain 1 odd. At
// v = 2^64 - 1 the difference is 2^64 - 36, even, and half of it is 2^63 - 18.
const DecodeCase CASES[] = {
    // Envelopes and type bytes.
    {"the EIP-155 example", legacy(), "", 1, false},
    {"an EIP-1559 envelope", eip1559(), "", 1, false},
    {"empty input", "", "rlp decode error: empty input"},
    {"the type byte alone", "02", "rlp decode error: input too short"},
    {"the empty list has no nonce", "c0", "rlp decode error: input too short"},
    {"type byte 0x00", "00" + legacy(), "invalid transaction: unsupported tx type byte 0x00"},
    {"type byte 0x01", "01" + legacy(), "invalid transaction: unsupported tx type byte 0x01"},
    {"type byte 0x03", "03" + legacy(), "invalid transaction: unsupported tx type byte 0x03"},
    {"a string where the legacy list starts", "94" + repeat("35", 20), "invalid transaction: unsupported tx type byte 0x94"},
    {"type byte 0xbf", "bf", "invalid transaction: unsupported tx type byte 0xbf"},
    {"EIP-1559 payload is a string", "0280", "rlp decode error: expected list"},
    {"EIP-1559 payload is a single byte", "0205", "rlp decode error: expected list"},
    {"list length runs past the input", "f86d" + legacy().substr(4), "rlp decode error: input too short"},
    {"list length with a leading zero", "f9006c" + legacy().substr(4), "rlp decode error: leading zero"},
    {"long list length below 56", "f837" + legacy().substr(4), "rlp decode error: non-canonical size"},
    // Leniencies kept on purpose, each with the canonical re-encoding.
    {"bytes after the list are ignored", legacy() + "c0ffee", "", 1, false, legacy()},
    {"a list header shorter than its fields still decodes", "f838" + legacy().substr(4), "", 1, false, legacy()},
    {"items after the last field are ignored", list({"09", "8504a817c800", "825208", TO, "880de0b6b3a7640000", "80", "25", R, S, "01"}),
     "", 1, false, legacy()},
    {"EIP-1559 y parity 5 reads as odd", eip1559({{9, "05"}}), "", 1, true, eip1559({{9, "01"}})},
    {"EIP-1559 y parity 255 reads as odd", eip1559({{9, "81ff"}}), "", 1, true, eip1559({{9, "01"}})},
    {"legacy v 27 is the runtime chain, even y", legacy({{6, "1b"}}), "", 734861, false, legacy({{6, RUNTIME_V_EVEN}})},
    {"legacy v 28 is the runtime chain, odd y", legacy({{6, "1c"}}), "", 734861, true, legacy({{6, RUNTIME_V_ODD}})},
    {"legacy v wraps: 2^64 - 1 is chain 2^63 - 18 with even y", legacy({{6, "88ffffffffffffffff"}}), "",
     (~0ULL - 35) / 2, false},
    // Legacy v.
    {"v 37: chain 1, even y", legacy({{6, "25"}}), "", 1, false},
    {"v 38: chain 1, odd y", legacy({{6, "26"}}), "", 1, true},
    {"v 35: chain 0, even y", legacy({{6, "23"}}), "", 0, false},
    {"v 36: chain 0, odd y", legacy({{6, "24"}}), "", 0, true},
    {"v 0", legacy({{6, "80"}}), "invalid signature: invalid v"},
    {"v 26", legacy({{6, "1a"}}), "invalid signature: invalid v"},
    {"v 29", legacy({{6, "1d"}}), "invalid signature: invalid v"},
    {"v 34", legacy({{6, "22"}}), "invalid signature: invalid v"},
    {"v is read before it is judged: a bad r wins", legacy({{6, "1d"}, {7, "00"}}), "rlp decode error: leading zero"},
    {"v above 2^64 - 1", legacy({{6, "89010000000000000000"}}), "rlp decode error: overflow"},
    // Recipient.
    {"to 0x80 is a creation", legacy({{3, "80"}}), "", 1, false},
    {"to of 19 bytes", legacy({{3, "93" + repeat("35", 19)}}), "rlp decode error: unexpected length"},
    {"to of 21 bytes", legacy({{3, "95" + repeat("35", 21)}}), "rlp decode error: unexpected length"},
    {"to as a single byte", legacy({{3, "05"}}), "rlp decode error: unexpected length"},
    {"to as a list", legacy({{3, "c0"}}), "rlp decode error: unexpected list"},
    // Integers.
    {"nonce 0x00", legacy({{0, "00"}}), "rlp decode error: leading zero"},
    {"nonce 0x80 is zero", legacy({{0, "80"}}), "", 1, false},
    {"nonce with a leading zero byte", legacy({{0, "820009"}}), "rlp decode error: leading zero"},
    {"nonce of nine bytes", legacy({{0, "89010000000000000000"}}), "rlp decode error: overflow"},
    {"nonce as 0x81 and a byte below 0x80", legacy({{0, "8109"}}), "rlp decode error: non-canonical single byte"},
    {"nonce as a list", legacy({{0, "c109"}}), "rlp decode error: unexpected list"},
    {"gas price of seventeen bytes", legacy({{1, "91" + repeat("01", 17)}}), "rlp decode error: overflow"},
    {"gas price of sixteen bytes", legacy({{1, "90" + repeat("ff", 16)}}), "", 1, false},
    {"gas limit of nine bytes", legacy({{2, "89" + repeat("01", 9)}}), "rlp decode error: overflow"},
    {"value of 33 bytes", legacy({{4, "a1" + repeat("01", 33)}}), "rlp decode error: overflow"},
    {"value 2^256 - 1", legacy({{4, "a0" + repeat("ff", 32)}}), "", 1, false},
    {"data as a list", legacy({{5, "c0"}}), "rlp decode error: unexpected list"},
    {"data of 56 bytes in long form", legacy({{5, "b838" + repeat("ab", 56)}}), "", 1, false},
    {"data of 55 bytes in long form", legacy({{5, "b837" + repeat("ab", 55)}}), "rlp decode error: non-canonical size"},
    {"data length runs past the input", legacy({{5, "b9ffff"}}), "rlp decode error: input too short"},
    {"r zero passes here", legacy({{7, "80"}}), "", 1, false},
    {"r of 33 bytes", legacy({{7, "a1" + repeat("01", 33)}}), "rlp decode error: overflow"},
    {"s missing", list({"09", "8504a817c800", "825208", TO, "880de0b6b3a7640000", "80", "25", R}),
     "rlp decode error: input too short"},
    // EIP-1559 fields.
    {"EIP-1559 chain id of nine bytes", eip1559({{0, "89" + repeat("01", 9)}}), "rlp decode error: overflow"},
    {"EIP-1559 chain id 2^64 - 1", eip1559({{0, "88" + repeat("ff", 8)}}), "", ~0ULL, false},
    {"EIP-1559 priority fee of seventeen bytes", eip1559({{2, "91" + repeat("01", 17)}}), "rlp decode error: overflow"},
    {"EIP-1559 y parity 256", eip1559({{9, "820100"}}), "rlp decode error: overflow"},
    {"EIP-1559 y parity 0x00", eip1559({{9, "00"}}), "rlp decode error: leading zero"},
    {"EIP-1559 y parity 1", eip1559({{9, "01"}}), "", 1, true},
    {"EIP-1559 access list as a string", eip1559({{8, "80"}}), "rlp decode error: access list must be a list"},
    // The signer signed over the list; dropping it would name somebody else.
    {"EIP-1559 access list with an entry", eip1559({{8, list({list({TO, "c0"})})}}),
     "invalid transaction: access lists are not supported"},
    {"EIP-1559 access list holding garbage", eip1559({{8, "c3ffffff"}}), "invalid transaction: access lists are not supported"},
    {"EIP-1559 access list runs past the input", eip1559({{8, "c5"}, {9, ""}, {10, ""}, {11, ""}}),
     "rlp decode error: input too short"},
    {"EIP-1559 truncated after the access list", "02" + list({"01", "80", "01", "02", "825208", TO, "01", "80", "c0"}),
     "rlp decode error: input too short"},
};

TEST(RawDecode, DecodesAndRefusesAsStated) {
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        const Bytes raw = from_hex(c.raw);
        auto tx = decode_raw_transaction(raw);
        if (!c.error.empty()) {
            // The decoded transaction is printed when a row that should fail succeeds. An ASSERT
            // leaves the whole test, so rows after the failing one are not run; the EXPECT checks
            // below let the loop go on.
            ASSERT_FALSE(tx) << to_json(*tx);
            EXPECT_EQ(tx.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(tx) << tx.error().message();
        EXPECT_EQ(tx->chain_id, c.chain_id);
        EXPECT_EQ(tx->signature.y_parity, c.y_parity);
        Bytes again;
        tx->encode_enveloped(again);
        // Most rows must come back byte for byte. Rows with a lenient reading name their canonical
        // form instead: parity 5 is stored as a plain true, so it is written back as 01.
        EXPECT_EQ(hex_of(again), c.reencoded.empty() ? c.raw : c.reencoded);
    }
}

TEST(RawDecode, ReadsTheFieldsIntoTheirPlaces) {
    auto legacy_tx = decode_raw_transaction(from_hex(legacy()));
    ASSERT_TRUE(legacy_tx);
    EXPECT_EQ(legacy_tx->nonce, 9u);
    // The price item is 85 followed by 04a817c800, which is 20000000000.
    EXPECT_EQ(legacy_tx->kind, TxKind(TxKind::Legacy{20000000000}));
    EXPECT_EQ(legacy_tx->gas_limit, 21000u);
    ASSERT_TRUE(legacy_tx->to);
    EXPECT_EQ(hex_of(legacy_tx->to->bytes), repeat("35", 20));
    EXPECT_EQ(legacy_tx->value, Uint256(1000000000000000000ULL));
    EXPECT_TRUE(legacy_tx->input.empty());
    // substr(2) removes the a0 header, leaving the 32 bytes of the number itself.
    EXPECT_EQ(legacy_tx->signature.r.to_hex(), "0x" + R.substr(2));

    // Sets a nonce other than zero, an empty recipient and three bytes of data, so that each of
    // these fields differs from what the default envelope would give.
    auto typed = decode_raw_transaction(from_hex(eip1559({{1, "07"}, {5, "80"}, {7, "83abcdef"}})));
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->nonce, 7u);
    // The envelope names the priority fee (1) before the fee cap (2).
    EXPECT_EQ(typed->kind, TxKind(TxKind::Eip1559{/*max_fee_per_gas*/ 2, /*max_priority_fee_per_gas*/ 1}));
    EXPECT_FALSE(typed->to);
    EXPECT_EQ(typed->value, Uint256(1));
    EXPECT_EQ(typed->input, ByteString(from_hex("abcdef")));
}

TEST(RawDecode, LegacyWithoutChainIdFollowsTheRuntimeChainId) {
    // Holds only while the chain id is still at its default when this test begins, so a test that
    // sets it has to put it back.
    EXPECT_EQ(constants::runtime_chain_id(), constants::DEFAULT_RUNTIME_CHAIN_ID);
    EXPECT_EQ(constants::runtime_chain_id(), 734861u);
    EXPECT_EQ(constants::genesis_timestamp(), 0u);
    // The chain id is shared by the whole process. A destructor restores it even when an ASSERT
    // below returns early; otherwise the table rows with v 27 and 28, which expect 734861, would
    // fail if run afterwards.
    struct Restore {
        ~Restore() { constants::set_runtime_chain_id(constants::DEFAULT_RUNTIME_CHAIN_ID); }
    } restore;
    constants::set_runtime_chain_id(5);
    auto tx = decode_raw_transaction(from_hex(legacy({{6, "1c"}})));
    ASSERT_TRUE(tx);
    EXPECT_EQ(tx->chain_id, 5u);
    EXPECT_TRUE(tx->signature.y_parity);
    Bytes again;
    tx->encode_enveloped(again);
    EXPECT_EQ(hex_of(again), legacy({{6, "2e"}}));  // 5 * 2 + 35 + 1
    // v >= 35 never consults it.
    auto eip155 = decode_raw_transaction(from_hex(legacy()));
    ASSERT_TRUE(eip155);
    EXPECT_EQ(eip155->chain_id, 1u);
}

TEST(RawDecode, HelpersTakeTheirItemAndMoveTheCursor) {
    const Bytes in = from_hex("c3010203" "ff");
    // The cursor only views bytes held elsewhere, which is why each input below is a named
    // variable that outlives its use.
    tessaril::ByteView cursor = in;
    auto len = take_header(cursor);
    ASSERT_TRUE(len);
    EXPECT_EQ(*len, 3u);
    // Only the header byte is consumed. The three payload bytes and the unrelated ff behind them
    // remain, so the caller must use the returned length to tell them apart.
    EXPECT_EQ(cursor.size(), 4u);

    const Bytes not_list = from_hex("83010203");
    cursor = not_list;
    auto refused = take_header(cursor);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), TypeError::rlp_decode("expected list"));
    // A refused header leaves the cursor where it was.
    EXPECT_EQ(cursor.size(), not_list.size());

    const Bytes empty_list = from_hex("c001");
    cursor = empty_list;
    // An empty list is one byte, c0, and skipping it must leave the 01 behind it unread.
    ASSERT_TRUE(skip_access_list(cursor));
    EXPECT_EQ(cursor.size(), 1u);

    const Bytes address = from_hex(TO + "80");
    cursor = address;
    auto to = decode_to(cursor);
    ASSERT_TRUE(to);
    // There are two layers: the outer one says whether decoding worked, the inner one whether
    // there is a recipient. 80 decodes successfully to no recipient, which marks a contract
    // creation, and both calls together use up the input.
    ASSERT_TRUE(*to);
    auto none = decode_to(cursor);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_TRUE(cursor.empty());

    EXPECT_EQ(rlp(tessaril::rlp::RlpError{tessaril::rlp::RlpError::Kind::Overflow}).message(),
              "rlp decode error: overflow");
}

// ---------------------------------------------------------------------------
// Hostile input: every prefix and single-byte change of known transactions,
// and random bytes, give an error or a value; a value re-encodes to bytes
// that decode to the same value.

std::vector<Bytes> known_transactions() {
    std::vector<Bytes> out;
    // Refused rows are included on purpose, since a changed byte can turn one into something that
    // decodes.
    for (const auto& c : CASES) out.push_back(from_hex(c.raw));
    std::ifstream file(std::string(TESSARIL_TEST_DATA_DIR) + "/transactions.json");
    if (!file) {
        // A fatal ASSERT cannot be used in a function that returns a value. This marks the test as
        // failed and still hands back the table rows, so the run goes on with them.
        ADD_FAILURE() << "transactions.json missing";
        return out;
    }
    const auto doc = nlohmann::json::parse(file);
    for (const auto& t : doc.at("transactions")) out.push_back(from_hex(t.at("raw").get<std::string>()));
    return out;
}

// Returns void because ASSERT_TRUE needs that. `decoded` goes up for every input that yields a
// transaction, even if the round trip then fails.
void decode_checked(tessaril::ByteView raw, std::size_t& decoded) {
    auto tx = decode_raw_transaction(raw);
    if (!tx) {
        EXPECT_FALSE(tx.error().message().empty());
        return;
    }
    ++decoded;
    Bytes again;
    tx->encode_enveloped(again);
    auto back = decode_raw_transaction(again);
    ASSERT_TRUE(back) << hex_of(raw);
    // Values are compared, not bytes, because a leniently read input is written back in canonical
    // form and may differ from `raw`.
    EXPECT_EQ(*back, *tx) << hex_of(raw);
}

TEST(RawDecodeHostile, PrefixesAndSingleByteChanges) {
    std::size_t inputs = 0;
    std::size_t decoded = 0;
    for (const Bytes& tx : known_transactions()) {
        // Starts at the empty input and ends with the whole, unchanged transaction, so n bytes
        // give n + 1 inputs.
        for (std::size_t n = 0; n <= tx.size(); ++n) {
            decode_checked(tessaril::ByteView(tx).first(n), decoded);
            ++inputs;
        }
        Bytes changed = tx;
        // The thinning below applies from position 128 up to the last 80 bytes, which stay fully
        // covered because the signature sits at the end. For 300 bytes it touches positions 128 to
        // 219 and keeps 128, 144, 160, 176, 192 and 208.
        for (std::size_t i = 0; i < tx.size(); ++i) {
            // Deep inside a long data field a byte is payload the decoder
            // only copies: every 16th position says as much as all of them.
            if (i >= 128 && i + 80 < tx.size() && i % 16 != 0) continue;
            // Every value in the leading bytes, where the type byte and the
            // list header lie; elsewhere the values where RLP's reading
            // changes (the header boundaries) and the neighbours of the byte.
            const std::uint8_t b = tx[i];
            // The last four depend on the byte and wrap within 8 bits, so 0xff + 1 becomes 0x00.
            // Values may repeat: for b = 0x00 both b ^ 0x01 and b + 1 give 0x01, and that input
            // simply runs twice.
            const std::uint8_t boundaries[] = {0x00, 0x01, 0x7f, 0x80, 0x81, 0xb7, 0xb8, 0xbf, 0xc0, 0xf7, 0xf8, 0xff,
                                               static_cast<std::uint8_t>(b ^ 0x01), static_cast<std::uint8_t>(b ^ 0x80),
                                               static_cast<std::uint8_t>(b + 1), static_cast<std::uint8_t>(b - 1)};
            auto change_to = [&](std::uint8_t v) {
                // The unchanged transaction has already been run as its own longest prefix.
                if (v == b) return;
                changed[i] = v;
                decode_checked(changed, decoded);
                ++inputs;
            };
            if (i < 4) {
                // The counter is wider than a byte on purpose: an 8-bit one would wrap from 255 to
                // 0 and the loop would not end.
                for (unsigned v = 0; v < 256; ++v) change_to(static_cast<std::uint8_t>(v));
            } else {
                for (const std::uint8_t v : boundaries) change_to(v);
            }
            // Puts the byte back so that each input differs from the original in one position
            // only.
            changed[i] = b;
        }
    }
    std::printf("hostile: %zu inputs, %zu decoded\n", inputs, decoded);
}

TEST(RawDecodeHostile, RandomBytes) {
    std::mt19937_64 rng(tessaril::testing::test_seed("RawDecodeHostile.RandomBytes"));
    std::size_t decoded = 0;
    Bytes raw;
    // Lengths run from 0 to 159. Of every four rounds, one sets the first byte to 0x02, one sets
    // its top two bits so that it reads as a list header from 0xc0 to 0xff, and two leave it
    // random. Empty inputs are left alone, as they have no first byte.
    for (int i = 0; i < 20000; ++i) {
        raw.resize(rng() % 160);
        for (auto& b : raw) b = static_cast<std::uint8_t>(rng());
        // Bias towards inputs that get past the first checks.
        if (!raw.empty() && i % 2 == 0) raw[0] = (i % 4 == 0) ? 0x02 : static_cast<std::uint8_t>(0xc0 | raw[0]);
        decode_checked(raw, decoded);
    }
    std::printf("random: %zu of 20000 decoded\n", decoded);
}

}  // namespace
}  // namespace tessaril_types::raw_decode
