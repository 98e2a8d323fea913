// Differential against the reference fixture (tests/data/rlp.json, written by
// tools/oracles/rlp.mjs): our writer produces the reference's bytes for the
// same trees, and our strict reader accepts exactly what the reference's
// strict decoder accepts.

#include "tessaril/rlp.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "tessaril/hex.hpp"

namespace tessaril::rlp {
namespace {

using nlohmann::json;

json load_fixture() {
    std::ifstream in(std::string(TESSARIL_TEST_DATA_DIR) + "/rlp.json");
    return json::parse(in);
}

Bytes hex_bytes(std::string digits) {
    // Hex with an odd digit count gets a leading zero so that it splits into bytes: "400" becomes
    // 04 00. For a "uint" node the value is unchanged.
    if (digits.size() % 2 != 0) digits.insert(digits.begin(), '0');
    auto r = hex::decode(digits);
    TESSARIL_CHECK(r.has_value());
    return *r;
}

// Encodes a fixture node: an array is a list, an object with "bytes" is a string kept exactly, and
// any other object must have "uint".
void write_tree(const json& node, Bytes& out) {
    if (node.is_array()) {
        const auto mark = begin_list(out);
        for (const auto& child : node) write_tree(child, out);
        end_list(out, mark);
    } else if (node.contains("bytes")) {
        append_bytes(out, hex_bytes(node["bytes"].get<std::string>()));
    } else {
        // Leading zero bytes are dropped by the writer, so the padding from hex_bytes does not
        // reach the output.
        append_uint_be(out, hex_bytes(node["uint"].get<std::string>()));
    }
}

// Reads `item` back as `node`: lists item by item, byte strings exactly,
// integers through the widest typed reader that fits them.
void expect_tree(const Item& item, const json& node) {
    if (node.is_array()) {
        auto list = read_list(item);
        ASSERT_TRUE(list);
        // Compares the length through count_items, a separate walk from the ListReader below, so
        // the two are checked against each other.
        ASSERT_EQ(*count_items(item.payload), node.size());
        for (const auto& child : node) {
            auto next = list->next();
            ASSERT_TRUE(next);
            expect_tree(*next, child);
        }
        // Holds only if the loop has used up the whole payload.
        EXPECT_TRUE(list->finish());
    } else if (node.contains("bytes")) {
        auto bytes = read_bytes(item);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(hex::encode(*bytes), hex::encode(hex_bytes(node["bytes"].get<std::string>())));
    } else {
        const Bytes want = hex_bytes(node["uint"].get<std::string>());
        std::size_t skip = 0;
        while (skip < want.size() && want[skip] == 0) ++skip;
        // The reader returns integers without leading zeros, so the expected bytes must be cut the
        // same way; zero becomes an empty view.
        const ByteView minimal = ByteView(want).subspan(skip);
        auto got = read_uint_be(item, 32);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(hex::encode(*got), hex::encode(minimal));
        // Up to eight bytes the value also fits read_u64. Folding the bytes gives the number: 04
        // 00 is 4 * 256 + 0 = 1024.
        if (minimal.size() <= 8) {
            std::uint64_t v = 0;
            for (const auto b : minimal) v = v << 8 | b;
            EXPECT_EQ(*read_u64(item), v);
        }
    }
}

TEST(RlpOracle, WriterMatchesReferenceEncodings) {
    const json doc = load_fixture();
    ASSERT_FALSE(doc["trees"].empty());
    int index = 0;
    for (const auto& c : doc["trees"]) {
        SCOPED_TRACE("tree " + std::to_string(index++));
        Bytes out;
        write_tree(c["tree"], out);
        const std::string want = c["rlp"].get<std::string>();
        // Stops at the first differing tree, since reading back wrong bytes would say nothing
        // more.
        ASSERT_EQ(hex::encode(out), want);
        auto item = decode_exact(out);
        ASSERT_TRUE(item) << item.error().message();
        expect_tree(*item, c["tree"]);
    }
}

TEST(RlpOracle, ReaderAcceptsWhatTheReferenceAccepts) {
    const json doc = load_fixture();
    int ran = 0, valid = 0, disagreed = 0;
    for (const auto& c : doc["probes"]) {
        const std::string in = c["rlp"].get<std::string>();
        SCOPED_TRACE(in);
        const bool reference = c["valid"].get<bool>();
        auto ours = decode_exact(hex_bytes(in));
        // Only acceptance is compared; which error we give is not checked here.
        if (ours.has_value() != reference) {
            ++disagreed;
            ADD_FAILURE() << "reference " << (reference ? "accepts" : "refuses") << ", we "
                          << (ours ? "accept" : "refuse: " + ours.error().message());
        }
        ++ran;
        // Counts what the reference accepts, not what we accept, so the printed figure describes
        // the fixture.
        valid += reference ? 1 : 0;
    }
    std::printf("rlp oracle probes: ran %d (%d valid), passed %d, failed %d, skipped 0\n", ran, valid,
                ran - disagreed, disagreed);
    // An empty probe list would otherwise pass without testing anything.
    EXPECT_GT(ran, 0);
}

}  // namespace
}  // namespace tessaril::rlp
