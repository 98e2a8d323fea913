/*
 * Reads and writes the raw protobuf elements (varints, keys, length-prefixed bytes) that the
 * header's templates build messages from, and composes the error texts. Reading moves one Input
 * position forward: read_key takes a key, then either a FieldCursor reads the value or skip_field
 * passes over it, and the position must then stand on the next key. Decoding failures come back as
 * DecodeError values, while a bad slice range or a write past the reserved size is caught by
 * TESSARIL_CHECK.
 */
#include "tessaril/proto/wire.hpp"

#include <algorithm>
#include <cstring>

namespace tessaril::proto {
namespace {

using Kind = DecodeError::Kind;

DecodeError error(Kind kind, std::string_view message, std::string_view field = {}, std::uint64_t detail = 0,
                  std::uint64_t expected = 0) {
    return DecodeError{kind, message, field, detail, expected};
}

}  // namespace

// ---- errors ----

std::string DecodeError::message() const {
    // The text has the form "message.field: reason". A Vote whose height arrives as a
    // length-delimited field gives "tessaril.test.Vote.height: wire type 2 where 0 was expected".
    // Without a field name the dot is left out, and without any name the colon is too.
    std::string out(message_name);
    if (!field_name.empty()) {
        out += '.';
        out += field_name;
    }
    if (!out.empty()) out += ": ";
    switch (kind) {
        case Kind::Truncated: out += "buffer ends inside a field"; break;
        case Kind::InvalidVarint: out += "invalid varint"; break;
        case Kind::ZeroFieldNumber: out += "invalid field number 0"; break;
        case Kind::InvalidWireType: out += "invalid wire type " + std::to_string(detail); break;
        case Kind::WrongWireType:
            out += "wire type " + std::to_string(detail) + " where " + std::to_string(expected) + " was expected";
            break;
        case Kind::LengthOverrun: out += "length " + std::to_string(detail) + " runs past the end of the input"; break;
        case Kind::RecursionLimit: out += "messages nested deeper than " + std::to_string(MAX_DEPTH); break;
        case Kind::UnmatchedGroup: out += "group end does not match its start"; break;
    }
    return out;
}

std::string Error::message() const {
    switch (kind) {
        case Kind::Decode: return "Failed to decode Protobuf message";
        case Kind::Encode: return "Failed to encode Protobuf message";
        case Kind::MissingField: return "Unable to decode Protobuf message `" + type_url + "`: missing field `" + field + "`";
        case Kind::InvalidData:
            return "Unable to decode Protobuf message `" + type_url + "`: invalid data in field `" + field + "`";
        case Kind::UnknownMessageType: return "Unknown message type: `" + type_url + "`";
        case Kind::Other: return text;
    }
    // Reached only when kind holds a value that no case above names.
    return text;
}

// A Decode error without a stored cause has no source text either, so an empty result does not
// mean that there was no error.
std::string Error::source_message() const {
    if (kind == Kind::Decode && decode) return decode->message();
    if (kind == Kind::Encode) return text;
    return {};
}

// ---- shared bytes ----

SharedBytes SharedBytes::slice(std::size_t offset, std::size_t length) const {
    // The offset is tested first so that m_size - offset cannot wrap; adding offset and length
    // instead could overflow. With size 10 and offset 4, a length of 6 passes and 7 fails.
    TESSARIL_CHECK(offset <= m_size && length <= m_size - offset);
    SharedBytes s = *this;
    // Offsets are kept relative to the whole buffer, not to the parent slice: taking offset 4 of a
    // slice that starts at 10 gives 14.
    s.m_offset = m_offset + offset;
    s.m_size = length;
    return s;
}

// Lengths count as well as contents, because both ends are passed to std::equal. A
// default-constructed value equals an empty one that owns a buffer, since both views are empty.
bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept {
    const ByteView x = a.view(), y = b.view();
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
}

// ---- writing ----

void Writer::raw_varint(std::uint64_t v) {
    // Ten bytes are enough: nine carry 63 bits, seven each, and the tenth carries the last one.
    std::uint8_t buf[10];
    std::size_t n = 0;
    while (v >= 0x80) {
        // The cast keeps the low eight bits, so this stores seven bits of the value plus the
        // continuation bit. For 300 it stores 0xAC, the shift leaves 2, and the bytes are AC 02.
        buf[n++] = static_cast<std::uint8_t>(v | 0x80);
        v >>= 7;
    }
    buf[n++] = static_cast<std::uint8_t>(v);
    raw(ByteView(buf, n));
}

void Writer::raw(ByteView v) {
    // Every put_ method ends up here, so the size is checked before each append and cannot pass
    // m_end; that keeps the unsigned subtraction from wrapping.
    TESSARIL_CHECK(m_end - m_out.size() >= v.size());
    m_out.insert(m_out.end(), v.begin(), v.end());
}

// ---- reading ----

namespace detail {

// At most ten bytes; the tenth may only hold bit 63. Longer-than-needed
// encodings are legal protobuf and are accepted.
Result<std::uint64_t, DecodeError> read_varint(Input& in, std::string_view message) {
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
        if (in.pos == in.end) return error(Kind::Truncated, message);
        const std::uint8_t b = *in.pos++;
        // Nine bytes have filled bits 0 to 62, so only 0 or 1 fits now. A continuation bit also
        // makes the byte greater than 1, which refuses an eleventh byte.
        if (i == 9 && b > 1) return error(Kind::InvalidVarint, message);
        // The lowest group comes first: AC 02 gives 44, then 2 << 7 = 256, together 300.
        v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
        if ((b & 0x80) == 0) return v;
    }
    return error(Kind::InvalidVarint, message);  // unreachable: the tenth byte ends the loop
}

Result<Key, DecodeError> read_key(Input& in, std::string_view message) {
    const std::uint64_t key = TESSARIL_TRY(read_varint(in, message));
    const std::uint64_t type = key & 7;
    // The low three bits are the wire type and the rest is the field number: key 0x2A is field 5
    // with type 2. This check makes the cast to WireType below yield a named enumerator.
    if (type > 5) return error(Kind::InvalidWireType, message, {}, type);
    // Field numbers are 29 bits: a larger key is not a valid tag.
    if (key > 0xffffffffULL) return error(Kind::InvalidVarint, message);
    const auto number = static_cast<std::uint32_t>(key >> 3);
    if (number == 0) return error(Kind::ZeroFieldNumber, message);
    return Key{number, static_cast<WireType>(type)};
}

Result<ByteView, DecodeError> read_length_delimited(Input& in, std::string_view message, std::string_view field) {
    const std::uint64_t len = TESSARIL_TRY(read_varint(in, message));
    // The comparison is made in 64 bits, before the length is narrowed or added to the pointer, so
    // a huge length cannot wrap past it. A length equal to the remaining bytes is accepted.
    if (len > static_cast<std::uint64_t>(in.end - in.pos)) return error(Kind::LengthOverrun, message, field, len);
    const ByteView body(in.pos, static_cast<std::size_t>(len));
    in.pos += len;
    return body;
}

// Compares against the bytes left before moving, so the position never passes the end and stays
// put on failure.
static Result<void, DecodeError> skip_fixed(Input& in, std::size_t n, std::string_view message) {
    if (static_cast<std::size_t>(in.end - in.pos) < n) return error(Kind::Truncated, message);
    in.pos += n;
    return {};
}

Result<void, DecodeError> skip_field(Input& in, Key key, int depth, std::string_view message) {
    switch (key.type) {
        case WireType::Varint: TESSARIL_TRY(read_varint(in, message)); return {};
        case WireType::Fixed64: return skip_fixed(in, 8, message);
        case WireType::Fixed32: return skip_fixed(in, 4, message);
        case WireType::LengthDelimited: TESSARIL_TRY(read_length_delimited(in, message, {})); return {};
        // Groups use up the same nesting budget as sub-messages, because the depth handed in is
        // that of the enclosing message. This bounds the recursion below.
        case WireType::StartGroup: {
            // A group is its fields up to the end key of the same number.
            if (depth + 1 > MAX_DEPTH) return error(Kind::RecursionLimit, message);
            for (;;) {
                if (in.pos == in.end) return error(Kind::Truncated, message);
                const Key inner = TESSARIL_TRY(read_key(in, message));
                if (inner.type == WireType::EndGroup) {
                    if (inner.number != key.number) return error(Kind::UnmatchedGroup, message);
                    return {};
                }
                // A nested group consumes its own end key inside this call, so an end key seen by
                // this loop must belong to the group being skipped.
                TESSARIL_TRY(skip_field(in, inner, depth + 1, message));
            }
        }
        case WireType::EndGroup: return error(Kind::UnmatchedGroup, message);
    }
    return error(Kind::InvalidWireType, message, {}, static_cast<std::uint64_t>(key.type));
}

}  // namespace detail

