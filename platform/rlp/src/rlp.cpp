/*
 * Appends RLP encodings to a caller's buffer and reads item trees back with strict checks. A list
 * is written either with its header first, when the payload length is known, or payload first,
 * with end_list inserting the header at a remembered offset. On the way in, read_tree walks nested
 * lists with a fixed array instead of recursion, and decode_exact adds the rule that nothing may
 * follow the item. Decoded items point into the input, so the input must outlive them; failures
 * come back as error values.
 */
#include "tessaril/rlp.hpp"

#include <cstring>

namespace tessaril::rlp {

std::string_view text_of(RlpError::Kind kind) noexcept {
    using K = RlpError::Kind;
    switch (kind) {
    case K::InputTooShort: return "input too short";
    case K::LeadingZero: return "leading zero";
    case K::NonCanonicalSingleByte: return "non-canonical single byte";
    case K::NonCanonicalSize: return "non-canonical size";
    case K::Overflow: return "overflow";
    case K::UnexpectedList: return "unexpected list";
    case K::UnexpectedString: return "unexpected string";
    case K::UnexpectedLength: return "unexpected length";
    case K::TrailingBytes: return "trailing bytes";
    case K::DepthLimit: return "list nesting too deep";
    case K::InvalidBool: return "invalid bool";
    }
    // Reached only for a value outside the enumerators above. Without a default case, a compiler
    // can warn when a new kind has no text.
    return "invalid rlp";
}

std::string RlpError::message() const { return std::string(text_of(kind)); }

namespace {

// Writes `n` as its big-endian bytes without leading zeros into `to`; returns
// how many. `n` must be non-zero.
std::size_t put_be(std::uint8_t* to, std::uint64_t n) noexcept {
    const std::size_t width = detail::be_width(n);
    for (std::size_t i = 0; i < width; ++i) to[i] = static_cast<std::uint8_t>(n >> (8 * (width - 1 - i)));
    return width;
}

// A string or list header for a payload of `n` bytes: `short_base` is 0x80
// or 0xc0; the long form's tag is short_base + 55 + the width of n.
std::size_t put_header(std::uint8_t* to, std::uint8_t short_base, std::size_t n) noexcept {
    // Up to 55 bytes the length sits in the tag itself: a 3-byte string gets 0x83, an empty list
    // 0xc0.
    if (n < 56) {
        to[0] = static_cast<std::uint8_t>(short_base + n);
        return 1;
    }
    // The length goes in first because the tag needs its width: 1024 string bytes give 04 00,
    // width 2, tag 0xb9. `to` needs room for nine bytes.
    const std::size_t width = put_be(to + 1, n);
    to[0] = static_cast<std::uint8_t>(short_base + 55 + width);
    return 1 + width;
}

void append_raw(Bytes& out, const std::uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); }

}  // namespace

void append_uint(Bytes& out, std::uint64_t v) {
    if (v < 0x80) {
        // Zero is written as the empty string, 0x80; 1 to 127 are their own encoding.
        out.push_back(v == 0 ? 0x80 : static_cast<std::uint8_t>(v));
        return;
    }
    std::uint8_t buf[9];
    const std::size_t width = put_be(buf + 1, v);
    buf[0] = static_cast<std::uint8_t>(0x80 + width);
    append_raw(out, buf, 1 + width);
}

void append_uint(Bytes& out, unsigned __int128 v) {
    const auto high = static_cast<std::uint64_t>(v >> 64);
    const auto low = static_cast<std::uint64_t>(v);
    // put_be needs a non-zero value, and a value that fits 64 bits must not carry zero bytes for
    // its empty high half.
    if (high == 0) {
        append_uint(out, low);
        return;
    }
    std::uint8_t buf[17];
    const std::size_t width = put_be(buf + 1, high);
    // The low half keeps all eight bytes, zeros included, because the high half already holds the
    // leading digit: 2^64 becomes 89 01 and eight zero bytes.
    for (std::size_t i = 0; i < 8; ++i) buf[1 + width + i] = static_cast<std::uint8_t>(low >> (8 * (7 - i)));
    buf[0] = static_cast<std::uint8_t>(0x80 + width + 8);
    append_raw(out, buf, 1 + width + 8);
}

