/*
 * Checks the RLP readers against tables of hex input. Whole-tree decoding is matched with the
 * expected error kind, decoded items with their position in the input buffer, and typed readers
 * with their value printed as text. Several tests follow the cursor as well: a good read moves it
 * past one item, read_header stops it at the payload, and a refused read leaves it in place. Since
 * items point into the input, tests that use them keep the bytes in a named variable.
 */
#include "tessaril/rlp.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <variant>

#include "test_util.hpp"

namespace tessaril::rlp {
namespace {

using testutil::from_hex;
using testutil::repeat_hex;
using K = RlpError::Kind;

// One malformed input, in hex, with the error kind that decode_exact must report for it.
struct Refusal {
    const char* name;
    std::string hex;
    K expect;
};

TEST(RlpReader, DecodeExactRefusesMalformedInput) {
    // Where an input breaks more than one rule, the row fixes which error wins. In b90040 the two
    // length bytes give 64, a fair size for the long form, but the leading zero is reported. In
    // c283616263 the list holds only 83 61, so its child lacks two bytes; they do follow in the
    // input, yet the child is measured against its parent and the result is InputTooShort, not
    // TrailingBytes. The lengths made of ff bytes would wrap around if a header length were added
    // before the comparison.
    const Refusal cases[] = {
        {"empty input", "", K::InputTooShort},
        {"string header without its byte", "81", K::InputTooShort},
        {"single byte below 0x80 wrapped", "8100", K::NonCanonicalSingleByte},
        {"0x7f wrapped", "817f", K::NonCanonicalSingleByte},
        {"short string runs past input", "83abcd", K::InputTooShort},
        {"long length begins with zero", "b800", K::LeadingZero},
        {"long length with leading zero before a valid length", "b90040" + repeat_hex("00", 64), K::LeadingZero},
        {"long form for 55 bytes", "b837" + repeat_hex("61", 55), K::NonCanonicalSize},
        {"long form for one byte", "b801ff", K::NonCanonicalSize},
        {"long length bytes missing", "b9", K::InputTooShort},
        {"long length bytes cut short", "b901", K::InputTooShort},
        {"long string payload cut short", "b838" + repeat_hex("61", 55), K::InputTooShort},
        {"eight-byte length far past the input", "bf0f000000000000021111", K::InputTooShort},
        {"maximal eight-byte length does not wrap", "bfffffffffffffffff00", K::InputTooShort},
        {"maximal list length does not wrap", "ffffffffffffffffff0001020304050607", K::InputTooShort},
        {"list long length begins with zero", "f800", K::LeadingZero},
        {"list long form for one byte", "f80180", K::NonCanonicalSize},
        {"list payload runs past input", "c5010203", K::InputTooShort},
        {"child runs past its parent", "c283616263", K::InputTooShort},
        {"nested single byte wrapped", "c3c28100", K::NonCanonicalSingleByte},
        {"nested long form too short", "c3f80180", K::NonCanonicalSize},
        {"second item after a string", "0102", K::TrailingBytes},
        {"second item after a list", "c0c0", K::TrailingBytes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The decoded bytes are a temporary that ends with this statement. That is fine here
        // because only the error kind is read afterwards.
        auto r = decode_exact(from_hex(c.hex));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.expect);
    }
}

// Compares pointers, not contents, to show that decoding copies nothing and that payload and
// encoding lie inside the caller's buffer.
TEST(RlpReader, ItemsAreViewsOfTheInput) {
    struct Row {
        const char* name;
        std::string hex;
        bool is_list;
        std::size_t payload_offset, payload_size;
    };
    // The offset is the header's length. A byte below 0x80 has no header, so its payload starts at
    // 0; 56 bytes need a tag and one length byte, so the payload starts at 2.
    const Row rows[] = {
        {"single byte is its own payload", "7f", false, 0, 1},
        {"zero byte", "00", false, 0, 1},
        {"empty string", "80", false, 1, 0},
        {"short string", "83646f67", false, 1, 3},
        {"long string", "b838" + repeat_hex("61", 56), false, 2, 56},
        {"empty list", "c0", true, 1, 0},
        {"nested lists", "c7c0c1c0c3c0c1c0", true, 1, 7},
        {"long list", "f838" + repeat_hex("01", 56), true, 2, 56},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes in = from_hex(row.hex);
        auto item = decode_exact(in);
        ASSERT_TRUE(item);
        EXPECT_EQ(item->is_list, row.is_list);
        EXPECT_EQ(item->payload.data(), in.data() + row.payload_offset);
        EXPECT_EQ(item->payload.size(), row.payload_size);
        // The encoding includes the header, so for a whole input it spans the input exactly.
        EXPECT_EQ(item->encoding.data(), in.data());
        EXPECT_EQ(item->encoding.size(), in.size());
    }
}

TEST(RlpReader, ReadItemChecksOnlyItsOwnHeaderAndLeavesTheRest) {
    // A list whose contents are malformed is one well-framed item: what is
    // inside is checked only when read (the transaction decoder relies on
    // this to pass over an access list unread).
    const Bytes in = from_hex("c28100" "05");
    // The list c2 holds 81 00, a zero byte wrapped when it should stand alone, and a separate item
    // 05 follows the list.
    ByteView cursor = in;
    auto item = read_item(cursor);
    ASSERT_TRUE(item);
    EXPECT_TRUE(item->is_list);
    // The cursor has passed the list by its declared length alone, without looking at the bad
    // child.
    EXPECT_EQ(cursor.size(), 1u);
    EXPECT_EQ(cursor[0], 0x05);

    ListReader list(item->payload);
    auto inner = list.next();
    // The same bad child is found as soon as the list is walked.
    ASSERT_FALSE(inner);
    EXPECT_EQ(inner.error().kind, K::NonCanonicalSingleByte);

    ByteView again = in;
    // read_tree checks nested items before it returns, so it refuses the input that read_item has
    // just accepted.
    auto deep = read_tree(again);
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().kind, K::NonCanonicalSingleByte);
    EXPECT_EQ(again.size(), in.size()) << "a failed read leaves the cursor alone";
}

TEST(RlpReader, ReadHeaderLeavesTheCursorOnThePayload) {
    struct Row {
        const char* name;
        std::string hex;
        Header expect;
        std::size_t consumed;
    };
    // `consumed` is how far the cursor moves, which is the header alone. For the lone byte 05 that
    // is nothing: the byte is its own payload and is still to be read.
    const Row rows[] = {
        {"short list", "c3010203", {true, 3}, 1},
        {"long list", "f838" + repeat_hex("01", 56), {true, 56}, 2},
        {"string", "83646f67", {false, 3}, 1},
        {"single byte has no header", "05", {false, 1}, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes in = from_hex(row.hex);
        ByteView cursor = in;
        auto h = read_header(cursor);
        ASSERT_TRUE(h);
        EXPECT_EQ(*h, row.expect);
        // Comparing addresses shows the exact stopping point, which a size check on the rest would
        // show only indirectly.
        EXPECT_EQ(cursor.data(), in.data() + row.consumed);
    }
    // A header declaring fewer bytes than its fields take: the fields can
    // still be read from the cursor, which runs on to the end of the input.
    const Bytes in = from_hex("c1" "01" "02");
    ByteView cursor = in;
    ASSERT_TRUE(read_header(cursor));
    EXPECT_EQ(*read_u64(cursor), 1u);
    // The list c1 declares one byte, yet 02 is read as well: read_header does not cut the cursor
    // down to the payload. A caller that needs that limit must compare the bytes it used with the
    // declared length.
    EXPECT_EQ(*read_u64(cursor), 2u);

    // The header alone is readable, but it declares five payload bytes and one is present.
    // read_header refuses this, so a header it returns has its payload fully in the input.
    const Bytes truncated = from_hex("c5" "01");
    ByteView short_input = truncated;
    auto refused = read_header(short_input);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, K::InputTooShort);
}

TEST(RlpReader, NestingDepthIsBounded) {
    // Builds lists nested `depth` deep from the inside out: depth 1 is c0, depth 2 is c1c0, depth
    // 3 is c2c1c0. `depth` must be at least 1, since the innermost list is always there.
    auto nested = [](std::size_t depth) {
        Bytes b{0xc0};
        for (std::size_t i = 1; i < depth; ++i) {
            Bytes outer;
            // The length is known before the payload is copied in, so the header can go first and
            // no end_list is needed.
            write_list_header(outer, b.size());
            outer.insert(outer.end(), b.begin(), b.end());
            b = std::move(outer);
        }
        return b;
    };
    // The limit is inclusive, and the outermost list counts as one level.
    EXPECT_TRUE(decode_exact(nested(MAX_DEPTH)));
    auto deep = decode_exact(nested(MAX_DEPTH + 1));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().kind, K::DepthLimit);
    // A flat list of many items costs no depth.
    Bytes flat;
    write_list_header(flat, 5000);
    // Every 0x01 is a complete item, so 5000 of them make the payload length declared above and
    // the open-list count stays at one.
    flat.insert(flat.end(), 5000, 0x01);
    EXPECT_TRUE(decode_exact(flat));
}