DecodeError FieldCursor::wrong_type(std::string_view field, WireType expected) const {
    return error(Kind::WrongWireType, m_message, field, static_cast<std::uint64_t>(m_key.type),
                 static_cast<std::uint64_t>(expected));
}

Result<std::uint64_t, DecodeError> FieldCursor::read_uint64(std::string_view field) {
    if (m_key.type != WireType::Varint) return wrong_type(field, WireType::Varint);
    auto v = detail::read_varint(m_in, m_message);
    if (!v) {
        // read_varint does not know which field it reads, so the name is added to a copy of its
        // error here.
        DecodeError e = v.error();
        e.field_name = field;
        return e;
    }
    return *v;
}

Result<std::uint32_t, DecodeError> FieldCursor::read_uint32(std::string_view field) {
    return static_cast<std::uint32_t>(TESSARIL_TRY(read_uint64(field)));
}

Result<std::int32_t, DecodeError> FieldCursor::read_int32(std::string_view field) {
    // Taking the low 32 bits before the sign restores negatives: -1 arrives as 64 one bits, is cut
    // to 0xFFFFFFFF and becomes -1 again.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(TESSARIL_TRY(read_uint64(field))));
}

Result<bool, DecodeError> FieldCursor::read_bool(std::string_view field) {
    // The whole 64-bit value is compared, so 256 is true although its low byte is zero.
    return TESSARIL_TRY(read_uint64(field)) != 0;
}

Result<ByteView, DecodeError> FieldCursor::read_bytes_view(std::string_view field) {
    if (m_key.type != WireType::LengthDelimited) return wrong_type(field, WireType::LengthDelimited);
    return detail::read_length_delimited(m_in, m_message, field);
}

Result<SharedBytes, DecodeError> FieldCursor::read_bytes(std::string_view field) {
    const ByteView v = TESSARIL_TRY(read_bytes_view(field));
    // The owner stays the outermost SharedBytes while sub-messages are read, so the offset is
    // measured from the start of its view at any depth. The slice keeps the entire received buffer
    // alive, even for a field of a few bytes.
    if (m_in.owner != nullptr) {
        const ByteView whole = m_in.owner->view();
        return m_in.owner->slice(static_cast<std::size_t>(v.data() - whole.data()), v.size());
    }
    return SharedBytes::copy_of(v);
}

}  // namespace tessaril::proto
