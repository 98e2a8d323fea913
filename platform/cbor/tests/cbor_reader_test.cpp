// The reader's typed pieces as a record reader uses them: exact heads, widths,
// absent values, budgets and the refusals of malformed items.

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessaril/cbor.hpp"
#include "tessaril/hex.hpp"

namespace tessaril::cbor {
namespace {

using K = CborError::Kind;

// Fails the test on a bad literal but carries on with empty bytes, since the fatal assertions
// cannot be used in a function that returns a value.
Bytes unhex(std::string_view text) {
    auto r = hex::decode(text);
    EXPECT_TRUE(r) << text;
    return r ? *r : Bytes{};
}

std::string written(void (*fill)(Writer&)) {
    Bytes out;
    Writer w(out);
    fill(w);
    return hex::encode(out);
}

TEST(CborWriter, WritesRecordShapes) {
    struct Case {
        const char* name;
        void (*fill)(Writer&);
        const char* hex;
    };
    // Expected bytes follow from the heads: 0xa1 opens a map of one pair and 0x66 a text of six
    // bytes. Lengths up to 23 fit in the initial byte, so the 24-character key needs 0x78 0x18.
    // INT64_MIN is stored as -1 - n with n = 2^63 - 1, hence 0x3b before the same eight bytes that
    // follow 0x1b for INT64_MAX.
    const Case CASES[] = {
        {"one-pair variant map with a field map",
         [](Writer& w) { w.map(1).text("Legacy").map(1).text("gas_price").uint(1); },
         "a1664c6567616379a1696761735f707269636501"},
        {"24-character key takes a two-byte head",
         [](Writer& w) { w.text("max_priority_fee_per_gas"); },
         "7818" "6d61785f7072696f726974795f6665655f7065725f676173"},
        {"request with two integer fields",
         [](Writer& w) { w.map(1).text("GetBlocks").map(2).text("from").uint(1).text("to").uint(128); },
         "a169476574426c6f636b73a26466726f6d0162746f1880"},
        {"tag 2 before a nine-byte bignum",
         [](Writer& w) { w.tag(2).bytes(std::array<std::uint8_t, 9>{1}); },
         "c249010000000000000000"},
        {"signed integers at the ends of int64",
         [](Writer& w) { w.integer(-1).integer(INT64_MIN).integer(INT64_MAX); },
         "203b7fffffffffffffff1b7fffffffffffffff"},
        {"indefinite forms and the break",
         [](Writer& w) {
             // The open byte string gets its own break, giving 5f 41 01 ff, while the array's 9f
             // is closed only by the last of these three statements.
             w.begin_indefinite(Major::Array).begin_indefinite(Major::Bytes).bytes(Bytes{1}).end_indefinite();
             w.begin_indefinite(Major::Map).end_indefinite().begin_indefinite(Major::Text).end_indefinite();
             w.end_indefinite();
         },
         "9f5f4101ffbfff7fffff"},
        {"absent values and simple values",
         [](Writer& w) { w.null().undefined().boolean(false).simple(0).simple(32); },
         "f6f7f4e0f820"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(written(c.fill), c.hex);
    }
}

TEST(CborWriter, AppendsToTheCallersBuffer) {
    // The byte already present must survive, which shows that the writer appends and does not
    // clear its buffer.
    Bytes out{0xaa};
    Writer(out).array(2).uint(1).uint(2);
    EXPECT_EQ(hex::encode(out), "aa820102");
}

TEST(CborReader, ReadsUnsignedWithinAHeadWidth) {
    struct Case {
        const char* name;
        const char* hex;
        std::uint8_t max_bytes;
        std::optional<std::uint64_t> value;
    };
    // The same eight-byte encoding of 5 stands twice, once under a limit of eight and once under
    // four, to show that the limit judges the width of the head. 0x18 0x05 shows that a longer
    // head than needed still reads.
    const Case CASES[] = {
        {"value in the initial byte", "17", 8, 23},
        {"wider head than needed is accepted", "1805", 8, 5},
        {"eight-byte head for 5", "1b0000000000000005", 8, 5},
        {"four-byte head within a four-byte limit", "1affffffff", 4, 0xffffffffu},
        {"eight-byte head refused by a four-byte limit", "1b0000000000000005", 4, std::nullopt},
        {"negative integer", "20", 8, std::nullopt},
        {"byte string", "4100", 8, std::nullopt},
        {"float", "f93c00", 8, std::nullopt},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        const Bytes in = unhex(c.hex);
        Reader r(in);
        auto got = r.read_uint(c.max_bytes);
        if (c.value) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, *c.value);
            EXPECT_TRUE(r.at_end());
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind, K::WrongType);
            EXPECT_EQ(got.error().byte, in[0]);
            EXPECT_EQ(got.error().offset, 0u);
            EXPECT_EQ(r.position(), 0u);
        }
    }
}

