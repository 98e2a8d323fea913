// The shared RLP test vectors: every valid case must decode to the structure
// it names and our writer must produce its bytes exactly; every invalid case
// must be refused.

#include "tessaril/rlp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "tessaril/hex.hpp"

namespace tessaril::rlp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

/// Big-endian bytes of a non-negative decimal; nullopt on a non-digit.
std::optional<Bytes> decimal_to_be(std::string_view digits) {
    // An empty string is refused, so a bare "#" in a vector is malformed and not zero.
    if (digits.empty()) return std::nullopt;
    Bytes be;  // most significant first, no leading zeros
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        // Multiplies the number so far by ten and adds the digit, working from the lowest byte up.
        // For "256" the bytes hold 25 before the last digit; 25 * 10 + 6 is 256, which leaves 00
        // with carry 1, and the result is 01 00.
        unsigned carry = static_cast<unsigned>(c - '0');
        for (auto it = be.rbegin(); it != be.rend(); ++it) {
            const unsigned v = *it * 10u + carry;
            *it = static_cast<std::uint8_t>(v);
            carry = v >> 8;
        }
        // What is left of the carry becomes a new top byte. A zero carry adds nothing, so leading
        // zeros in the decimal leave no bytes and "0" gives an empty result.
        while (carry != 0) {
            be.insert(be.begin(), static_cast<std::uint8_t>(carry));
            carry >>= 8;
        }
    }
    return be;
}

/// Why a case could not be run; empty when it could.
struct Skip {
    std::string reason;
};

/// Writes the JSON value "in" as RLP: strings as byte strings, "#<decimal>"
/// as a big integer, non-negative integers as integers, arrays as lists.
std::optional<Skip> encode_json(const json& v, Bytes& out) {
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (!s.empty() && s[0] == '#') {
            auto be = decimal_to_be(std::string_view(s).substr(1));
            if (!be) return Skip{"malformed big integer"};
            // append_uint_be writes the empty bytes of a zero as 0x80, so "#0" and a plain 0
            // encode alike.
            append_uint_be(out, *be);
        } else {
            append_bytes(out, as_bytes(s));
        }
        return std::nullopt;
    }
    if (v.is_number_unsigned()) {
        append_uint(out, v.get<std::uint64_t>());
        return std::nullopt;
    }
    // Covers a non-negative value that the JSON library holds as a signed integer. A negative one
    // falls through to the skip at the end.
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
        append_uint(out, static_cast<std::uint64_t>(v.get<std::int64_t>()));
        return std::nullopt;
    }
    if (v.is_array()) {
        const auto mark = begin_list(out);
        for (const auto& e : v) {
            // A skip from any depth ends the whole case. `out` is then left half written, with the
            // list unclosed, and the caller must not compare it.
            if (auto skip = encode_json(e, out)) return skip;
        }
        end_list(out, mark);
        return std::nullopt;
    }
    return Skip{"input value of unsupported JSON type"};
}

/// Whether the decoded item is the JSON value "in"; says what differs if not.
std::string matches(const Item& item, const json& v) {
    if (v.is_array()) {
        auto list = read_list(item);
        if (!list) return "expected a list, read a string";
        for (const auto& e : v) {
            auto child = list->next();
            if (!child) return "list ends early: " + child.error().message();
            if (auto why = matches(*child, e); !why.empty()) return why;
        }
        // The loop above only shows that the expected items are there; this catches extra ones
        // after them.
        if (!list->finish()) return "list has more items than expected";
        return {};
    }
    if (v.is_string() && !v.get_ref<const std::string&>().starts_with('#')) {
        auto bytes = read_bytes(item);
        if (!bytes) return bytes.error().message();
        return as_chars(*bytes) == v.get_ref<const std::string&>() ? "" : "string differs";
    }
    if (v.is_string()) {
        // `want` is used without a check because run_case calls this only after encode_json has
        // accepted the same value, which a malformed decimal would have turned into a skip.
        auto want = decimal_to_be(std::string_view(v.get_ref<const std::string&>()).substr(1));
        // The limit is the expected width itself, so integers wider than the fixed-width readers
        // can still be compared, and a longer one is refused.
        auto got = read_uint_be(item, want->size());
        if (!got) return got.error().message();
        return std::equal(got->begin(), got->end(), want->begin(), want->end()) ? "" : "big integer differs";
    }
    auto got = read_u64(item);
    if (!got) return got.error().message();
    return *got == v.get<std::uint64_t>() ? "" : "integer differs";
}