// One typed read from a cursor: the value printed as text, or the error.
using Outcome = std::variant<std::string, K>;
using Reader = std::function<Result<std::string, RlpError>(ByteView&)>;

// Decimal text for a 128-bit value, which std::to_string has no overload for. Digits come lowest
// first, so each one is inserted at the front.
std::string u128_text(unsigned __int128 v) {
    std::string s;
    // The test comes after the body, so zero still gives one digit, "0".
    do {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    return s;
}

// Turns the value of any typed reader used below into text, chosen by overload, so that one table
// can hold the expected results of all of them. Byte views get a 0x prefix and numbers are
// decimal.
struct Text {
    std::string operator()(std::uint8_t v) const { return std::to_string(v); }
    std::string operator()(std::uint64_t v) const { return std::to_string(v); }
    std::string operator()(unsigned __int128 v) const { return u128_text(v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(ByteView v) const { return "0x" + hex::encode(v); }
    template <std::size_t N>
    std::string operator()(std::span<const std::uint8_t, N> v) const { return "0x" + hex::encode(v); }
    // An empty optional means that the address field was the empty string; it prints as "none" so
    // that it cannot be mistaken for an address.
    std::string operator()(const std::optional<std::span<const std::uint8_t, 20>>& v) const {
        return v ? "0x" + hex::encode(*v) : "none";
    }
};

// `reader` is a key of the reader map in the test below, and `expect` holds either the printed
// value or the error kind.
struct TypedCase {
    const char* name;
    const char* reader;
    std::string hex;
    Outcome expect;
};

TEST(RlpReader, TypedReadersTakeOneItemOrRefuse) {
    // Every entry has the same shape: run one typed reader on the cursor, pass its error on
    // unchanged, or print its value. The list entry prints the size of the unread payload instead.
    // std::less<> lets find take the C string key without building a std::string.
    const std::map<std::string, Reader, std::less<>> readers = {
        {"u8", [](ByteView& c) -> Result<std::string, RlpError> { auto r = read_u8(c); if (!r) return r.error(); return Text{}(*r); }},
        {"u64", [](ByteView& c) -> Result<std::string, RlpError> { auto r = read_u64(c); if (!r) return r.error(); return Text{}(*r); }},
        {"u128", [](ByteView& c) -> Result<std::string, RlpError> { auto r = read_u128(c); if (!r) return r.error(); return Text{}(*r); }},
        {"u256", [](ByteView& c) -> Result<std::string, RlpError> { auto r = read_uint_be(c, 32); if (!r) return r.error(); return Text{}(*r); }},
        {"bytes", [](ByteView& c) -> Result<std::string, RlpError> { auto r = read_bytes(c); if (!r) return r.error(); return Text{}(*r); }},
        {"fixed32", [](ByteView& c) -> Result<std::string, RlpError> { auto r = read_fixed<32>(c); if (!r) return r.error(); return Text{}(*r); }},
        {"fixed1", [](ByteView& c) -> Result<std::string, RlpError> { auto r = read_fixed<1>(c); if (!r) return r.error(); return Text{}(*r); }},
        {"to", [](ByteView& c) -> Result<std::string, RlpError> { auto r = read_address_or_empty(c); if (!r) return r.error(); return Text{}(*r); }},
        {"bool", [](ByteView& c) -> Result<std::string, RlpError> { auto r = read_bool(c); if (!r) return r.error(); return Text{}(*r); }},
        {"list", [](ByteView& c) -> Result<std::string, RlpError> { auto r = read_list(c); if (!r) return r.error(); return "list of " + std::to_string(r->rest().size()); }},
    };
    const std::string addr = repeat_hex("11", 20);
    // Some rows fix the order of checks or a boundary. Nine bytes that start with zero give
    // Overflow for u64, so width is tested before leading zeros. The byte 00 is refused as an
    // integer, whose zero is 80, but is a valid one-byte string. For "to", 20 bytes or none are
    // allowed, so 19, 21 and a lone byte are all UnexpectedLength.
    const TypedCase cases[] = {
        {"u64 zero is 0x80", "u64", "80", "0"},
        {"u64 single byte", "u64", "7f", "127"},
        {"u64 0x80", "u64", "8180", "128"},
        {"u64 max", "u64", "88ffffffffffffffff", "18446744073709551615"},
        {"u64 zero byte is a leading zero", "u64", "00", K::LeadingZero},
        {"u64 padded with a zero", "u64", "820001", K::LeadingZero},
        {"u64 of nine bytes overflows", "u64", "89010000000000000000", K::Overflow},
        {"u64 length is checked before leading zero", "u64", "89000000000000000001", K::Overflow},
        {"u64 list", "u64", "c0", K::UnexpectedList},
        {"u64 wrapped single byte", "u64", "8105", K::NonCanonicalSingleByte},
        {"u8 odd parity written as 5", "u8", "05", "5"},
        {"u8 max", "u8", "81ff", "255"},
        {"u8 256 overflows", "u8", "820100", K::Overflow},
        {"u128 max", "u128", "90" + repeat_hex("ff", 16), "340282366920938463463374607431768211455"},
        {"u128 of seventeen bytes overflows", "u128", "9101" + repeat_hex("00", 16), K::Overflow},
        {"u256 max is 32 bytes", "u256", "a0" + repeat_hex("ff", 32), "0x" + repeat_hex("ff", 32)},
        {"u256 minimal span", "u256", "820100", "0x0100"},
        {"u256 zero is empty", "u256", "80", "0x"},
        {"u256 of 33 bytes overflows", "u256", "a101" + repeat_hex("00", 32), K::Overflow},
        {"u256 padded", "u256", "a0" + repeat_hex("00", 31) + "01", K::LeadingZero},
        {"bytes empty", "bytes", "80", "0x"},
        {"bytes single zero byte", "bytes", "00", "0x00"},
        {"bytes list", "bytes", "c180", K::UnexpectedList},
        {"fixed32 exact", "fixed32", "a0" + repeat_hex("ab", 32), "0x" + repeat_hex("ab", 32)},
        {"fixed32 short", "fixed32", "9f" + repeat_hex("ab", 31), K::UnexpectedLength},
        {"fixed32 list", "fixed32", "c0", K::UnexpectedList},
        {"fixed1 single byte", "fixed1", "05", "0x05"},
        {"fixed1 high byte", "fixed1", "8180", "0x80"},
        {"to absent", "to", "80", "none"},
        {"to address", "to", "94" + addr, "0x" + addr},
        {"to of 19 bytes", "to", "93" + repeat_hex("11", 19), K::UnexpectedLength},
        {"to of 21 bytes", "to", "95" + repeat_hex("11", 21), K::UnexpectedLength},
        {"to as a lone byte", "to", "00", K::UnexpectedLength},
        {"to as a list", "to", "c0", K::UnexpectedList},
        {"bool true", "bool", "01", "true"},
        {"bool false", "bool", "80", "false"},
        {"bool two", "bool", "02", K::InvalidBool},
        {"bool zero byte", "bool", "00", K::LeadingZero},
        {"list", "list", "c3010203", "list of 3"},
        {"list given a string", "list", "80", K::UnexpectedString},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes in = from_hex(c.hex + "c0");  // one more item: the cursor must stop before it
        ByteView cursor = in;
        // The lookup result is used unchecked, so a row must name a reader that is in the map
        // above.
        auto r = readers.find(c.reader)->second(cursor);
        if (const auto* text = std::get_if<std::string>(&c.expect)) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, *text);
            // The one byte left is the appended c0, which shows that the reader took its own item
            // and no more.
            EXPECT_EQ(cursor.size(), 1u);
        } else {
            ASSERT_FALSE(r) << *r;
            EXPECT_EQ(r.error().kind, std::get<K>(c.expect));
            EXPECT_EQ(cursor.size(), in.size()) << "a refusal leaves the cursor alone";
        }
    }
}

TEST(RlpReader, ListReaderWalksItemsInOrder) {
    // The payload is 1 + 4 + 3 + 1 = 9 bytes, hence c9: the integer 1, the string "dog", a list of
    // 2 and 3, and an empty string.
    const Bytes in = from_hex("c9" "01" "83646f67" "c20203" "80");
    auto top = decode_exact(in);
    ASSERT_TRUE(top);
    // The inner list counts as a single item, so the answer is four, not five.
    EXPECT_EQ(*count_items(top->payload), 4u);
    auto list = *read_list(*top);
    // rest() gives access to the list's own cursor, so a typed read through it moves the list on
    // to its next item.
    EXPECT_EQ(*read_u64(list.rest()), 1u);
    EXPECT_EQ(as_chars(*read_bytes(list.rest())), "dog");
    // Taking the inner list moves the outer cursor past all of it, so the two can then be read
    // independently.
    auto inner = *read_list(list.rest());
    EXPECT_EQ(*read_u64(inner.rest()), 2u);
    EXPECT_FALSE(inner.finish()) << "one item still unread";
    // finish reports the unread item without consuming it; the next read still returns 3.
    EXPECT_EQ(inner.finish().error().kind, K::TrailingBytes);
    EXPECT_EQ(*read_u64(inner.rest()), 3u);
    EXPECT_TRUE(inner.finish());
    auto last = list.next();
    ASSERT_TRUE(last);
    // The last item is 80: its payload is empty, but its encoding is the one header byte.
    EXPECT_EQ(last->encoding.size(), 1u);
    EXPECT_TRUE(list.empty());
    // Asking past the end is an ordinary error, the same kind as for cut-off input, so loops
    // should test empty() first.
    auto none = list.next();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, K::InputTooShort);

    // The first item is fine, but 83 declares three bytes and one follows. The result is an error
    // and not the count reached so far.
    auto broken = count_items(from_hex("01" "83aa"));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, K::InputTooShort);
}

TEST(RlpError, TextsAreFixed) {
    // The texts are spelled out again here, so that a change of wording in the library shows up as
    // a failure. A new error kind needs a row of its own.
    const std::pair<K, const char*> texts[] = {
        {K::InputTooShort, "input too short"},
        {K::LeadingZero, "leading zero"},
        {K::NonCanonicalSingleByte, "non-canonical single byte"},
        {K::NonCanonicalSize, "non-canonical size"},
        {K::Overflow, "overflow"},
        {K::UnexpectedList, "unexpected list"},
        {K::UnexpectedString, "unexpected string"},
        {K::UnexpectedLength, "unexpected length"},
        {K::TrailingBytes, "trailing bytes"},
        {K::DepthLimit, "list nesting too deep"},
        {K::InvalidBool, "invalid bool"},
    };
    for (const auto& [kind, text] : texts) {
        SCOPED_TRACE(text);
        // message() and text_of must agree, whichever of the two a caller uses.
        EXPECT_EQ(RlpError{kind}.message(), text);
        EXPECT_EQ(text_of(kind), text);
    }
}

}  // namespace
}  // namespace tessaril::rlp
