/*
 * Reads and writes CBOR items one head at a time, building no tree of values. The reader shares a
 * position, a remaining nesting budget and a scratch buffer among its reads, and head_at decodes
 * and checks a head without moving the position. Strings come back as views, into the input or,
 * for chunked ones, into the scratch buffer. Containers are stepped by the caller: entering takes
 * a nesting level, next is called before each entry, and its false answer gives the level back.
 * Failures are returned as CborError values, which carry what message and category need.
 */
#include "tessaril/cbor.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "tessaril/check.hpp"

namespace tessaril::cbor {

namespace {

std::string hex_byte(std::uint8_t b) {
    char buf[5];
    std::snprintf(buf, sizeof buf, "0x%02x", b);
    return buf;
}

const char* major_name(Major m) {
    switch (m) {
    case Major::Unsigned: return "unsigned integer";
    case Major::Negative: return "negative integer";
    case Major::Bytes: return "byte string";
    case Major::Text: return "text string";
    case Major::Array: return "array";
    case Major::Map: return "map";
    case Major::Tag: return "tag";
    case Major::Simple: return "simple value";
    }
    return "item";
}

}  // namespace

// ---- CborError ----

std::string CborError::message() const {
    const std::string at = std::to_string(offset);
    switch (kind) {
    case Kind::UnexpectedEnd: return "unexpected end of input at offset " + at;
    case Kind::WrongType:
        return "invalid type: byte " + hex_byte(byte) + " at offset " + at + ", expected " + detail;
    case Kind::Malformed: return "malformed item at offset " + at + ": " + detail;
    case Kind::Unsupported: return "unsupported item " + hex_byte(byte) + " at offset " + at;
    case Kind::DepthExceeded: return "nesting budget used up at offset " + at;
    case Kind::InvalidUtf8: return "invalid UTF-8 in text string at offset " + at;
    case Kind::OutOfRange: return "integer out of range at offset " + at + ", expected " + detail;
    case Kind::TrailingBytes: return "trailing bytes at offset " + at;
    case Kind::MissingField: return "missing field `" + detail + "`";
    case Kind::DuplicateField: return "duplicate field `" + detail + "`";
    case Kind::UnknownVariant: return "unknown variant `" + detail + "`, expected " + expected;
    case Kind::InvalidLength: return "invalid length " + std::to_string(count) + ", expected " + expected;
    case Kind::Custom: return detail;
    }
    return "cbor error";
}

// The default branch takes WrongType, Malformed, DepthExceeded, InvalidUtf8, OutOfRange and
// TrailingBytes, so a kind added later counts as InvalidData unless it gets a case here.
CborError::Category CborError::category() const noexcept {
    switch (kind) {
    case Kind::UnexpectedEnd: return Category::UnexpectedEof;
    case Kind::Unsupported: return Category::Unsupported;
    case Kind::MissingField:
    case Kind::DuplicateField:
    case Kind::UnknownVariant:
    case Kind::InvalidLength:
    case Kind::Custom: return Category::Other;
    default: return Category::InvalidData;
    }
}

CborError CborError::missing_field(std::string_view field) {
    return {.kind = Kind::MissingField, .detail = std::string(field)};
}

CborError CborError::duplicate_field(std::string_view field) {
    return {.kind = Kind::DuplicateField, .detail = std::string(field)};
}

// Words the list by its length: one name stands alone, two are joined by "or", three or more
// follow "one of" and are split by commas. The names are copied into the error, so the span need
// not outlive the call.
CborError CborError::unknown_variant(std::string_view found, std::span<const std::string_view> variants) {
    std::string list;
    const auto quoted = [&list](std::string_view name) {
        list += '`';
        list.append(name);
        list += '`';
    };
    if (variants.empty()) {
        list = "there are no variants";
    } else if (variants.size() == 2) {
        quoted(variants[0]);
        list += " or ";
        quoted(variants[1]);
    } else {
        if (variants.size() > 2) list = "one of ";
        for (std::size_t i = 0; i < variants.size(); ++i) {
            if (i != 0) list += ", ";
            quoted(variants[i]);
        }
    }
    return {.kind = Kind::UnknownVariant, .detail = std::string(found), .expected = std::move(list)};
}

CborError CborError::invalid_length(std::uint64_t length, std::string_view expected) {
    return {.kind = Kind::InvalidLength, .count = length, .expected = std::string(expected)};
}

CborError CborError::custom(std::string_view text) {
    return {.kind = Kind::Custom, .detail = std::string(text)};
}

// ---- Writer ----

Writer& Writer::simple(std::uint8_t value) {
    // Values 24 to 31 have no valid encoding: the short form ends at 23, and head_at refuses the
    // two-byte form below 32.
    TESSARIL_CHECK(value < 24 || value >= 32);
    if (value < 24) return raw(static_cast<std::uint8_t>(0xe0 | value));
    m_out->push_back(0xf8);
    m_out->push_back(value);
    return *this;
}

Writer& Writer::begin_indefinite(Major major) {
    // Only strings and containers can be left open. Low bits of 31 mark the missing length, so an
    // array, major type 4, starts with 0x9f.
    TESSARIL_CHECK(major == Major::Bytes || major == Major::Text || major == Major::Array ||
                   major == Major::Map);
    return raw(static_cast<std::uint8_t>((static_cast<unsigned>(major) << 5) | 31));
}

// ---- UTF-8 ----

bool is_utf8(ByteView text) noexcept {
    // Walks one character per round. The lead byte fixes the length and the range of the second
    // byte, and together these rule out overlong forms, surrogates and values above U+10FFFF, so
    // no code point is computed. Empty text passes.
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const std::uint8_t b = text[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t lo = 0x80, hi = 0xbf;  // allowed range of the second byte
        // 0xc0 and 0xc1 are left out because they could only spell ASCII in two bytes; like stray
        // continuation bytes, they fall to the final else.
        if (b >= 0xc2 && b <= 0xdf) {
            len = 2;
        } else if (b >= 0xe0 && b <= 0xef) {
            len = 3;
            if (b == 0xe0) lo = 0xa0;          // overlong
            if (b == 0xed) hi = 0x9f;          // surrogates
        } else if (b >= 0xf0 && b <= 0xf4) {
            len = 4;
            if (b == 0xf0) lo = 0x90;          // overlong
            if (b == 0xf4) hi = 0x8f;          // above U+10FFFF
        } else {
            return false;
        }
        // Must precede the indexing below: a character cut off by the end of the text is refused
        // before bytes past it are read.
        if (n - i < len) return false;
        if (text[i + 1] < lo || text[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if ((text[i + k] & 0xc0) != 0x80) return false;
        i += len;
    }
    return true;
}

// ---- Reader ----

Reader::Reader(ByteView input, std::uint32_t depth_budget) noexcept
    : m_input(input), m_depth_left(std::min(depth_budget, MAX_DEPTH_BUDGET)) {}

CborError Reader::error_at(CborError::Kind kind, std::size_t offset, std::string detail) const {
    CborError e{.kind = kind, .offset = offset, .detail = std::move(detail)};
    if (offset < m_input.size()) e.byte = m_input[offset];
    return e;
}

std::optional<std::uint8_t> Reader::peek_byte() const noexcept {
    if (at_end()) return std::nullopt;
    return m_input[m_pos];
}

// Works at any offset and leaves the reader where it is, which lets read_string look ahead over
// chunks. Only the head is checked: whether the payload or the items fit is left to the caller.
Result<Head, CborError> Reader::head_at(std::size_t pos) const {
    using K = CborError::Kind;
    if (pos >= m_input.size()) return error_at(K::UnexpectedEnd, pos);
    Head h;
    h.offset = pos;
    h.initial = m_input[pos];
    h.major = static_cast<Major>(h.initial >> 5);
    h.info = static_cast<std::uint8_t>(h.initial & 0x1f);
    if (h.info >= 28 && h.info <= 30) return error_at(K::Malformed, pos, "reserved additional information");
    // Strings and containers may have 31 here, and so may major type 7, where it is the break
    // byte. The argument is not set, so callers must test for these heads before using it.
    if (h.info == 31) {
        if (h.major == Major::Unsigned || h.major == Major::Negative || h.major == Major::Tag)
            return error_at(K::Malformed, pos, "indefinite length on an item that has none");
        return h;
    }
    if (h.info < 24) {
        h.argument = h.info;
        return h;
    }
    const std::size_t width = h.argument_bytes();
    // The subtraction cannot wrap because pos is inside the input. A short argument is reported at
    // the end of the input, not at the head: 0x19 0xff needs two bytes, finds one and gives offset
    // 2.
    if (m_input.size() - pos - 1 < width) return error_at(K::UnexpectedEnd, m_input.size());
    std::uint64_t v = 0;
    // Arguments are big-endian: for 0x19 0x01 0x00 the value goes 1, then 256.
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | m_input[pos + 1 + i];
    h.argument = v;
    // A simple value in the one-byte extension below 32 has a short form and
    // is not well-formed in the long one.
    if (h.major == Major::Simple && h.info == 24 && v < 32)
        return error_at(K::Malformed, pos, "simple value below 32 in two bytes");
    return h;
}

Result<Head, CborError> Reader::peek_head() const { return head_at(m_pos); }

Result<Head, CborError> Reader::read_head() {
    Head h = TESSARIL_TRY(head_at(m_pos));
    m_pos += h.size();
    return h;
}

Result<void, CborError> Reader::expect_byte(std::uint8_t byte, std::string_view expected) {
    if (at_end()) return error_at(CborError::Kind::UnexpectedEnd, m_pos);
    if (m_input[m_pos] != byte) return error_at(CborError::Kind::WrongType, m_pos, std::string(expected));
    ++m_pos;
    return {};
}

Result<void, CborError> Reader::expect_end() const {
    if (!at_end()) return error_at(CborError::Kind::TrailingBytes, m_pos);
    return {};
}

// The limit is on the width of the encoding, not on the value: 5 written with eight argument bytes
// is refused under a limit of four. Longer heads than needed are otherwise accepted, and a refusal
// leaves the position unchanged.
Result<std::uint64_t, CborError> Reader::read_uint(std::uint8_t max_argument_bytes) {
    const Head h = TESSARIL_TRY(head_at(m_pos));
    if (h.major != Major::Unsigned || h.argument_bytes() > max_argument_bytes) {
        std::string want = "unsigned integer";
        if (max_argument_bytes < 8)
            want += " with at most " + std::to_string(max_argument_bytes) + " argument bytes";
        return error_at(CborError::Kind::WrongType, m_pos, std::move(want));
    }
    m_pos += h.size();
    return h.argument;
}

Result<std::int64_t, CborError> Reader::read_int() {
    const Head h = TESSARIL_TRY(head_at(m_pos));
    constexpr auto MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (h.major != Major::Unsigned && h.major != Major::Negative)
        return error_at(CborError::Kind::WrongType, m_pos, "integer");
    // Checked before the cast for both signs. A negative item stores n for -1 - n, so the largest
    // allowed argument, 2^63 - 1, gives exactly INT64_MIN and the subtraction below cannot
    // overflow.
    if (h.argument > MAX) return error_at(CborError::Kind::OutOfRange, m_pos, "a 64-bit signed integer");
    m_pos += h.size();
    const auto v = static_cast<std::int64_t>(h.argument);
    return h.major == Major::Unsigned ? v : -1 - v;
}

Result<bool, CborError> Reader::read_bool() {
    if (at_end()) return error_at(CborError::Kind::UnexpectedEnd, m_pos);
    const std::uint8_t b = m_input[m_pos];
    if (b != BYTE_FALSE && b != BYTE_TRUE) return error_at(CborError::Kind::WrongType, m_pos, "bool");
    ++m_pos;
    return b == BYTE_TRUE;
}

bool Reader::take_absent() noexcept {
    if (at_end()) return false;
    const std::uint8_t b = m_input[m_pos];
    if (b != BYTE_NULL && b != BYTE_UNDEFINED) return false;
    ++m_pos;
    return true;
}

// Consumes the tag alone and takes no nesting level, so a caller that recurses into the tagged
// item has to count it with descend and ascend.
Result<std::uint64_t, CborError> Reader::read_tag() {
    const Head h = TESSARIL_TRY(head_at(m_pos));
    if (h.major != Major::Tag) return error_at(CborError::Kind::WrongType, m_pos, "tag");
    m_pos += h.size();
    return h.argument;
}

// A definite string is returned without a copy. An indefinite one points into m_scratch, which the
// next indefinite string overwrites, so the caller must use or copy it before then.
Result<ByteView, CborError> Reader::read_string(Major major) {
    using K = CborError::Kind;
    const Head h = TESSARIL_TRY(head_at(m_pos));
    if (h.major != major) return error_at(K::WrongType, m_pos, major_name(major));
    m_pos += h.size();
    if (!h.indefinite()) {
        if (h.argument > remaining()) return error_at(K::UnexpectedEnd, m_input.size());
        const ByteView v = m_input.subspan(m_pos, static_cast<std::size_t>(h.argument));
        m_pos += v.size();
        return v;
    }
    // Chunks are definite strings of the same major type up to the break. A
    // first pass over their heads checks them against the input and sums
    // their sizes, so the buffer is reserved once at the joined size, which
    // the input itself bounds; a second pass copies.
    std::size_t total = 0;
    std::size_t p = m_pos;
    for (;;) {
        if (p >= m_input.size()) return error_at(K::UnexpectedEnd, p);
        // Tested before the budget, so an indefinite string without chunks can be read with no
        // levels left.
        if (m_input[p] == BYTE_BREAK) break;
        // The level is only tested, not taken: chunks cannot nest, so one free level serves
        // however many there are.
        if (m_depth_left == 0) return error_at(K::DepthExceeded, p);
        const Head c = TESSARIL_TRY(head_at(p));
        if (c.major != major || c.indefinite())
            return error_at(K::Malformed, p, "chunk of an indefinite string is not a definite string of its type");
        p += c.size();
        if (c.argument > m_input.size() - p) return error_at(K::UnexpectedEnd, m_input.size());
        p += static_cast<std::size_t>(c.argument);
        total += static_cast<std::size_t>(c.argument);
    }
    m_scratch.clear();
    m_scratch.reserve(total);
    while (m_pos < p) {
        const Head c = TESSARIL_TRY(head_at(m_pos));
        m_pos += c.size();
        const ByteView chunk = m_input.subspan(m_pos, static_cast<std::size_t>(c.argument));
        m_scratch.insert(m_scratch.end(), chunk.begin(), chunk.end());
        m_pos += chunk.size();
    }
    ++m_pos;  // the break
    return ByteView(m_scratch);
}

Result<ByteView, CborError> Reader::read_bytes() { return read_string(Major::Bytes); }

Result<std::string_view, CborError> Reader::read_text() {
    const std::size_t start = m_pos;
    const ByteView v = TESSARIL_TRY(read_string(Major::Text));
    if (!is_utf8(v)) return error_at(CborError::Kind::InvalidUtf8, start);
    return as_chars(v);
}

Result<Container, CborError> Reader::enter(Major major) {
    using K = CborError::Kind;
    const Head h = TESSARIL_TRY(head_at(m_pos));
    if (h.major != major) return error_at(K::WrongType, m_pos, major_name(major));
    Container c;
    c.m_indefinite = h.indefinite();
    if (!c.m_indefinite) {
        // Every item takes at least one byte, so a count the input cannot hold
        // is refused here, before anyone reserves memory for it.
        const std::uint64_t per_item = major == Major::Map ? 2 : 1;
        // Dividing the space avoids the overflow that doubling a map's count could cause. For 0xa2
        // 0x01 0x02 0x03 three bytes follow the head, room for one pair, so the declared two are
        // refused.
        if (h.argument > (remaining() - h.size()) / per_item) return error_at(K::UnexpectedEnd, m_input.size());
        c.m_declared = c.m_left = h.argument;
    }
    // Taken before the position moves, so a refusal for depth names the container's head and
    // leaves the reader on it.
    TESSARIL_TRY(descend());
    m_pos += h.size();
    return c;
}

Result<Container, CborError> Reader::enter_array() { return enter(Major::Array); }
Result<Container, CborError> Reader::enter_map() { return enter(Major::Map); }

// After true the caller reads one item for an array or two for a map before calling again. Every
// false answer returns a level, so the calls must go on until the first false and stop there; one
// more would raise the budget above what was taken.
Result<bool, CborError> Reader::next(Container& c) {
    if (!c.m_indefinite) {
        if (c.m_left == 0) {
            ascend();
            return false;
        }
        --c.m_left;
        return true;
    }
    if (at_end()) return error_at(CborError::Kind::UnexpectedEnd, m_pos);
    if (m_input[m_pos] == BYTE_BREAK) {
        ++m_pos;
        ascend();
        return false;
    }
    return true;
}

Result<void, CborError> Reader::descend() {
    if (m_depth_left == 0) return error_at(CborError::Kind::DepthExceeded, m_pos);
    --m_depth_left;
    return {};
}

void Reader::ascend() noexcept { ++m_depth_left; }

// Steps over one whole item by recursion, whose depth the budget bounds. Scalars take a level as
// well, so three nested arrays around a 0 need a budget of four.
Result<void, CborError> Reader::skip() {
    using K = CborError::Kind;
    const Head h = TESSARIL_TRY(head_at(m_pos));
    if (h.major == Major::Array || h.major == Major::Map) {
        // The container's own level is the one this item holds.
        Container c = TESSARIL_TRY(enter(h.major));
        const int per_entry = h.major == Major::Map ? 2 : 1;
        while (TESSARIL_TRY(next(c)))
            for (int i = 0; i < per_entry; ++i) TESSARIL_TRY(skip());
        return {};
    }
    TESSARIL_TRY(descend());
    switch (h.major) {
    case Major::Unsigned:
    case Major::Negative: m_pos += h.size(); break;
    // Both types are read as raw bytes, so skipped text is not checked for UTF-8. Skipping an
    // indefinite string also overwrites an earlier joined view in m_scratch.
    case Major::Bytes:
    case Major::Text: (void)TESSARIL_TRY(read_string(h.major)); break;
    // The tag keeps its level while its item is skipped, so a long run of tags is stopped by the
    // budget just as nested arrays are.
    case Major::Tag:
        m_pos += h.size();
        TESSARIL_TRY(skip());
        break;
    case Major::Simple:
        // Must come first: 0xff has info 31 and would otherwise be reported as unsupported.
        if (h.is_break()) return error_at(K::Malformed, m_pos, "break byte outside an indefinite item");
        // false, true, null, undefined, and half, single and double floats
        if ((h.info >= 20 && h.info <= 23) || (h.info >= 25 && h.info <= 27)) {
            m_pos += h.size();
            break;
        }
        return error_at(K::Unsupported, m_pos);
    default: break;
    }
    ascend();
    return {};
}

}  // namespace tessaril::cbor