TEST(CborReader, ReadsSignedIntegers) {
    struct Case {
        const char* hex;
        std::optional<std::int64_t> value;
        // Compared only when value is empty; the rows that succeed put Custom there as filler.
        K kind;
    };
    // The argument n of a negative item means -1 - n: 0x38 0x18 has n = 24 and gives -25. With n =
    // 2^63 the result would lie one below INT64_MIN, and 2^63 itself lies one above INT64_MAX, so
    // both are out of range and not of a wrong type.
    const Case CASES[] = {
        {"3b7fffffffffffffff", INT64_MIN, K::Custom},
        {"1b7fffffffffffffff", INT64_MAX, K::Custom},
        {"3818", -25, K::Custom},
        {"3b8000000000000000", std::nullopt, K::OutOfRange},
        {"1b8000000000000000", std::nullopt, K::OutOfRange},
        {"f5", std::nullopt, K::WrongType},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.hex);
        const Bytes in = unhex(c.hex);
        Reader r(in);
        auto got = r.read_int();
        if (c.value) {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, *c.value);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind, c.kind);
        }
    }
}

TEST(CborReader, ExactBytesAndAbsentValues) {
    // The steps below depend on each other: each must leave the position on the byte the next one
    // expects. In order the bytes are a one-pair map head, an open map head, null, undefined, true
    // and the integer 1.
    const Bytes in = unhex("a1bff6f7f501");
    Reader r(in);
    ASSERT_TRUE(r.expect_byte(0xa1, "a map of one pair"));
    auto wrong = r.expect_byte(0xa1, "a map of one pair");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "invalid type: byte 0xbf at offset 1, expected a map of one pair");
    (void)r.read_head();
    EXPECT_TRUE(r.take_absent());   // null
    EXPECT_TRUE(r.take_absent());   // undefined
    EXPECT_FALSE(r.take_absent());  // true stays
    EXPECT_EQ(r.position(), 4u);
    auto b = r.read_bool();
    ASSERT_TRUE(b);
    EXPECT_TRUE(*b);
    auto not_bool = r.read_bool();  // the integer 1 is not a bool
    ASSERT_FALSE(not_bool);
    EXPECT_EQ(not_bool.error().kind, K::WrongType);
    EXPECT_EQ(not_bool.error().byte, 0x01);
    (void)r.read_uint();
    EXPECT_FALSE(r.take_absent());  // at the end
    EXPECT_TRUE(r.expect_end());
}

TEST(CborReader, StringsAreViewsOrJoinedChunks) {
    const Bytes in = unhex("4301020360" "5f" "50" "11111111111111111111111111111111" "50"
                           "22222222222222222222222222222222" "ff" "7f6261626163ff");
    Reader r(in);
    auto definite = r.read_bytes();
    ASSERT_TRUE(definite);
    EXPECT_EQ(definite->data(), in.data() + 1);  // zero-copy
    EXPECT_EQ(definite->size(), 3u);
    auto empty_text = r.read_text();
    ASSERT_TRUE(empty_text);
    EXPECT_EQ(*empty_text, "");
    auto chunked = r.read_bytes();
    ASSERT_TRUE(chunked);
    // Each 0x11 byte prints as two characters, so 32 of them stand for one 16-byte chunk. The view
    // is compared before the next read because the chunked text reuses the same scratch buffer.
    EXPECT_EQ(hex::encode(*chunked), std::string(32, '1').substr(0, 32) + std::string(32, '2'));
    auto text = r.read_text();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "abc");
    EXPECT_TRUE(r.at_end());
}

