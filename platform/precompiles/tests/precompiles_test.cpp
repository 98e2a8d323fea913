/*
 * Checks the ten precompiles against fixed cases, the answers in the shared JSON fixture and known
 * constants. Inputs are built as hex text, two digits to a byte, turned into bytes by from_hex and
 * passed to a precompile with a gas limit; status, gas and output are then compared. The tables
 * hold function pointers, so one loop can drive precompiles of different kinds. A refusal goes
 * through expect_refused, which wants all the gas taken and no output, while a success is charged
 * its price alone. The tests keep no state between them beyond the fixture, which is loaded once.
 */
#include <gtest/gtest.h>

#include "test_util.hpp"
#include "tessaril/precompiles.hpp"

namespace tessaril::precompiles {
namespace {

using namespace testing;

const std::string ZERO_WORD(64, '0');
// The order of the secp256k1 group. A signature's r and s must lie in 1..n-1, so n itself is the
// smallest value too large.
const std::string SECP_N = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
// The prime of the bn254 base field; point coordinates must be below it.
const std::string BN_P = "30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd47";

// One BLAKE2b block over "abc" as the F input (RFC 7693 appendix A): the
// parameter block folded into h[0], t = 3, final.
std::string blake2f_abc(std::uint32_t rounds, std::string_view flag = "01") {
    // Eight hex digits and the terminator: a 32-bit count never needs more, and %08x pads a
    // smaller one, so 12 gives "0000000c".
    char r[9];
    std::snprintf(r, sizeof r, "%08x", rounds);
    // The layout is 4 bytes of rounds, 64 of h, 128 of m (8 written out and 120 zeros), 16 of t
    // and 1 of flag, 213 in all. The round count is big-endian, but the words of h, m and t are
    // little-endian, which is why t = 3 starts with 03.
    return std::string(r) +
           "48c9bdf267e6096a3ba7ca8485ae67bb2bf894fe72f36e3cf1361d5f3af54fa5"
           "d182e6ad7f520e511f6c3e2b8c68059b6bbd41fbabd9831f79217e1319cde05b" +
           "6162630000000000" + std::string(240, '0') + "0300000000000000" + "0000000000000000" +
           std::string(flag);
}
const std::string BLAKE2B_ABC =
    "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
    "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923";

// A correct KZG opening from the public c-kzg-4844 reference vectors.
const std::string KZG_COMMITMENT =
    "b49d88afcd7f6c61a8ea69eff5f609d2432b47e7e4cd50b02cdddb4e0c1460517e8df02e4e64dc55e3d8ca192d57193a";
// The opening claims that the committed polynomial takes the value KZG_Y at the point KZG_Z, here
// 1.
const std::string KZG_Z = "0000000000000000000000000000000000000000000000000000000000000001";
const std::string KZG_Y = "443e7af5274b52214ea6c775908c54519fea957eecd98069165a8b771082fd51";
const std::string KZG_PROOF =
    "a060b350ad63d61979b80b25258e7cc6caf781080222e0209b4a0b074decca874afc5c41de3313d8ed217d905e6ada43";

// Replaces the first byte of the commitment's SHA-256 with the version, 0x01. The digest comes
// from the sha256 precompile, so a fault there also shows up in the point evaluation cases.
// MAX_GAS rules out a refusal for gas, which would leave no byte to overwrite.
std::string versioned_hash(const std::string& commitment_hex) {
    auto digest = sha256(from_hex(commitment_hex), MAX_GAS).output;
    digest[0] = 0x01;
    return to_hex(digest);
}
// 32 + 32 + 32 + 48 + 48 = 192 bytes, the one length point evaluation takes.
std::string kzg_input() { return versioned_hash(KZG_COMMITMENT) + KZG_Z + KZG_Y + KZG_COMMITMENT + KZG_PROOF; }
// Two words: the number of field elements in a blob, then the modulus of the BLS12-381 scalar
// field.
const std::string KZG_ANSWER = word(4096) + "73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001";

TEST(Cancun, ListsTheTenPrecompilesInAddressOrder) {
    const PrecompileFn expected[] = {&ecrecover, &sha256,        &ripemd160, &identity, &modexp,
                                     &bn254_add, &bn254_mul, &bn254_pairing, &blake2f,  &point_evaluation};
    const auto table = cancun();
    // Asserted, not just expected, because the loop indexes expected by the table's size.
    ASSERT_EQ(table.size(), 10u);
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(i);
        std::array<std::uint8_t, 20> address{};
        // Addresses are big-endian and start at 1, so the entry at index 9, point evaluation, has
        // 0x0a in its last byte.
        address[19] = static_cast<std::uint8_t>(i + 1);
        EXPECT_EQ(table[i].address, address);
        EXPECT_EQ(table[i].run, expected[i]);
    }
}

struct PriceCase {
    const char* name;
    PrecompileFn run;
    std::string input_hex;
    std::uint64_t price;
};

TEST(Pricing, ExactGasSucceedsAndOneShortRunsOutOfGas) {
    // Partial words are rounded up: 33 bytes are two words, so sha256 costs 60 + 2 * 12 = 84,
    // ripemd160 600 + 2 * 120 = 840 and identity 15 + 2 * 3 = 21. A pairing costs 45000 + 34000
    // per 192-byte pair, and 768 zero digits are two pairs: 113000.
    const PriceCase cases[] = {
        {"ecrecover, empty input", &ecrecover, "", 3000},
        {"ecrecover, long input", &ecrecover, std::string(400, 'a'), 3000},
        {"sha256, empty input", &sha256, "", 60},
        {"sha256, one byte is one word", &sha256, "00", 72},
        {"sha256, 32 bytes is one word", &sha256, std::string(64, '1'), 72},
        {"sha256, 33 bytes is two words", &sha256, std::string(66, '1'), 84},
        {"ripemd160, empty input", &ripemd160, "", 600},
        {"ripemd160, 33 bytes", &ripemd160, std::string(66, '1'), 840},
        {"identity, empty input", &identity, "", 15},
        {"identity, 32 bytes", &identity, std::string(64, '1'), 18},
        {"identity, 33 bytes", &identity, std::string(66, '1'), 21},
        {"bn254 add", &bn254_add, "", 150},
        {"bn254 mul", &bn254_mul, "", 6000},
        {"bn254 pairing, no pairs", &bn254_pairing, "", 45000},
        {"bn254 pairing, one pair at infinity", &bn254_pairing, std::string(384, '0'), 79000},
        {"bn254 pairing, two pairs at infinity", &bn254_pairing, std::string(768, '0'), 113000},
        {"blake2f, 12 rounds", &blake2f, blake2f_abc(12), 12},
        {"blake2f, 100000 rounds", &blake2f, blake2f_abc(100000), 100000},
        {"point evaluation", &point_evaluation, kzg_input(), 50000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes input = from_hex(c.input_hex);
        const auto ok = c.run(input, c.price);
        EXPECT_EQ(status_name(ok.status), "Success");
        EXPECT_EQ(ok.gas_used, c.price);
        const auto generous = c.run(input, c.price + 1'000'000);
        EXPECT_EQ(generous.gas_used, c.price) << "charges the price, not the limit";
        EXPECT_EQ(generous.output, ok.output);
        // Needs a price of at least 1: a free call would wrap the limit round to 2^64 - 1. That is
        // why blake2f with zero rounds is tested in the edge inputs and not in this table.
        expect_refused(c.run(input, c.price - 1), Status::OutOfGas, c.price - 1);
        expect_refused(c.run(input, 0), Status::OutOfGas, 0);
    }
}

TEST(Ecrecover, RecoversTheOracleSigners) {
    // Low-s and high-s forms of real signatures, and random words for which
    // the oracle found a key or none.
    for (const auto& c : fixture()["ecrecover"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        // Status and gas are the same for each vector, so an input that yields no key can be told
        // apart by its output alone.
        const auto r = ecrecover(from_hex(c["input"].get<std::string>()), 3000);
        EXPECT_EQ(status_name(r.status), "Success");
        EXPECT_EQ(r.gas_used, 3000u);
        EXPECT_EQ(to_hex(r.output), c["output"].get<std::string>());
    }
}

// A bad signature is an answer, not a Failure: the call succeeds with empty output and is charged
// 3000 of the 10,000 offered.
TEST(Ecrecover, MalformedSignaturesAnswerEmptyAtFullPrice) {
    const auto& first = fixture()["ecrecover"][0];
    const std::string good = first["input"].get<std::string>();
    // Offsets count hex digits, 64 to a word. The first fixture entry has to be a recoverable
    // signature, or spoiling one word of it would prove nothing.
    const std::string hash = good.substr(0, 64), v = good.substr(64, 64), r = good.substr(128, 64),
                      s = good.substr(192, 64);
    // The low byte still holds the original v, so this case catches a reader that looks at the
    // last byte and ignores the other 31.
    const std::string v27_high_byte = "01" + v.substr(2);
    struct Case {
        const char* name;
        std::string input;
        std::string output;
    };
    const Case cases[] = {
        {"empty input", "", ""},
        {"hash and v only: r and s read as zero", hash + v, ""},
        {"v = 26", hash + word(26) + r + s, ""},
        {"v = 29", hash + word(29) + r + s, ""},
        {"v = 0 (a bare recovery id)", hash + word(0) + r + s, ""},
        {"v word with a high byte set", hash + v27_high_byte + r + s, ""},
        {"r = 0", hash + v + ZERO_WORD + s, ""},
        {"s = 0", hash + v + r + ZERO_WORD, ""},
        {"r = n", hash + v + SECP_N + s, ""},
        {"s = n", hash + v + r + SECP_N, ""},
        {"r = 2^256 - 1", hash + v + std::string(64, 'f') + s, ""},
        {"bytes past 128 are ignored", good + "deadbeef", first["output"].get<std::string>()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = ecrecover(from_hex(c.input), 10'000);
        EXPECT_EQ(status_name(out.status), "Success");
        EXPECT_EQ(out.gas_used, 3000u);
        EXPECT_EQ(to_hex(out.output), c.output);
    }
}

TEST(Hashes, MatchTheOracleDigests) {
    for (const auto& c : fixture()["hashes"]) {
        const Bytes input = from_hex(c["input"].get<std::string>());
        SCOPED_TRACE(input.size());
        // The status needs no check of its own: a refused call has empty output and would fail the
        // digest comparison.
        const auto a = sha256(input, MAX_GAS);
        EXPECT_EQ(to_hex(a.output), c["sha256"].get<std::string>());
        EXPECT_EQ(a.gas_used, c["sha256_gas"].get<std::uint64_t>());
        const auto b = ripemd160(input, MAX_GAS);
        EXPECT_EQ(to_hex(b.output), c["ripemd160"].get<std::string>());
        EXPECT_EQ(b.gas_used, c["ripemd160_gas"].get<std::uint64_t>());
        const auto i = identity(input, MAX_GAS);
        EXPECT_EQ(i.output, input);
    }
}

TEST(Bn254, MatchesTheOracle) {
    // The three functions share one signature, so the pairs have one type and can sit in a single
    // braced list.
    for (const auto& [key, run] : {std::pair{"bn254_add", &bn254_add}, std::pair{"bn254_mul", &bn254_mul},
                                   std::pair{"bn254_pairing", &bn254_pairing}}) {
        for (const auto& c : fixture()[key]) {
            SCOPED_TRACE(key);
            // Enough for 28 pairs in a pairing vector, as 45000 + 28 * 34000 = 997,000; a longer
            // one would run out of gas.
            const auto r = run(from_hex(c["input"].get<std::string>()), 1'000'000);
            EXPECT_EQ(status_name(r.status), "Success");
            EXPECT_EQ(to_hex(r.output), c["output"].get<std::string>());
        }
    }
}

// An empty output_hex on a Success row means that the output is not compared, not that it must be
// empty.
struct OutputCase {
    const char* name;
    PrecompileFn run;
    std::string input_hex;
    Status status;
    std::string output_hex;  // checked on Success
};

TEST(Precompiles, AnswerOrRefuseEdgeInputs) {
    // The generator (1, 2) satisfies y^2 = x^3 + 3, as 4 = 1 + 3. The point (1, 3) used below does
    // not, as 9 is not 4.
    const std::string G1 = word(1) + word(2);
    const std::string G1_DOUBLE =
        "030644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd3"
        "15ed738c0e0a7c92e7845f96b2ae9c0a68a6a449e3538fc7ff3ebf7a5a18a2c4";
    // Infinity is written as the point (0, 0), two zero words, which is also what missing input
    // reads as.
    const std::string INFINITY_G1(128, '0');
    std::string bad_hash = kzg_input();
    bad_hash[1] = '2';  // versioned hash version 0x02
    std::string bad_proof = kzg_input();
    // Works on the character, not the byte: the last digit '3' becomes '2', which is still hex. A
    // proof ending in 'a' or 'f' would turn into a character that from_hex rejects.
    bad_proof[bad_proof.size() - 1] ^= 1;
    // The length cases sit one byte either side of what is accepted: 191 and 193 for pairing and
    // point evaluation, 212 and 214 for blake2f. Cutting with substr(2) drops the first byte, so
    // the later fields shift as well. In the off-curve pairing the G2 half is infinity, which must
    // not excuse the bad G1 point.
    const OutputCase cases[] = {
        {"add: G + G = 2G", &bn254_add, G1 + G1, Status::Success, G1_DOUBLE},
        {"add: empty input is infinity + infinity", &bn254_add, "", Status::Success, INFINITY_G1},
        {"add: missing second point reads as infinity", &bn254_add, G1, Status::Success, G1},
        {"add: bytes past 128 are ignored", &bn254_add, G1 + G1 + "ff", Status::Success, G1_DOUBLE},
        {"add: point off the curve", &bn254_add, word(1) + word(3), Status::Failure, ""},
        {"add: coordinate equal to p", &bn254_add, BN_P + word(2), Status::Failure, ""},
        {"mul: G * 2", &bn254_mul, G1 + word(2), Status::Success, G1_DOUBLE},
        {"mul: missing scalar reads as zero", &bn254_mul, G1, Status::Success, INFINITY_G1},
        {"mul: point off the curve", &bn254_mul, word(1) + word(3) + word(2), Status::Failure, ""},
        {"pairing: empty input holds", &bn254_pairing, "", Status::Success, word(1)},
        {"pairing: ragged length", &bn254_pairing, std::string(382, '0'), Status::Failure, ""},
        {"pairing: one byte past a pair", &bn254_pairing, std::string(386, '0'), Status::Failure, ""},
        {"pairing: G1 point off the curve", &bn254_pairing, word(1) + word(3) + std::string(256, '0'),
         Status::Failure, ""},
        {"blake2f: BLAKE2b(\"abc\") in 12 rounds", &blake2f, blake2f_abc(12), Status::Success, BLAKE2B_ABC},
        {"blake2f: zero rounds cost nothing", &blake2f, blake2f_abc(0), Status::Success, ""},
        {"blake2f: 212 bytes", &blake2f, blake2f_abc(12).substr(2), Status::Failure, ""},
        {"blake2f: 214 bytes", &blake2f, blake2f_abc(12) + "00", Status::Failure, ""},
        {"blake2f: empty input", &blake2f, "", Status::Failure, ""},
        {"blake2f: final flag 2", &blake2f, blake2f_abc(12, "02"), Status::Failure, ""},
        {"point evaluation: valid opening", &point_evaluation, kzg_input(), Status::Success, KZG_ANSWER},
        {"point evaluation: versioned hash of another version", &point_evaluation, bad_hash, Status::Failure, ""},
        {"point evaluation: proof that does not verify", &point_evaluation, bad_proof, Status::Failure, ""},
        {"point evaluation: 191 bytes", &point_evaluation, kzg_input().substr(2), Status::Failure, ""},
        {"point evaluation: 193 bytes", &point_evaluation, kzg_input() + "00", Status::Failure, ""},
        {"point evaluation: empty input", &point_evaluation, "", Status::Failure, ""},
    };
    // Above the price of each case, so a refusal here comes from the input and not from the gas.
    constexpr std::uint64_t GAS = 1'000'000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = c.run(from_hex(c.input_hex), GAS);
        if (c.status != Status::Success) {
            expect_refused(r, c.status, GAS);
            continue;
        }
        EXPECT_EQ(status_name(r.status), "Success");
        EXPECT_LT(r.gas_used, GAS);
        if (!c.output_hex.empty()) {
            EXPECT_EQ(to_hex(r.output), c.output_hex);
        }
    }
}

// At one gas a round, 2^32 - 1 rounds cost 4,294,967,295, far over the 30,000,000 limit. The
// second call is one gas short of its 1000 rounds. Since the same flag with enough gas is a
// Failure in the edge inputs, the two tests together fix the order: price first, flag second.
TEST(Blake2f, UnaffordableRoundsRunOutOfGasBeforeRunning) {
    // 2^32 - 1 rounds would take minutes; the price stops it first.
    expect_refused(blake2f(from_hex(blake2f_abc(0xffffffff)), 30'000'000), Status::OutOfGas, 30'000'000);
    // A bad final flag that cannot be paid for is reported as out of gas.
    expect_refused(blake2f(from_hex(blake2f_abc(1000, "02")), 999), Status::OutOfGas, 999);
}

}  // namespace
}  // namespace tessaril::precompiles
