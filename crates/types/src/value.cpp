/*
 * Converts fixed-size byte arrays, byte strings of any length and 256-bit integers to and from
 * JSON. Readers that accept more than one form peek at the next byte to choose a path, and end in
 * a type error if none fits. They fill the caller's object as they go, so a read that fails inside
 * an array may leave its bytes partly overwritten. The hex writers ask for the exact space of the
 * finished text and fill it in place.
 */
#include "tessaril/types/value.hpp"

#include "tessaril/hex.hpp"

namespace tessaril_types {
namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// "0x" and two digits per byte, quoted, written in place.
void write_hex(json::Writer& w, tessaril::ByteView bytes) {
    // The size must equal the characters stored below: 4 for the two quotes and "0x", and 2 per
    // byte. So 32 bytes take 68, and an empty input still gives "0x".
    char* p = w.raw_space(bytes.size() * 2 + 4);
    *p++ = '"';
    *p++ = '0';
    *p++ = 'x';
    for (std::uint8_t b : bytes) {
        *p++ = HEX_DIGITS[b >> 4];
        *p++ = HEX_DIGITS[b & 0x0f];
    }
    *p = '"';
}

template <std::size_t N>
json::Status read_fixed(json::Reader& r, std::array<std::uint8_t, N>& out, std::string_view expected) {
    const int c = r.peek_byte();
    if (c == '"') {
        auto text = r.read_string(expected);
        if (!text) return std::move(text).error();
        auto decoded = tessaril::hex::decode_into(tessaril::hex::strip_prefix(*text), out);
        // The hex decoder knows nothing of the reader, so its message is turned into a JSON error
        // and given a position here.
        if (!decoded) return r.place(json::custom_error(decoded.error().message()));
        return {};
    }
    if (c == '[') {
        const std::string length_text = "exactly " + std::to_string(N) + " bytes";
        std::size_t count = 0;
        auto s = json::read_array(r, expected, [&](json::Reader& rr) -> json::Status {
            auto byte = json::read_u8(rr);
            if (!byte) return std::move(byte).error();
            // Checked before the store, so an extra element cannot be written past the array.
            // Reading stops there, so for N = 32 a list of 40 is also reported as length 33.
            if (count == N) return json::invalid_length(N + 1, length_text);
            out[count++] = *byte;
            return {};
        });
        if (!s) return s;
        // A short list is known only once the array has closed, and here the count is the real
        // one, such as 31.
        if (count < N) return r.place(json::invalid_length(count, length_text));
        return {};
    }
    if (c == -1) return r.error_at_peek(json::messages::EOF_VALUE);
    return r.invalid_type_any(expected);
}

}  // namespace

json::Status read_value(json::Reader& r, AccountAddress& out) { return read_fixed(r, out.bytes, ACCOUNT_ADDRESS_EXPECTED); }
json::Status read_value(json::Reader& r, Bytes32& out) { return read_fixed(r, out.bytes, BYTES32_EXPECTED); }
json::Status read_value(json::Reader& r, LogsBloom& out) { return read_fixed(r, out.bytes, LOGS_BLOOM_EXPECTED); }

json::Status read_value(json::Reader& r, ByteArray32& out) {
    if (auto s = r.begin_array(BYTE_ARRAY32_EXPECTED); !s) return s;
    // Holds the first element error, so that the loop can break and still reach end_array.
    json::Status inner;
    for (std::size_t i = 0; i < ByteArray32::SIZE; ++i) {
        auto more = r.has_next_element();
        if (!more) {
            inner = std::move(more).error();
            break;
        }
        if (!*more) {
            inner = json::invalid_length(i, BYTE_ARRAY32_EXPECTED);
            break;
        }
        auto byte = json::read_u8(r);
        if (!byte) {
            inner = std::move(byte).error();
            break;
        }
        out.bytes[i] = *byte;
    }
    // Runs after a failed element too, but that element's error is the one returned. The loop
    // stops asking after 32 elements, so a surplus one is left for end_array to judge.
    json::Status end = r.end_array();
    if (!inner) return r.place(std::move(inner).error());
    return end;
}