TEST(CborReader, ContainersCountAndBreak) {
    const Bytes in = unhex("a2616101616202" "9f0102ff" "bfff" "80");
    // With a budget of one, each container can be entered only if the one before gave its level
    // back, so every loop below must run until next answers false.
    Reader r(in, 1);
    auto m = r.enter_map();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->count(), 2u);
    EXPECT_EQ(r.depth_left(), 0u);
    int pairs = 0;
    while (true) {
        auto more = r.next(*m);
        ASSERT_TRUE(more);
        if (!*more) break;
        ASSERT_TRUE(r.read_text());
        ASSERT_TRUE(r.read_uint());
        ++pairs;
    }
    EXPECT_EQ(pairs, 2);
    EXPECT_EQ(r.depth_left(), 1u);

    auto a = r.enter_array();
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->indefinite());
    EXPECT_EQ(a->count(), std::nullopt);
    EXPECT_EQ(a->reserve_hint(8), 0u);
    int items = 0;
    while (*r.next(*a)) {
        ASSERT_TRUE(r.read_uint());
        ++items;
    }
    EXPECT_EQ(items, 2);
    auto empty_map = r.enter_map();
    ASSERT_TRUE(empty_map);
    // Even an empty map needs this one call: it consumes the break and returns the level that
    // enter_array takes next.
    EXPECT_FALSE(*r.next(*empty_map));
    auto empty_array = r.enter_array();
    ASSERT_TRUE(empty_array);
    EXPECT_FALSE(*r.next(*empty_array));
    EXPECT_TRUE(r.at_end());
    EXPECT_EQ(r.depth_left(), 1u);
}

TEST(CborReader, ReserveHintIsBoundedByInputAndCap) {
    Bytes in;
    Writer w(in);
    w.array(4096);
    // The items must really be there: enter_array refuses a count larger than the bytes left.
    for (int i = 0; i < 4096; ++i) w.uint(0);
    Reader r(in);
    auto a = r.enter_array();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->reserve_hint(1), 4096u);
    EXPECT_EQ(a->reserve_hint(1024), 1024u);           // 1 MiB of 1 KiB records
    // One element as large as the cap still fits once; one twice as large does not fit at all and
    // gives zero.
    EXPECT_EQ(a->reserve_hint(RESERVE_CAP_BYTES), 1u);
    EXPECT_EQ(a->reserve_hint(RESERVE_CAP_BYTES * 2), 0u);
}

TEST(CborReader, NestingBudget) {
    struct Case {
        const char* name;
        int arrays;        // [[...[0]...]] with this many arrays
        std::uint32_t budget;
        bool skip;         // read by skip() (the scalar holds a level too) or by the containers
        bool ok;
    };
    // Entering containers costs one level each, while skip also charges the innermost 0, so three
    // arrays pass with a budget of three in the first row but need four when skipped. The row with
    // 1025 arrays asks for a huge budget and must still fail, since the reader caps what it is
    // given at MAX_DEPTH_BUDGET.
    const Case CASES[] = {
        {"containers exactly at the budget", 3, 3, false, true},
        {"one container past the budget", 4, 3, false, false},
        {"skipping counts the innermost scalar", 3, 4, true, true},
        {"skipping one level short", 3, 3, true, false},
        {"default budget holds 256 containers", 256, DEFAULT_DEPTH_BUDGET, false, true},
        {"default budget refuses 257", 257, DEFAULT_DEPTH_BUDGET, false, false},
        {"budget above the maximum is lowered", 1025, 1u << 30, false, false},
        {"zero budget refuses any container", 1, 0, false, false},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        Bytes in(static_cast<std::size_t>(c.arrays), 0x81);
        in.push_back(0x00);
        Reader r(in, c.budget);
        Result<void, CborError> got;
        if (c.skip) {
            got = r.skip();
        } else {
            // The arrays are entered and never left, so the levels add up; the first refusal stops
            // the loop through got.
            for (int i = 0; i < c.arrays && got; ++i) {
                auto a = r.enter_array();
                if (!a) got = a.error();
            }
        }
        EXPECT_EQ(static_cast<bool>(got), c.ok);
        if (!c.ok) {
            EXPECT_EQ(got.error().kind, K::DepthExceeded);
        }
    }
    // Each chunk of an indefinite string holds a level while it is read.
    const Bytes chunked = unhex("5f4101ff");
    Reader no_budget(chunked, 0);
    auto s = no_budget.read_bytes();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, K::DepthExceeded);
    Reader one(chunked, 1);
    EXPECT_TRUE(one.read_bytes());
    EXPECT_EQ(one.depth_left(), 1u);
}