// Writes a decoded tree out again from its payloads alone. If the result differs from the input,
// the reader accepted an encoding that our writer would not produce.
void rewrite(const Item& item, Bytes& out) {
    if (!item.is_list) {
        append_bytes(out, item.payload);
        return;
    }
    const auto mark = begin_list(out);
    // The child is used without a check because the tree has already been through decode_exact,
    // which parsed the headers at every level.
    for (ListReader list(item.payload); !list.empty();) rewrite(*list.next(), out);
    end_list(out, mark);
}

// `ran` counts cases that reached a verdict, so it equals passed plus failed; skipped cases are
// counted apart, by reason.
struct Tally {
    int ran = 0, passed = 0, failed = 0;
    std::map<std::string, int> skipped;
};

/// Runs one case; returns a failure description, empty on a pass.
std::string run_case(const json& c, Tally& tally, std::optional<Skip>& skip) {
    if (!c.contains("in") || !c.contains("out") || !c["out"].is_string()) {
        skip = Skip{"case without \"in\" or \"out\""};
        return {};
    }
    auto decoded_hex = hex::decode(hex::strip_prefix(c["out"].get<std::string>()));
    if (!decoded_hex) {
        skip = Skip{"\"out\" is not hex"};
        return {};
    }
    // A named copy, since the decoded item points into these bytes until the function returns.
    const Bytes out = *decoded_hex;
    const json& in = c["in"];
    ++tally.ran;
    auto item = decode_exact(out);
    // Here a refusal is the pass. Any error kind will do, because the vector does not say which
    // one it expects.
    if (in == "INVALID") return item ? "accepted an invalid encoding" : "";
    if (!item) return "refused a valid encoding: " + item.error().message();
    Bytes again;
    rewrite(*item, again);
    if (again != out) return "decoded tree rewrites as " + hex::encode(again);
    // The vector gives no structure to compare with, so decoding and rewriting to the same bytes
    // is all that can be checked.
    if (in == "VALID") return {};
    Bytes written;
    if (auto s = encode_json(in, written)) {
        // The case was counted before its input proved unsupported, so take it back out to keep
        // `ran` equal to passed plus failed.
        --tally.ran;
        skip = s;
        return {};
    }
    if (written != out) return "writer gives " + hex::encode(written);
    return matches(*item, in);
}

TEST(RlpConformance, SharedVectors) {
    const fs::path root = fs::path(TESSARIL_CONFORMANCE_DIR) / "ethereum-tests" / "RLPTests";
    const std::string shown = TESSARIL_CONFORMANCE_SHOWN "/ethereum-tests/RLPTests";
    ASSERT_TRUE(fs::is_directory(root)) << "conformance fixture missing: " << shown;
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path());
    // Directory iteration has no fixed order; sorting keeps the order of failures the same from
    // run to run.
    std::sort(files.begin(), files.end());

    Tally tally;
    for (const auto& file : files) {
        std::ifstream stream(file);
        const json cases = json::parse(stream);
        for (const auto& [name, c] : cases.items()) {
            SCOPED_TRACE(fs::relative(file, root).string() + ": " + name);
            std::optional<Skip> skip;
            const std::string failure = run_case(c, tally, skip);
            // Look at the skip first: a skipped case also returns an empty failure text and would
            // otherwise count as a pass.
            if (skip) {
                ++tally.skipped[skip->reason];
            } else if (failure.empty()) {
                ++tally.passed;
            } else {
                ++tally.failed;
                // Not fatal, so the remaining cases still run and the totals below cover the whole
                // set.
                ADD_FAILURE() << failure;
            }
        }
    }
    int skipped = 0;
    for (const auto& [reason, n] : tally.skipped) skipped += n;
    std::printf("rlp conformance (%s, %zu files): ran %d, passed %d, failed %d, skipped %d\n", shown.c_str(),
                files.size(), tally.ran, tally.passed, tally.failed, skipped);
    for (const auto& [reason, n] : tally.skipped) std::printf("  skipped %d: %s\n", n, reason.c_str());
    // A directory without a single runnable case must not pass as a success.
    EXPECT_GT(tally.ran, 0);
    EXPECT_EQ(tally.failed, 0);
}

TEST(RlpConformance, DecimalHelper) {
    // Zero has no bytes at all, matching the empty string that RLP uses for it.
    EXPECT_EQ(hex::encode(*decimal_to_be("0")), "");
    EXPECT_EQ(hex::encode(*decimal_to_be("255")), "ff");
    EXPECT_EQ(hex::encode(*decimal_to_be("256")), "0100");
    // 2^64 is the first value that no longer fits 64 bits: a 01 followed by eight zero bytes.
    EXPECT_EQ(hex::encode(*decimal_to_be("18446744073709551616")), "010000000000000000");
    EXPECT_FALSE(decimal_to_be("12a"));
}

}  // namespace
}  // namespace tessaril::rlp
