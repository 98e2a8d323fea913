// Bytes from a peer: every input gives a value or an error, never a crash,
// and whatever is accepted is canonical, so writing it again gives it back.

#include "tessaril/rlp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tessaril/testing/seed.hpp"
#include "test_util.hpp"

namespace tessaril::rlp {
namespace {

using testutil::from_hex;
using testutil::repeat_hex;

// Rewrites an accepted tree with the writer; every typed reader is also run
// over every item, for its refusals as much as its values.
void rewrite(const Item& item, Bytes& out) {
    (void)read_u8(item);  // each result is only exercised here
    (void)read_u64(item);
    (void)read_u128(item);
    (void)read_uint_be(item, 32);
    (void)read_fixed<32>(item);
    (void)read_address_or_empty(item);
    (void)read_bool(item);
    if (!item.is_list) {
        append_bytes(out, item.payload);
        return;
    }
    const auto mark = begin_list(out);
    ListReader list(item.payload);
    while (!list.empty()) {
        auto child = list.next();
        ASSERT_TRUE(child) << "an accepted tree has well-formed children";
        rewrite(*child, out);
    }
    end_list(out, mark);
}

// Decodes `in`; if it is accepted, checks it re-encodes to itself.
void probe(ByteView in) {
    auto item = decode_exact(in);
    if (!item) {
        EXPECT_FALSE(item.error().message().empty());
        return;
    }
    Bytes again;
    rewrite(*item, again);
    ASSERT_TRUE(std::equal(again.begin(), again.end(), in.begin(), in.end()))
        << "accepted input is canonical: " << hex::encode(in) << " rewrites as " << hex::encode(again);
    // The shallow reader frames the same item.
    ByteView cursor = in;
    auto shallow = read_item(cursor);
    ASSERT_TRUE(shallow);
    EXPECT_TRUE(cursor.empty());
}

const std::string SEEDS[] = {
    "c0",
    "c7c0c1c0c3c0c1c0",
    // a legacy transaction's shape: nonce, gas price, gas, to, value, data, v, r, s
    "f86c0985" "04a817c800" "825208" "94" + repeat_hex("35", 20) + "880de0b6b3a7640000" "80" "25"
        "a0" + repeat_hex("28", 32) + "a0" + repeat_hex("67", 32),
    "b838" + repeat_hex("61", 56),
    "f840" + repeat_hex("01", 0x40),
    "c88363617483646f67",
};

TEST(RlpHostile, EveryPrefixAndEverySingleByteChange) {
    for (const auto& seed_hex : SEEDS) {
        SCOPED_TRACE(seed_hex.substr(0, 16));
        const Bytes seed = from_hex(seed_hex);
        ASSERT_TRUE(decode_exact(seed)) << "the seeds themselves are valid";
        probe(seed);
        for (std::size_t n = 0; n < seed.size(); ++n) {
            const Bytes prefix(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(n));
            auto r = decode_exact(prefix);
            // Every proper prefix of one item is refused: nothing can be
            // both a whole item and the start of a longer one.
            EXPECT_FALSE(r) << "prefix of " << n;
            probe(prefix);
        }
        for (std::size_t at = 0; at < seed.size(); ++at) {
            Bytes changed = seed;
            for (int v = 0; v < 256; ++v) {
                if (v == seed[at]) continue;
                changed[at] = static_cast<std::uint8_t>(v);
                probe(changed);
                if (::testing::Test::HasFatalFailure()) return;
            }
        }
    }
}

TEST(RlpHostile, RandomBytes) {
    std::mt19937_64 rng(tessaril::testing::test_seed("RlpHostile.RandomBytes"));
    Bytes buf;
    for (int round = 0; round < 20000; ++round) {
        buf.resize(rng() % 64);
        // Bias the first byte towards headers so more inputs frame as items.
        for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
        if (!buf.empty() && (round & 1)) buf[0] = static_cast<std::uint8_t>(0xc0 + rng() % 64);
        probe(buf);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace tessaril::rlp
