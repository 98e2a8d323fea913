/*
 * Pins down the RLP writer's output and checks it against the readers. The first test runs a table
 * of writes, comparing the bytes with fixed hex and the size with a separately predicted length,
 * so an encoder and its length helper cannot drift apart unnoticed. The second feeds integers of
 * many widths through the writer, reads them back, and requires the 128-bit, 64-bit and big-endian
 * paths to give identical bytes. The tests share no state; each builds its own buffers.
 */
#include "tessaril/rlp.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>

#include "tessaril/testing/seed.hpp"
#include "test_util.hpp"

namespace tessaril::rlp {
namespace {

using testutil::from_hex;
using testutil::repeat_hex;

constexpr unsigned __int128 U128_MAX = ~static_cast<unsigned __int128>(0);

// One table row. The write is type-erased so that lambdas with different captures, or none, fit in
// one array.
struct WriteCase {
    const char* name;
    std::function<void(Bytes&)> write;
    // Counts only the bytes this write adds, header included, not what the buffer held before.
    std::size_t predicted;  // what the matching length helper says
    std::string expect_hex;
};

TEST(RlpWriter, WritesEachFormByteExactly) {
    // The lambdas below capture these by reference, so they must outlive the loop that runs the
    // table. The sizes straddle a format limit: 55 bytes still fit a one-byte header (0x80 + 55 =
    // 0xb7), while 56 needs b8 followed by the length 38.
    const Bytes b55(55, 0x61), b56(56, 0x61), b256(256, 0), b_one_80{0x80}, b_dog{'d', 'o', 'g'};
    const Bytes zero32(32, 0), ff32(32, 0xff);
    // After the leading zero is dropped, 0x80 still needs a header (8180), but 0x01 is below 0x80
    // and stands for itself (01).
    Bytes be_0080{0x00, 0x80}, be_0001{0x00, 0x01};
    const WriteCase cases[] = {
        {"u64 zero is the empty string", [](Bytes& o) { append_uint(o, std::uint64_t{0}); }, uint_length(std::uint64_t{0}), "80"},
        {"u64 one stands for itself", [](Bytes& o) { append_uint(o, std::uint64_t{1}); }, uint_length(std::uint64_t{1}), "01"},
        {"u64 0x7f stands for itself", [](Bytes& o) { append_uint(o, std::uint64_t{0x7f}); }, uint_length(std::uint64_t{0x7f}), "7f"},
        {"u64 0x80 takes a header", [](Bytes& o) { append_uint(o, std::uint64_t{0x80}); }, uint_length(std::uint64_t{0x80}), "8180"},
        {"u64 0x100 takes two bytes", [](Bytes& o) { append_uint(o, std::uint64_t{0x100}); }, uint_length(std::uint64_t{0x100}), "820100"},
        {"u64 30 000 000", [](Bytes& o) { append_uint(o, std::uint64_t{30'000'000}); }, uint_length(std::uint64_t{30'000'000}), "8401c9c380"},
        {"u64 max", [](Bytes& o) { append_uint(o, ~std::uint64_t{0}); }, uint_length(~std::uint64_t{0}), "88ffffffffffffffff"},
        {"u32 goes through u64", [](Bytes& o) { append_uint(o, std::uint32_t{1000}); }, 3, "8203e8"},
        {"u128 small equals u64", [](Bytes& o) { append_uint(o, static_cast<unsigned __int128>(0)); }, uint_length(static_cast<unsigned __int128>(0)), "80"},
        {"u128 2^64", [](Bytes& o) { append_uint(o, static_cast<unsigned __int128>(1) << 64); }, uint_length(static_cast<unsigned __int128>(1) << 64), "89010000000000000000"},
        {"u128 max", [](Bytes& o) { append_uint(o, U128_MAX); }, uint_length(U128_MAX), "90" + repeat_hex("ff", 16)},
        {"be zero of 32 bytes is the empty string", [&](Bytes& o) { append_uint_be(o, zero32); }, uint_be_length(zero32), "80"},
        {"be empty is zero", [](Bytes& o) { append_uint_be(o, {}); }, uint_be_length({}), "80"},
        {"be leading zeros dropped to one small byte", [&](Bytes& o) { append_uint_be(o, be_0001); }, uint_be_length(be_0001), "01"},
        {"be leading zeros dropped to 0x80", [&](Bytes& o) { append_uint_be(o, be_0080); }, uint_be_length(be_0080), "8180"},
        {"be 32 bytes of ff", [&](Bytes& o) { append_uint_be(o, ff32); }, uint_be_length(ff32), "a0" + repeat_hex("ff", 32)},
        {"bool true", [](Bytes& o) { append_bool(o, true); }, 1, "01"},
        {"bool false is the integer zero", [](Bytes& o) { append_bool(o, false); }, 1, "80"},
        {"empty bytes", [](Bytes& o) { append_bytes(o, {}); }, bytes_length({}), "80"},
        {"single byte 0x00 alone", [](Bytes& o) { const Bytes b{0x00}; append_bytes(o, b); }, 1, "00"},
        {"single byte 0x80 wrapped", [&](Bytes& o) { append_bytes(o, b_one_80); }, bytes_length(b_one_80), "8180"},
        {"short string", [&](Bytes& o) { append_bytes(o, b_dog); }, bytes_length(b_dog), "83646f67"},
        {"55 bytes: last short form", [&](Bytes& o) { append_bytes(o, b55); }, bytes_length(b55), "b7" + repeat_hex("61", 55)},
        {"56 bytes: first long form", [&](Bytes& o) { append_bytes(o, b56); }, bytes_length(b56), "b838" + repeat_hex("61", 56)},
        {"256 bytes: a bloom", [&](Bytes& o) { append_bytes(o, b256); }, bytes_length(b256), "b90100" + repeat_hex("00", 256)},
        {"fixed u64 zero keeps its zeros", [](Bytes& o) { append_u64_fixed(o, 0); }, 9, "880000000000000000"},
        {"fixed u64 small", [](Bytes& o) { append_u64_fixed(o, 0x0102); }, 9, "880000000000000102"},
        {"list header empty", [](Bytes& o) { write_list_header(o, 0); }, list_header_length(0), "c0"},
        {"list header 55", [](Bytes& o) { write_list_header(o, 55); }, list_header_length(55), "f7"},
        {"list header 56", [](Bytes& o) { write_list_header(o, 56); }, list_header_length(56), "f838"},
        {"list header 0x1ee (a header)", [](Bytes& o) { write_list_header(o, 0x1ee); }, list_header_length(0x1ee), "f901ee"},
        {"list header 0x10000", [](Bytes& o) { write_list_header(o, 0x10000); }, list_header_length(0x10000), "fa010000"},
        {"list in place", [](Bytes& o) {
             // The payload size is unknown until the items are written, so the mark from
             // begin_list must reach end_list unchanged. Here the payload is 1 byte for the
             // integer plus 4 for "dog", giving the header c0 + 5 = c5.
             auto mark = begin_list(o);
             append_uint(o, std::uint64_t{1});
             append_bytes(o, as_bytes("dog"));
             end_list(o, mark);
         }, list_length(5), "c50183646f67"},
        {"list in place, long form", [&](Bytes& o) {
             // The 55-byte string grows to 56 with its own header, which pushes the enclosing list
             // into the long form, f838.
             auto mark = begin_list(o);
             append_bytes(o, b55);
             end_list(o, mark);
         }, list_length(56), "f838b7" + repeat_hex("61", 55)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out{0xee};  // appends keep what was there
        c.write(out);
        EXPECT_EQ(hex::encode(out), "ee" + c.expect_hex);
        // The subtracted 1 is the 0xee byte placed in the buffer before the write.
        EXPECT_EQ(c.predicted, out.size() - 1);
    }
}

TEST(RlpWriter, IntegersRoundTripAcrossByteBoundaries) {
    std::mt19937_64 rng(tessaril::testing::test_seed("RlpWriter.IntegersRoundTripAcrossByteBoundaries"));
    std::vector<unsigned __int128> values{0, 1, 0x7f, 0x80, U128_MAX};
    // Each power of two is tried with both neighbours, so every change of byte count is crossed:
    // bit 8 gives 255, 256 and 257, written as 81ff, 820100 and 820101. Stopping at bit 127 keeps
    // the shift within the type's width.
    for (int bit = 1; bit < 128; ++bit) {
        const unsigned __int128 p = static_cast<unsigned __int128>(1) << bit;
        values.insert(values.end(), {p - 1, p, p + 1});
    }
    // The random right shift, 0 to 127, varies the bit length; without it nearly all values would
    // fill 16 bytes.
    for (int i = 0; i < 200; ++i) values.push_back((static_cast<unsigned __int128>(rng()) << 64 | rng()) >> (rng() % 128));
    for (const auto v : values) {
        Bytes out;
        append_uint(out, v);
        ASSERT_EQ(out.size(), uint_length(v));
        // The view refers to the bytes of out, so out must stay unchanged while it is read.
        ByteView cursor = out;
        auto back = read_u128(cursor);
        ASSERT_TRUE(back);
        EXPECT_TRUE(*back == v);
        // Reading advances the cursor, so an empty one proves the item was consumed whole, with no
        // stray bytes behind it.
        EXPECT_TRUE(cursor.empty());
        // Only values whose upper half is zero survive the cast to 64 bits unchanged.
        if (v >> 64 == 0) {
            Bytes narrow;
            append_uint(narrow, static_cast<std::uint64_t>(v));
            EXPECT_EQ(narrow, out);
            // A fresh view is needed because the first one has been used up.
            ByteView c2 = out;
            EXPECT_EQ(*read_u64(c2), static_cast<std::uint64_t>(v));
        }
        // The same value as 32 big-endian bytes writes the same item.
        std::array<std::uint8_t, 32> be{};
        // The lowest byte goes last: for 0x100, be[31] is 0 and be[30] is 1. The first 16 bytes
        // stay zero, so the writer has leading zeros to strip for every value.
        for (int k = 0; k < 16; ++k) be[31 - k] = static_cast<std::uint8_t>(v >> (8 * k));
        Bytes wide;
        append_uint_be(wide, be);
        EXPECT_EQ(wide, out);
    }
}

}  // namespace
}  // namespace tessaril::rlp
