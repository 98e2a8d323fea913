/*
 * Pins the JSON form of proposal parts from both sides. One sample value is written and compared
 * character by character, then read back and compared as a value. Further tests feed the reader
 * other accepted shapes and check them against pieces of the same sample, and a table of malformed
 * texts checks that each error says what was expected.
 */
#include "tessaril/consensus_bft/part_json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using namespace tessaril_bft;
using namespace tessaril_bft::streaming;

std::string rep(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Holds one part of each kind, in the order init, data, fin. The tests below pick parts by index,
// so the order matters: parts[0] is the init and parts[1] the data.
ProposalParts sample() {
    Address a;
    a.bytes.fill(0xAB);
    ed::Signature sig;
    sig.bytes.fill(1);
    return ProposalParts{Height(5),
                         Round::some(2),
                         a,
                         {{ProposalInit{Height(5), Round::some(2), Round::nil(), a}},
                          {ProposalData{SharedBytes(tessaril::Bytes{123, 125})}},
                          {ProposalFin{sig}}}};
}

TEST(PartJson, WrittenFormAndRoundTrip) {
    const auto text = to_json(sample());
    const std::string addr = fmt::format("\"{}\"", rep("AB", 20));
    // The 64 signature bytes, all 1, are written as two arrays of 32: 31 times "1," and a final 1
    // without a comma.
    const std::string half = fmt::format("[{}1]", rep("1,", 31));
    EXPECT_EQ(text, fmt::format("{{\"height\":5,\"round\":{{\"Some\":2}},\"proposer\":{0},\"parts\":[{{\"Init\":{{\"height\":5,"
                                "\"round\":{{\"Some\":2}},\"pol_round\":\"Nil\",\"proposer\":{0}}}}},{{\"Data\":{{\"data\":"
                                "[123,125]}}}},{{\"Fin\":{{\"signature\":{{\"R_bytes\":{1},\"s_bytes\":{1}}}}}}}]}}",
                                addr, half));
    auto back = parts_from_json(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, sample());
}

TEST(PartJson, LenientReads) {
    const std::string lower = fmt::format("\"{}\"", rep("ab", 20));
    // Four liberties at once: keys out of order, lower-case hex, a data part given as a positional
    // array, and a nil round as a bare string.
    auto back = parts_from_json(fmt::format("{{\"parts\":[{{\"Data\":[[123,125]]}}],\"proposer\":{},\"round\":\"Nil\",\"height\":5}}", lower));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->proposer, sample().proposer);
    EXPECT_EQ(back->parts[0], sample().parts[1]);
    // Here the outer struct and the init are arrays too, with their fields in declaration order.
    auto arr = parts_from_json(fmt::format("[5,{{\"Some\":2}},{0},[{{\"Init\":[5,{{\"Some\":2}},\"Nil\",{0}]}}]]", lower));
    ASSERT_TRUE(arr) << arr.error().to_string();
    EXPECT_EQ(arr->parts[0], sample().parts[0]);
}

TEST(PartJson, RefusalsNameTheShape) {
    // The object is left open after "parts":, so each case supplies the array and the closing
    // brace.
    const std::string head = fmt::format("{{\"height\":5,\"round\":\"Nil\",\"proposer\":\"{}\",\"parts\":", rep("AB", 20));
    struct Case {
        const char* name;
        std::string text;
        const char* needle;
    };
    const Case cases[] = {
        {"a variant name that is no string", head + "[{1:2}]}",
         "variant identifier"},
        {"init array too short", head + "[{\"Init\":[5]}]}",
         "struct ProposalInit with 4 elements"},
        {"data array empty", head + "[{\"Data\":[]}]}",
         "struct ProposalData with 1 element"},
        {"fin of the wrong kind", head + "[{\"Fin\":7}]}",
         "struct ProposalFin"},
        {"parts of the wrong kind", "7", "struct ProposalParts"},
        {"short proposer", "{\"height\":5,\"round\":\"Nil\",\"proposer\":\"ABAB\",\"parts\":[]}", "invalid value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parts_from_json(c.text);
        ASSERT_FALSE(r);
        // A fragment is enough, which leaves the text around it, such as a position, free to
        // change.
        EXPECT_NE(r.error().to_string().find(c.needle), std::string::npos) << r.error().to_string();
    }
}

}  // namespace