TEST(CborReader, RefusesMalformedItems) {
    struct Case {
        const char* name;
        const char* hex;
        K kind;
        // Where the error is reported: for missing input this is the input's length, for a
        // malformed or unsupported item the offset of its head.
        std::size_t offset;
    };
    // In the row with a nine-byte array head, the head fills the whole input and leaves room for
    // no item. 0x82 0x01 leaves one byte for two items, and 0xa2 with three bytes has room for one
    // pair, so both are refused at the container, before an item is read.
    const Case CASES[] = {
        {"empty input", "", K::UnexpectedEnd, 0},
        {"argument bytes missing", "19ff", K::UnexpectedEnd, 2},
        {"byte string longer than the input", "5a000000ff00", K::UnexpectedEnd, 6},
        {"array count past the input", "9b00000000ffffffff", K::UnexpectedEnd, 9},
        {"two items declared, one byte left", "8201", K::UnexpectedEnd, 2},
        {"two pairs declared, three bytes left", "a2010203", K::UnexpectedEnd, 4},
        {"indefinite array without its break", "9f01", K::UnexpectedEnd, 2},
        {"reserved additional information", "1d", K::Malformed, 0},
        {"indefinite integer", "3f", K::Malformed, 0},
        {"indefinite tag", "df00", K::Malformed, 0},
        {"break with nothing open", "ff", K::Malformed, 0},
        {"break inside a definite array", "8101ff" "ff", K::Malformed, 2},
        {"text chunk inside indefinite bytes", "5f6161ff", K::Malformed, 1},
        {"indefinite chunk inside indefinite bytes", "5f5fffff", K::Malformed, 1},
        {"simple value below 32 in two bytes", "f814", K::Malformed, 0},
        {"unassigned simple value", "f0", K::Unsupported, 0},
        {"two-byte simple value", "f820", K::Unsupported, 0},
        {"tag without its item", "c2", K::UnexpectedEnd, 1},
        {"float missing its bytes", "fb0000", K::UnexpectedEnd, 3},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        const Bytes in = unhex(c.hex);
        Reader r(in);
        // A definite array whose item is a stray break: skip the first item
        // inside, then meet the break where an item should be.
        auto got = r.skip();
        // Only the row with a break after a definite array gets here: the first skip takes 0x81
        // 0x01, and the second meets 0xff at offset 2.
        if (got && !r.at_end()) got = r.skip();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, c.kind) << got.error().message();
        EXPECT_EQ(got.error().offset, c.offset) << got.error().message();
    }
}

TEST(CborReader, SkipsEverythingAnUnknownKeyMayHold) {
    // An outer map of six pairs with one-letter keys. The deepest path runs through the outer map,
    // the indefinite map, the array and a scalar, four levels in all.
    const Bytes in = unhex(
        "a6"
        "61610d"                       // integer
        "6162bf6163826164f6ff"         // indefinite map holding an array
        "6165c2490100000000000000ff"   // tagged bignum
        "6166f93c00"                   // half float
        "6167fb3ff8000000000000"       // double float
        "61689ff4f5f6f7ff");           // simple values
    Reader r(in);
    ASSERT_TRUE(r.skip());
    EXPECT_TRUE(r.at_end());
    // Every level taken on the way must have been returned, or repeated skips would use up the
    // budget.
    EXPECT_EQ(r.depth_left(), DEFAULT_DEPTH_BUDGET);
}