void append_uint_be(Bytes& out, ByteView big_endian) {
    std::size_t i = 0;
    while (i < big_endian.size() && big_endian[i] == 0) ++i;
    // Empty or all-zero input leaves an empty span here, which is written as 0x80, the same as
    // integer zero.
    append_bytes(out, big_endian.subspan(i));
}

void append_bool(Bytes& out, bool v) { out.push_back(v ? 0x01 : 0x80); }

void append_bytes(Bytes& out, ByteView bytes) {
    if (bytes.size() == 1 && bytes[0] < 0x80) {
        out.push_back(bytes[0]);
        return;
    }
    std::uint8_t head[9];
    const std::size_t head_length = put_header(head, 0x80, bytes.size());
    // An offset survives the resize, while a pointer might not. For the same reason `bytes` must
    // not view `out`.
    const std::size_t at = out.size();
    out.resize(at + head_length + bytes.size());
    std::memcpy(out.data() + at, head, head_length);
    if (!bytes.empty()) std::memcpy(out.data() + at + head_length, bytes.data(), bytes.size());
}

// Keeps leading zeros, unlike append_uint: 5 becomes 88, seven zero bytes, then 05. It reads back
// as a fixed eight-byte string, not as an integer.
void append_u64_fixed(Bytes& out, std::uint64_t v) {
    std::uint8_t buf[9];
    buf[0] = 0x88;
    for (std::size_t i = 0; i < 8; ++i) buf[1 + i] = static_cast<std::uint8_t>(v >> (8 * (7 - i)));
    append_raw(out, buf, 9);
}

void write_list_header(Bytes& out, std::size_t payload_length) {
    std::uint8_t head[9];
    append_raw(out, head, put_header(head, 0xc0, payload_length));
}

// Turns what was appended since `mark` into a list by shifting it up and inserting the header.
// Close inner lists before outer ones, since an outer header moves everything behind its mark.
void end_list(Bytes& out, std::size_t mark) {
    TESSARIL_CHECK(mark <= out.size());
    const std::size_t payload_length = out.size() - mark;
    std::uint8_t head[9];
    const std::size_t head_length = put_header(head, 0xc0, payload_length);
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(mark), head, head + head_length);
}

Result<Item, RlpError> read_tree(ByteView& input) noexcept {
    // Work on a copy, so that an error return leaves the caller's cursor where it was.
    ByteView rest = input;
    auto top = read_item(rest);
    if (!top) return top.error();
    if (top->is_list) {
        // Each open list is remembered by where its payload ends; an item is
        // parsed against the innermost open list only, so a child can never
        // run past its parent. A list closes when the position reaches its end.
        std::array<const std::uint8_t*, MAX_DEPTH> ends;
        std::size_t depth = 1;
        const std::uint8_t* at = top->payload.data();
        ends[0] = at + top->payload.size();
        detail::Span s;
        RlpError::Kind why;
        for (;;) {
            // One position can end several lists: in c2c1c0 the last byte closes all three, so
            // this keeps popping until a list still has bytes left.
            while (at == ends[depth - 1]) {
                if (--depth == 0) break;
            }
            if (depth == 0) break;
            if (!detail::parse_raw(ByteView(at, static_cast<std::size_t>(ends[depth - 1] - at)), s, why))
                return detail::error(why);
            // For a list only the header is skipped, so the next round parses its first child; a
            // string is skipped whole.
            at += s.header_length;
            if (s.is_list) {
                // Tested before the push, so `ends` is not written past its last slot.
                if (depth == MAX_DEPTH) return detail::error(RlpError::Kind::DepthLimit);
                ends[depth++] = at + s.payload_length;
            } else {
                at += s.payload_length;
            }
        }
    }
    input = rest;
    return top;
}

Result<Item, RlpError> decode_exact(ByteView input) noexcept {
    auto item = read_tree(input);
    if (!item) return item;
    if (!input.empty()) return detail::error(RlpError::Kind::TrailingBytes);
    return item;
}

// Counts the items directly in `payload`. A nested list counts as one and its contents are not
// checked.
Result<std::size_t, RlpError> count_items(ByteView payload) noexcept {
    std::size_t n = 0;
    detail::Span s;
    RlpError::Kind why;
    while (!payload.empty()) {
        if (!detail::parse_raw(payload, s, why)) return detail::error(why);
        payload = payload.subspan(s.header_length + s.payload_length);
        ++n;
    }
    return n;
}

}  // namespace tessaril::rlp
