/*
 * Checks how a transaction is encoded, hashed, signed, recovered and written as JSON, against
 * fixed vectors. Two builder functions supply signed transactions, and the table-driven tests copy
 * and alter them, so a change to a builder shifts the expected envelopes, hashes and error columns
 * that were worked out from it. The envelope tests go from fields to bytes to hash to sender, and
 * the signing tests then vary the digest or the signature while keeping the rest fixed. The JSON
 * tests compare exact text in both directions, including the position at which a bad input is
 * refused. Each table row runs under its own trace name, but a failed ASSERT ends the whole test,
 * so later rows do not run.
 */
#include <gtest/gtest.h>

// gcc 12 warns falsely on "literal" + std::string temporaries (its bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"

#include <optional>
#include <string>
#include <vector>

#include "tessaril/hex.hpp"
#include "tessaril/keccak.hpp"
#include "tessaril/rlp.hpp"
#include "tessaril/secp256k1.hpp"
#include "tessaril/types/transaction.hpp"

namespace tessaril_types::transaction {
namespace {

using tessaril::Bytes;

// The result is dereferenced without a check, so the text must be valid hex of at most 256 bits,
// with or without 0x. HALF_N and N below call this during static initialisation, before a test
// could report a bad literal.
Uint256 u256(std::string_view hex) { return *Uint256::from_hex(tessaril::hex::strip_prefix(hex)); }
AccountAddress address(std::string_view hex) {
    // The status of the decode is dropped, so a literal must hold exactly 20 bytes of hex. The 0x
    // is optional: the recipient in eip155_example has none, while SENDER_46 has one.
    AccountAddress a;
    (void)tessaril::hex::decode_into(tessaril::hex::strip_prefix(hex), a.bytes);
    return a;
}
Bytes32 bytes32(std::string_view hex) {
    Bytes32 b;
    (void)tessaril::hex::decode_into(tessaril::hex::strip_prefix(hex), b.bytes);
    return b;
}
std::string repeat(std::string_view s, std::size_t n) {
    // Here n counts copies of s, not characters: repeat("ff", 8) gives sixteen digits, that is
    // eight bytes of 0xff.
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}
std::string hex_of(tessaril::ByteView b) { return tessaril::hex::encode_prefixed(b); }
Bytes envelope(const Transaction& tx) {
    // Must start empty, because encode_enveloped appends to the buffer and does not clear it.
    Bytes out;
    tx.encode_enveloped(out);
    return out;
}

// Inverting a zero of this width sets all 128 bits, which gives 2^128 - 1, the largest fee the
// records hold.
constexpr u128 U128_MAX = ~u128{0};
// The order n of the secp256k1 group is odd, so this is (n - 1) / 2 and N equals 2 * HALF_N + 1.
// It is the largest s that recovery accepts; the tests use HALF_N + 1 as the first refused value.
const Uint256 HALF_N = u256("7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0");
const Uint256 N = u256("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");

// The EIP-155 example transaction: chain id 1, signed by the key 0x46 * 32.
Transaction eip155_example() {
    // The signature holds only the y parity, not v. The encoder derives v as chain_id * 2 + 35 +
    // parity, here 1 * 2 + 35 + 0 = 37, which is the 0x25 in the expected envelope. Changing any
    // field other than the signature changes the signing hash, and this r and s then no longer
    // recover to SENDER_46.
    Transaction tx;
    tx.kind = TxKind::Legacy{20000000000};
    tx.chain_id = 1;
    tx.nonce = 9;
    tx.gas_limit = 21000;
    tx.to = address("3535353535353535353535353535353535353535");
    tx.value = Uint256(1000000000000000000ULL);
    tx.signature = {u256("28ef61340bd939bc2195fe537567866003e1a15d3c71ff63e1590620aa636276"),
                    u256("67cbe9d8997f761aecb703304b3800ccf555c9f3dc64214b297fb1966a3b6d83"), false};
    return tx;
}

// An EIP-1559 creation with every number zero, signed by the same key for
// chain 734861 (signed and hashed by ethers).
Transaction zero_eip1559() {
    // Leaving the recipient unset makes this a creation, and the fields not assigned stay at their
    // zero defaults. In the envelope each of them becomes 0x80, and the chain id 734861 becomes 83
    // 0b368d.
    Transaction tx;
    tx.kind = TxKind::Eip1559{0, 0};
    tx.chain_id = 734861;
    tx.signature = {u256("27ae43e5c49f67d88f01b3581823edca74c40c5479a395ebb0ac07d092e11630"),
                    u256("3ae864e441dd76a4708223eebac731e9102f7d5b7589be514b6562051542fd01"), false};
    return tx;
}

// Takes the transaction by value, so each row edits its own copy. The callback is a plain function
// pointer, so a lambda passed here must not capture anything.
Transaction with(Transaction tx, void (*change)(Transaction&)) {
    change(tx);
    return tx;
}

// Rows whose signature is simply r = s = 1 pin the byte layout alone. They leave the sender empty,
// so no recovery is tried on them.
struct EnvelopeCase {
    std::string name;
    Transaction tx;
    std::string envelope;
    std::string hash;          // empty: not checked beyond Keccak-256 of the envelope
    std::string signing_hash;  // empty: not checked
    std::string sender;        // empty: not checked
};

const std::string SENDER_46 = "0x9d8a62f656a8d1615c1294fd71e9cfb3e4855a4f";

// For legacy rows v is computed modulo 2^64. Chain id 2^64 - 1 gives 2 * (2^64 - 1) + 35 = 2^65 +
// 33, which wraps to 33 (0x21). Chain id 2^63 - 19 with odd y gives 2^64 - 38 + 36 = 2^64 - 2,
// which still fits. List headers count payload bytes: the odd y row holds 44 of them, so it starts
// with 0xc0 + 44 = 0xec.
std::vector<EnvelopeCase> envelope_cases() {
    return {
        {"EIP-155 example: chain 1, even y gives v = 37", eip155_example(),
         "0xf86c098504a817c800825208943535353535353535353535353535353535353535880de0b6b3a76400008025a028ef61340bd939bc21"
         "95fe537567866003e1a15d3c71ff63e1590620aa636276a067cbe9d8997f761aecb703304b3800ccf555c9f3dc64214b297fb1966a3b"
         "6d83",
         "0x33469b22e9f636356c4160a87eb19df52b7412e8eac32a4a55ffe88ea8350788",
         "0xdaf5a779ae972f972197303d7b574746c7ef83eadac0f2791ad23db92e4c8e53", SENDER_46},
        {"odd y on chain 1 gives v = 38",
         with(eip155_example(), [](Transaction& t) { t.signature = {1, 1, true}; }),
         "0xec098504a817c800825208943535353535353535353535353535353535353535880de0b6b3a7640000802601"
         "01",
         "", "", ""},
        {"legacy creation puts 0x80 in the recipient position",
         with(eip155_example(), [](Transaction& t) { t.to.reset(); t.signature = {1, 1, false}; }),
         "0xd8098504a817c80082520880880de0b6b3a764000080250101", "", "", ""},
        {"chain id 2^64 - 1 wraps v to 33",
         with(Transaction{}, [](Transaction& t) { t.chain_id = ~0ULL; t.signature = {1, 1, false}; }),
         "0xc9808080808080210101", "", "", ""},
        {"chain id 2^63 - 19 with odd y gives the largest v that does not wrap",
         with(Transaction{}, [](Transaction& t) { t.chain_id = (1ULL << 63) - 19; t.signature = {1, 1, true}; }),
         "0xd180808080808088fffffffffffffffe0101", "", "", ""},
        {"EIP-1559 zero fees, zero value, empty input, even y as 0x80", zero_eip1559(),
         "0x02f84f830b368d80808080808080c080a027ae43e5c49f67d88f01b3581823edca74c40c5479a395ebb0ac07d092e11630a03ae864e4"
         "41dd76a4708223eebac731e9102f7d5b7589be514b6562051542fd01",
         "0xf9eefff82cb5ef635d5f8572ef53160c2d4400948e497c57cb6d908ea178d5cc",
         "0xc859caca33a2e1197a8946cadd757f21ff024898b462cb24f37b7f9f0ea7fdd2", SENDER_46},
        {"EIP-1559 odd y as 0x01, priority fee before the fee cap",
         with(zero_eip1559(), [](Transaction& t) {
             // The two fees differ so that a swap shows. The record takes the cap first, but the
             // envelope puts the priority fee first, hence 01 02 after the chain id 01 and the
             // zero nonce 80.
             t.kind = TxKind::Eip1559{/*max_fee_per_gas*/ 2, /*max_priority_fee_per_gas*/ 1};
             t.chain_id = 1;
             t.signature = {1, 1, true};
         }),
         "0x02cc0180010280808080c0010101", "", "", ""},
        {"largest numbers everywhere", with(Transaction{}, [](Transaction& t) {
             // Each number takes its full width, so the payload is 9 + 17 + 9 + 1 + 33 + 1 + 1 +
             // 33 + 33 = 137 bytes, the 0x89 in the header f8 89. Here r and s lie above the group
             // order, so this row can be encoded but has no signer to recover.
             t.kind = TxKind::Legacy{U128_MAX};
             t.nonce = ~0ULL;
             t.gas_limit = ~0ULL;
             t.value = Uint256::max();
             t.chain_id = 1;
             t.signature = {Uint256::max(), Uint256::max(), false};
         }),
         "0xf889" + ("88" + repeat("ff", 8)) + ("90" + repeat("ff", 16)) + ("88" + repeat("ff", 8)) + "80" +
             ("a0" + repeat("ff", 32)) + "80" + "25" + ("a0" + repeat("ff", 32)) + ("a0" + repeat("ff", 32)),
         "", "", ""},
        {"56-byte input takes the long string form and a long list header",
         with(Transaction{}, [](Transaction& t) {
             // RLP's short string form ends at 55 bytes, so 56 is the first length written as b8
             // 38. The payload is then five empty items, 58 bytes of input and three single bytes,
             // 66 in total, which gives the list header f8 42.
             t.input = ByteString(Bytes(56, 0xab));
             t.chain_id = 1;
             t.signature = {1, 1, false};
         }),
         "0xf8428080808080b838" + repeat("ab", 56) + "250101",
         "", "", ""},
    };
}

TEST(TransactionEnvelope, EncodesHashesAndRecoversKnownVectors) {
    for (const auto& c : envelope_cases()) {
        SCOPED_TRACE(c.name);
        const Bytes env = envelope(c.tx);
        EXPECT_EQ(hex_of(env), c.envelope);
        // The length is stated separately from the encoding, so the two have to be kept in step
        // whenever a field changes its encoded form.
        EXPECT_EQ(c.tx.enveloped_length(), env.size());
        // Hashing the bytes just produced covers the rows that give no hash of their own; the
        // fixed hash below then ties the result to an outside value.
        EXPECT_EQ(c.tx.hash(), Bytes32{tessaril::keccak::keccak256(env)});
        if (!c.hash.empty()) {
            EXPECT_EQ(c.tx.hash(), bytes32(c.hash));
        }
        if (!c.signing_hash.empty()) {
            EXPECT_EQ(c.tx.signing_hash(), bytes32(c.signing_hash));
            // The value from request() must give the same signing hash as the signed transaction,
            // or a signature made over one would recover to a different address through the other.
            EXPECT_EQ(c.tx.request().signing_hash(), bytes32(c.signing_hash));
        }
        if (!c.sender.empty()) {
            auto sender = c.tx.recover_signer();
            ASSERT_TRUE(sender) << sender.error().message();
            EXPECT_EQ(*sender, address(c.sender));
        }
        // Appends after what the buffer holds.
        Bytes out = {0xee};
        c.tx.encode_enveloped(out);
        // The size has to be asserted first, because std::equal below reads env.size() bytes from
        // out without knowing where out ends.
        ASSERT_EQ(out.size(), env.size() + 1);
        EXPECT_EQ(out[0], 0xee);
        EXPECT_TRUE(std::equal(env.begin(), env.end(), out.begin() + 1));
    }
}

// The legacy signing hash is always the nine-item EIP-155 list: a signature
// over the six-item list without chain id names somebody else.
TEST(TransactionSigning, LegacyAlwaysSignsOverTheChainId) {
    // The same key that signed both builder transactions, so SENDER_46 is the address expected
    // from a correct signature.
    std::array<std::uint8_t, 32> secret;
    secret.fill(0x46);
    Transaction tx = eip155_example();

    // The list as it was before EIP-155: nonce, gas price, gas limit, recipient, value and input.
    // EIP-155 appends the chain id and two empty items to it. The order of the appends is the
    // order of the encoding, and end_list needs the mark from begin_list to complete the header.
    Bytes six;
    {
        const auto mark = tessaril::rlp::begin_list(six);
        tessaril::rlp::append_uint(six, tx.nonce);
        tessaril::rlp::append_uint(six, tx.kind.legacy()->gas_price);
        tessaril::rlp::append_uint(six, tx.gas_limit);
        tessaril::rlp::append_bytes(six, tx.to->bytes);
        tessaril::rlp::append_uint_be(six, tx.value.to_be_bytes());
        tessaril::rlp::append_bytes(six, tx.input.view());
        tessaril::rlp::end_list(six, mark);
    }
    struct Row {
        std::string name;
        std::array<std::uint8_t, 32> digest;
        bool names_signer;
    };
    // Both digests are computed before the loop starts to overwrite tx.signature. The other fields
    // stay fixed, so recover_signer works from the same signing hash in both rows.
    const Row rows[] = {
        {"signed over our signing hash", tx.signing_hash().bytes, true},
        {"signed over the six-item list", tessaril::keccak::keccak256(six), false},
    };
    const AccountAddress signer = address(SENDER_46);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto sig = tessaril::secp256k1::sign_recoverable(secret, row.digest);
        ASSERT_TRUE(sig);
        // The signer returns r and s as big-endian bytes, and recovery id 1 stands for odd y.
        tx.signature = {Uint256::from_be_bytes(sig->r), Uint256::from_be_bytes(sig->s), sig->recovery_id == 1};
        auto sender = tx.recover_signer();
        // Recovery succeeds for the six-item digest as well. A signature over another message
        // yields some other address and not an error, so the rows differ only in whether that
        // address is the signer.
        ASSERT_TRUE(sender) << sender.error().message();
        EXPECT_EQ(*sender == signer, row.names_signer);
    }
}

// Values of r or s outside 1 to n - 1 report BadSignature; an r that is no x coordinate, or an s
// above n/2, reports RecoverFailed. The row with r = 0 and s = HALF_N + 1 breaks two rules at once
// and must report the range error, which fixes that check as the earlier one.
TEST(TransactionSigning, RecoverAddressChecksRangeThenPointThenLowS) {
    const Bytes32 h = eip155_example().signing_hash();
    // A known valid x coordinate, so the rows that vary s cannot fail because of r.
    const Uint256 r_ok = eip155_example().signature.r;
    struct Row {
        std::string name;
        Signature sig;
        std::string error;  // empty: recovers
    };
    const std::string BAD = "invalid signature: signature error";
    const std::string FAILED = "failed to recover signer from signature";
    const Row rows[] = {
        {"the example signature", eip155_example().signature, ""},
        {"r = 0", {0, 1, false}, BAD},
        {"r = n", {N, 1, false}, BAD},
        {"s = 0", {r_ok, 0, false}, BAD},
        {"s = n", {r_ok, N, false}, BAD},
        {"s above n/2 with r = 0 is a range error first", {0, HALF_N + 1, false}, BAD},
        {"s = n/2 is accepted", {r_ok, HALF_N, false}, ""},
        {"s = n/2 + 1 is refused", {r_ok, HALF_N + 1, false}, FAILED},
        {"r = 5 is no x coordinate of a curve point", {5, 1, false}, FAILED},
        {"r = 1 is one, with either parity", {1, 1, true}, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto a = recover_address(h, row.sig);
        if (row.error.empty()) {
            EXPECT_TRUE(a) << a.error().message();
        } else {
            ASSERT_FALSE(a);
            EXPECT_EQ(a.error().message(), row.error);
            // The expected kind follows from the expected text, so a new row with a third message
            // would need this mapping extended.
            EXPECT_EQ(a.error().kind, row.error == BAD ? TypeError::Kind::BadSignature : TypeError::Kind::RecoverFailed);
        }
    }
    // The rows above ask only whether recovery succeeds; this ties the example signature to the
    // address it must give.
    EXPECT_EQ(*recover_address(h, eip155_example().signature), address(SENDER_46));
}

// ---------------------------------------------------------------------------
// JSON

const std::string EXAMPLE_JSON =
    R"({"kind":{"Legacy":{"gas_price":20000000000}},"chain_id":1,"nonce":9,"gas_limit":21000,)"
    R"("to":"0x3535353535353535353535353535353535353535","value":"0xde0b6b3a7640000","input":"0x",)"
    R"("signature":{"r":"0x28ef61340bd939bc2195fe537567866003e1a15d3c71ff63e1590620aa636276",)"
    R"("s":"0x67cbe9d8997f761aecb703304b3800ccf555c9f3dc64214b297fb1966a3b6d83","y_parity":false}})";

TEST(TransactionJson, WritesCompactDeclarationOrder) {
    struct Row {
        std::string name;
        std::string written;
        std::string expected;
    };
    // The cap is the largest u128 and must appear as a bare JSON number with all 39 digits, not as
    // a string. The input 000a keeps its leading zero byte, since byte strings are written whole,
    // while the 256-bit numbers drop leading zeros, as in 0x100 for 256.
    Transaction creation = zero_eip1559();
    creation.kind = TxKind::Eip1559{U128_MAX, 7};
    creation.input = ByteString(Bytes{0x00, 0x0a});
    const Row rows[] = {
        {"legacy call", to_json(eip155_example()), EXAMPLE_JSON},
        {"EIP-1559 creation writes to as null and the fee cap first", to_json(creation),
         R"({"kind":{"Eip1559":{"max_fee_per_gas":340282366920938463463374607431768211455,)"
         R"("max_priority_fee_per_gas":7}},"chain_id":734861,"nonce":0,"gas_limit":0,"to":null,"value":"0x0",)"
         R"("input":"0x000a","signature":{"r":"0x27ae43e5c49f67d88f01b3581823edca74c40c5479a395ebb0ac07d092e11630",)"
         R"("s":"0x3ae864e441dd76a4708223eebac731e9102f7d5b7589be514b6562051542fd01","y_parity":false}})"},
        {"signature", to_json(Signature{255, 256, true}), R"({"r":"0xff","s":"0x100","y_parity":true})"},
        {"absent signature", to_json(std::optional<Signature>{}), "null"},
        {"present signature", to_json(std::optional<Signature>{Signature{0, 1, false}}),
         R"({"r":"0x0","s":"0x1","y_parity":false})"},
        {"empty list", to_json(std::vector<Transaction>{}), "[]"},
        {"list of two", to_json(std::vector<Transaction>{Transaction{}, Transaction{}}),
         "[" + to_json(Transaction{}) + "," + to_json(Transaction{}) + "]"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.written, row.expected);
    }
}

TEST(TransactionJson, RoundTrips) {
    const std::vector<Transaction> list = {eip155_example(), zero_eip1559(),
                                           with(zero_eip1559(), [](Transaction& t) {
                                               // The upper limits of the fields. A reader that
                                               // passed these numbers through a double, or through
                                               // 64 bits for the fees, would lose digits and break
                                               // the equality.
                                               t.kind = TxKind::Eip1559{U128_MAX, U128_MAX};
                                               t.value = Uint256::max();
                                               t.nonce = ~0ULL;
                                           })};
    for (const auto& tx : list) {
        auto back = from_json<Transaction>(to_json(tx));
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_EQ(*back, tx);
    }
    auto back = from_json<std::vector<Transaction>>(to_json(list));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, list);
}

// Replaces the first occurrence of `what` in `text`.
std::string replaced(std::string s, std::string_view what, std::string_view by) {
    // The text to replace must be present exactly as written. If it is not, the failure is
    // recorded and replace then throws std::out_of_range for the position npos, which ends the
    // test.
    const auto at = s.find(what);
    EXPECT_NE(at, std::string::npos) << what;
    return s.replace(at, what.size(), by);
}
// Error columns in the table below count characters of the edited text, so an edit of a different
// length moves the positions after it.
std::string example_with(std::string_view what, std::string_view by) { return replaced(EXAMPLE_JSON, what, by); }
// Takes the text as a parameter, unlike example_with, so that calls can be nested to remove
// several fields.
std::string without(const std::string& text, std::string_view what) { return replaced(text, what, ""); }

TEST(TransactionJson, ReadsLenientlyAndFailsWithExactTexts) {
    const std::string KIND = R"("kind":{"Legacy":{"gas_price":20000000000}},)";
    const std::string TO = R"("to":"0x3535353535353535353535353535353535353535",)";
    // Removing the recipient leaves the old signature in place, although it no longer fits the
    // contents. Reading JSON does not verify signatures, so the rows compare plain fields.
    Transaction creation = eip155_example();
    creation.to.reset();
    struct Row {
        std::string name;
        std::string text;
        std::string error;                  // empty: reads as `value`
        std::optional<Transaction> value{};  // checked when set
    };
    // Columns start at 1 and point at where reading stopped. The oversized gas price begins at
    // column 32 and has 39 digits, so its error is at column 70, the last digit. A missing field
    // is reported at the closing brace: the example is 354 characters, and dropping the 50 of the
    // recipient and the 28 of the value leaves 276. That row also shows that a missing recipient
    // is no error, since the first field named is `value`.
    const Row rows[] = {
        {"the written form", EXAMPLE_JSON, "", eip155_example()},
        {"without the to key: a creation", example_with(TO, ""), "", creation},
        {"to as null: a creation", example_with(TO, R"("to":null,)"), "", creation},
        {"extra keys are skipped", example_with(TO, TO + R"("from":{"a":[1,2]},"x":null,)"), "", eip155_example()},
        {"keys in another order", example_with(KIND, "").replace(1, 0, KIND), "", eip155_example()},
        {"positional array", R"([{"Legacy":[20000000000]},1,9,21000,"0x3535353535353535353535353535353535353535",)"
                             R"("0xde0b6b3a7640000","0x",["0x28ef61340bd939bc2195fe537567866003e1a15d3c71ff63e1590620aa636276",)"
                             R"("0x67cbe9d8997f761aecb703304b3800ccf555c9f3dc64214b297fb1966a3b6d83",false]])",
         "", eip155_example()},
        {"kind as a bare variant name", example_with(KIND, R"("kind":"Legacy",)"),
         "invalid type: unit variant, expected struct variant at line 1 column 16"},
        {"gas price as a string", example_with("20000000000", "\"20000000000\""), "invalid number at line 1 column 32"},
        {"gas price above 2^128 - 1", example_with("20000000000", "340282366920938463463374607431768211456"),
         "number out of range at line 1 column 70"},
        {"unknown variant", example_with("Legacy", "Eip2930"),
         "unknown variant `Eip2930`, expected `Legacy` or `Eip1559` at line 1 column 18"},
        {"kind as an empty object", example_with(KIND, R"("kind":{},)"), "expected value at line 1 column 10"},
        {"kind with a second key", example_with("}},", R"(},"Eip1559":{}},)"), "expected value at line 1 column 43"},
        {"kind as a number", example_with(KIND, R"("kind":5,)"), "expected value at line 1 column 9"},
        {"variant name that is no string", example_with(KIND, R"("kind":{5:1},)"),
         "invalid type: integer `5`, expected variant identifier at line 1 column 10"},
        {"legacy fields missing", example_with(R"({"gas_price":20000000000})", "{}"),
         "missing field `gas_price` at line 1 column 20"},
        {"legacy fields as a short array", example_with(R"({"gas_price":20000000000})", "[]"),
         "invalid length 0, expected struct variant TxKind::Legacy with 1 element at line 1 column 20"},
        {"legacy fields as a number", example_with(R"({"gas_price":20000000000})", "1"),
         "invalid type: integer `1`, expected struct variant TxKind::Legacy at line 1 column 19"},
        {"EIP-1559 fields as a short array", example_with(R"("Legacy":{"gas_price":20000000000})", R"("Eip1559":[1])"),
         "invalid length 1, expected struct variant TxKind::Eip1559 with 2 elements at line 1 column 22"},
        {"EIP-1559 fields as a string", example_with(R"("Legacy":{"gas_price":20000000000})", R"("Eip1559":"x")"),
         "invalid type: string \"x\", expected struct variant TxKind::Eip1559 at line 1 column 22"},
        {"EIP-1559 priority fee missing", example_with(R"("Legacy":{"gas_price":20000000000})", R"("Eip1559":{"max_fee_per_gas":1})"),
         "missing field `max_priority_fee_per_gas` at line 1 column 40"},
        {"missing kind", example_with(KIND, ""), "missing field `kind` at line 1 column 310"},
        {"missing value, to missing too", without(without(EXAMPLE_JSON, TO), R"("value":"0xde0b6b3a7640000",)"),
         "missing field `value` at line 1 column 276"},
        {"duplicate key", example_with(TO, TO + R"("nonce":1,)"), "duplicate field `nonce` at line 1 column 143"},
        {"a string", "\"tx\"", "invalid type: string \"tx\", expected struct Transaction at line 1 column 4"},
        {"a short array", R"([{"Legacy":[1]},1,9,21000,null,"0x0","0x"])",
         "invalid length 7, expected struct Transaction with 8 elements at line 1 column 42"},
        {"signature as a short array", R"([{"Legacy":[1]},1,9,21000,null,"0x0","0x",["0x1","0x1"]])",
         "invalid length 2, expected struct Signature with 3 elements at line 1 column 55"},
        {"signature as a number", R"([{"Legacy":[1]},1,9,21000,null,"0x0","0x",7])",
         "invalid type: integer `7`, expected struct Signature at line 1 column 43"},
        {"nonce as a string", example_with(R"("nonce":9)", R"("nonce":"9")"),
         "invalid type: string \"9\", expected u64 at line 1 column 69"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = from_json<Transaction>(row.text);
        if (row.error.empty()) {
            ASSERT_TRUE(r) << r.error().to_string();
            if (row.value) {
                EXPECT_EQ(*r, *row.value);
            }
        } else {
            // The streamed text is evaluated only when the assertion fails, which is when r does
            // hold a value, so a wrongly accepted input is printed as it was read.
            ASSERT_FALSE(r) << to_json(*r);
            EXPECT_EQ(r.error().to_string(), row.error);
        }
    }
}

TEST(TransactionJson, OptionalSignatureAndList) {
    auto none = from_json<std::optional<Signature>>("null");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    // The keys come in reverse order and r has no 0x prefix; both are accepted on reading,
    // although the writer produces neither.
    auto some = from_json<std::optional<Signature>>(R"({"y_parity":true,"s":"0x2","r":"1"})");
    ASSERT_TRUE(some) << some.error().to_string();
    EXPECT_EQ(*some, (Signature{1, 2, true}));
    auto bad = from_json<std::vector<Transaction>>("[1]");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "invalid type: integer `1`, expected struct Transaction at line 1 column 2");
    auto not_list = from_json<std::vector<Transaction>>("{}");
    ASSERT_FALSE(not_list);
    // A top-level object is refused at column 0, before its brace is counted, whereas the bad
    // element in [1] above is reported at its own column 2.
    EXPECT_EQ(not_list.error().to_string(), "invalid type: map, expected a sequence at line 1 column 0");
}

TEST(TransactionJson, FailedReadLeavesTheTargetUntouched) {
    // The first text fails after the other fields have been read, the second inside the very first
    // field, so a reader that stored fields as it went would be caught by the first.
    const std::string BAD[] = {
        example_with(R"("y_parity":false)", R"("y_parity":0)"),  // fails on the last field
        example_with(R"("gas_price":20000000000)", R"("gas_price":"1")"),
    };
    for (const auto& text : BAD) {
        SCOPED_TRACE(text);
        // Starts from a transaction that differs from the example in kind, chain id, recipient and
        // more, so a partial write would show. read_value is called directly because from_json
        // returns a new value and gives no target to inspect.
        Transaction target = zero_eip1559();
        json::Reader r(text);
        EXPECT_FALSE(read_value(r, target));
        EXPECT_EQ(target, zero_eip1559());
    }
}

}  // namespace
}  // namespace tessaril_types::transaction