TEST(CborReader, RefusesInvalidUtf8Text) {
    // In order: a second byte that is no continuation, an overlong slash, a surrogate, a value
    // above U+10FFFF and a byte that never occurs in UTF-8.
    const char* CASES[] = {"62c328", "62c0af", "63eda080", "64f4908080", "61ff", "7f61c361a9ff" /* split char, joined valid */};
    for (std::size_t i = 0; i < std::size(CASES); ++i) {
        SCOPED_TRACE(CASES[i]);
        const Bytes in = unhex(CASES[i]);
        Reader r(in);
        auto t = r.read_text();
        // The valid case is recognised by its place, so it must stay last when rows are added.
        if (i + 1 == std::size(CASES)) {
            // Chunks are joined before the check, so a character split
            // between chunks is accepted.
            ASSERT_TRUE(t);
            EXPECT_EQ(*t, "\xc3\xa9");
        } else {
            ASSERT_FALSE(t);
            EXPECT_EQ(t.error().kind, K::InvalidUtf8);
        }
    }
    // Eleven bytes holding characters of two, three, four and one byte, so each accepted length is
    // covered.
    const Bytes ok = unhex("6bc3bce282acf09d849e2078");
    Reader r(ok);
    EXPECT_TRUE(r.read_text());
}

TEST(CborError, MessagesAndCategories) {
    using Cat = CborError::Category;
    // The lists of two, one and three names each reach a different wording in unknown_variant.
    constexpr std::string_view VARIANTS[] = {"Legacy", "Eip1559"};
    constexpr std::string_view ONE[] = {"Peers"};
    constexpr std::string_view THREE[] = {"A", "B", "C"};
    struct Case {
        CborError error;
        const char* text;
        Cat category;
    };
    // Rows built by hand set only the fields their message prints, so the defaults of the others
    // must not show in the text. WrongType is the one that needs offset, byte and detail together.
    const Case CASES[] = {
        {CborError::missing_field("header"), "missing field `header`", Cat::Other},
        {CborError::duplicate_field("seal"), "duplicate field `seal`", Cat::Other},
        {CborError::unknown_variant("legacy", VARIANTS), "unknown variant `legacy`, expected `Legacy` or `Eip1559`", Cat::Other},
        {CborError::unknown_variant("x", ONE), "unknown variant `x`, expected `Peers`", Cat::Other},
        {CborError::unknown_variant("x", THREE), "unknown variant `x`, expected one of `A`, `B`, `C`", Cat::Other},
        {CborError::invalid_length(1, "256 bits of binary data in big endian order"),
         "invalid length 1, expected 256 bits of binary data in big endian order", Cat::Other},
        {CborError::custom("could not convert slice to array"), "could not convert slice to array", Cat::Other},
        {{.kind = K::UnexpectedEnd, .offset = 7}, "unexpected end of input at offset 7", Cat::UnexpectedEof},
        {{.kind = K::Unsupported, .offset = 2, .byte = 0xf0}, "unsupported item 0xf0 at offset 2", Cat::Unsupported},
        {{.kind = K::WrongType, .offset = 0, .byte = 0x41, .detail = "unsigned integer"},
         "invalid type: byte 0x41 at offset 0, expected unsigned integer", Cat::InvalidData},
        {{.kind = K::DepthExceeded, .offset = 3}, "nesting budget used up at offset 3", Cat::InvalidData},
        {{.kind = K::InvalidUtf8, .offset = 1}, "invalid UTF-8 in text string at offset 1", Cat::InvalidData},
        {{.kind = K::TrailingBytes, .offset = 9}, "trailing bytes at offset 9", Cat::InvalidData},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.message(), c.text);
        EXPECT_EQ(c.error.category(), c.category);
    }
}

}  // namespace
}  // namespace tessaril::cbor