json::Status read_value(json::Reader& r, ByteString& out) {
    const int c = r.peek_byte();
    if (c == '"') {
        auto text = r.read_string(BYTE_STRING_EXPECTED);
        if (!text) return std::move(text).error();
        auto decoded = tessaril::hex::decode(tessaril::hex::strip_prefix(*text));
        if (!decoded) return r.place(json::invalid_value(json::Unexpected::of_str(*text), BYTE_STRING_EXPECTED));
        out.bytes = std::move(*decoded);
        return {};
    }
    if (c == '[') {
        // Elements are appended below, so bytes from an earlier value would otherwise stay in
        // front.
        out.bytes.clear();
        return json::read_array(r, BYTE_STRING_EXPECTED, [&](json::Reader& rr) -> json::Status {
            auto byte = json::read_u8(rr);
            if (!byte) return std::move(byte).error();
            out.bytes.push_back(*byte);
            return {};
        });
    }
    if (c == -1) return r.error_at_peek(json::messages::EOF_VALUE);
    return r.invalid_type_any(BYTE_STRING_EXPECTED);
}

void write_value(json::Writer& w, const AccountAddress& v) { write_hex(w, v.bytes); }
void write_value(json::Writer& w, const Bytes32& v) { write_hex(w, v.bytes); }
void write_value(json::Writer& w, const LogsBloom& v) { write_hex(w, v.bytes); }
void write_value(json::Writer& w, const ByteString& v) { write_hex(w, v.bytes); }

void write_value(json::Writer& w, const ByteArray32& v) {
    w.begin_array();
    for (std::uint8_t b : v.bytes) w.u64(b);
    w.end_array();
}

}  // namespace tessaril_types

namespace tessaril {

json::Status read_value(json::Reader& r, Uint256& out) {
    using tessaril_types::UINT256_EXPECTED;
    const int c = r.peek_byte();
    if (c == '"') {
        auto text = r.read_string(UINT256_EXPECTED);
        if (!text) return std::move(text).error();
        auto value = Uint256::from_string(*text);
        if (!value) return r.place(json::invalid_value(json::Unexpected::of_str(*text), UINT256_EXPECTED));
        out = *value;
        return {};
    }
    // A minus sign is let in so that -1 is parsed as a number and the form check below can name it
    // in the error.
    if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = r.read_number(UINT256_EXPECTED);
        if (!n) return std::move(n).error();
        if (n->form != json::Number::Form::Unsigned)
            return r.place(json::invalid_type(n->unexpected(), UINT256_EXPECTED));
        out = Uint256(n->unsigned_value);
        return {};
    }
    if (c == -1) return r.error_at_peek(json::messages::EOF_VALUE);
    return r.invalid_type_any(UINT256_EXPECTED);
}

// "0x" and the digits without leading zeros, written in place from the
// big-endian bytes (no temporary string).
void write_value(json::Writer& w, const Uint256& v) {
    const auto be = v.to_be_bytes();
    // Counts leading zero hex digits, not bytes; an even index is the high half of a byte. For
    // 0x1f4 it stops at 61, so 3 digits are written and 7 characters reserved.
    std::size_t first = 0;
    while (first < 64 && ((be[first / 2] >> ((first % 2 == 0) ? 4 : 0)) & 0x0f) == 0) ++first;
    if (first == 64) first = 63;  // zero is "0x0"
    char* p = w.raw_space(64 - first + 4);
    *p++ = '"';
    *p++ = '0';
    *p++ = 'x';
    constexpr char DIGITS[] = "0123456789abcdef";
    for (std::size_t i = first; i < 64; ++i) *p++ = DIGITS[(be[i / 2] >> ((i % 2 == 0) ? 4 : 0)) & 0x0f];
    *p = '"';
}

}  // namespace tessaril
