/*
 * Reads JSON-RPC hex text into integers, byte strings and fixed-size values, and writes such
 * values back as lower-case "0x" text. The parsers return a ParseError on bad input, and its
 * message() gives the text that a handler puts into its reply; errors of the shared hex decoder
 * pass through from_hex_error first. The parsers differ in how many prefixes they take and in
 * which fault they report first, so one can't stand in for another. The writers fill a buffer that
 * the caller has sized and add no terminator; quantity and data wrap them into strings.
 */
#include "tessaril/rpc/hexfmt.hpp"

#include <bit>
#include <cstring>

#include "tessaril/utf8.hpp"

namespace tessaril_rpc::hexfmt {
namespace {

constexpr char DIGITS[] = "0123456789abcdef";

// Only a bad character carries details, so that case leaves the switch and is built last. The
// position counts within the text the decoder was given, after any prefix was stripped.
ParseError from_hex_error(const tessaril::hex::HexError& e) {
    using HK = tessaril::hex::HexError::Kind;
    switch (e.kind) {
        case HK::OddLength: return {ParseError::Kind::OddLength};
        case HK::InvalidLength: return {ParseError::Kind::InvalidLength};
        case HK::InvalidChar: break;
    }
    return {ParseError::Kind::InvalidChar, e.character, e.position};
}

// Takes a lower-case x only: parse_quantity reads "0X1" as the digit 0 followed by a bad digit X.
bool has_lower_prefix(std::string_view text) noexcept {
    return text.size() >= 2 && text[0] == '0' && text[1] == 'x';
}


// The one-"0x" strip, the parity check and the second optional prefix that
// parse_data applies before decoding.
Result<std::string_view> data_digits(std::string_view text) noexcept {
    if (has_lower_prefix(text)) text.remove_prefix(2);
    // Parity comes before any look at the characters, so "0xzzz" reports an odd length and not a
    // bad character. "0x0xab" passes and leaves "ab".
    if (text.size() % 2 != 0) return ParseError{ParseError::Kind::OddLength};
    text = tessaril::hex::strip_prefix(text);
    return text;
}

template <class T>
Result<T> parse_fixed(std::string_view text) noexcept {
    T out{};
    // decode_into checks the parity first; the prefix has two characters, so
    // the parity of the stripped text is that of the whole.
    if (auto r = tessaril::hex::decode_into(tessaril::hex::strip_prefix(text), out.bytes); !r)
        return from_hex_error(r.error());
    return out;
}

// The code point that ends just before `end` in `text`, and where it starts;
// a stray byte stands for itself.
char32_t code_point_before(std::string_view text, std::size_t& end) noexcept {
    // `end` must be above 0. The walk back crosses at most three continuation bytes: for c3 a9 it
    // stops at c3, and the bits join as 3 << 6 | 0x29 = 0xe9.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    const auto lead = static_cast<unsigned char>(text[start]);
    const std::size_t len = end - start;
    char32_t c = 0;
    if (len == 2 && (lead & 0xe0) == 0xc0) c = lead & 0x1f;
    else if (len == 3 && (lead & 0xf0) == 0xe0) c = lead & 0x0f;
    else if (len == 4 && (lead & 0xf8) == 0xf0) c = lead & 0x07;
    else {
        // ASCII ends up here too, with a length of 1. Just one byte is consumed, however far the
        // walk went, so the bytes before it are still read in later calls.
        end -= 1;
        return static_cast<unsigned char>(text[end]);
    }
    for (std::size_t i = start + 1; i < end; ++i) c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3f);
    end = start;
    return c;
}

}  // namespace

std::string ParseError::message() const {
    switch (kind) {
        case Kind::EmptyInteger: return "cannot parse integer from empty string";
        case Kind::InvalidDigit: return "invalid digit found in string";
        case Kind::IntegerTooLarge: return "number too large to fit in target type";
        case Kind::OddLength: return "odd number of digits";
        case Kind::InvalidLength: return "invalid string length";
        case Kind::InvalidChar:
            return tessaril::hex::HexError{tessaril::hex::HexError::Kind::InvalidChar, character, position}.message();
        case Kind::AddressLength: return "address must be 20 bytes";
        case Kind::HashLength: return "hash must be 32 bytes";
        // parse_call_value reports whole code points, so the character goes out as UTF-8 and not
        // as one byte of it.
        case Kind::ValueInvalidDigit: {
            std::string s = "value: invalid digit: ";
            tessaril::append_utf8(s, character);
            return s;
        }
        case Kind::ValueTooLarge: return "value: the value is too large to fit the target type";
    }
    return "invalid hex text";
}

Result<std::uint64_t> parse_quantity(std::string_view text) noexcept {
    if (has_lower_prefix(text)) text.remove_prefix(2);
    if (text.empty()) return ParseError{ParseError::Kind::EmptyInteger};
    // Without this test a lone "+" would lose its sign below and read as 0.
    if (text.size() == 1 && (text[0] == '+' || text[0] == '-')) return ParseError{ParseError::Kind::InvalidDigit};
    // The sign is looked for after the prefix: "0x+ff" gives 255, while "+0xff" fails at the x.
    if (text[0] == '+') text.remove_prefix(1);
    std::uint64_t value = 0;
    for (char c : text) {
        const int d = tessaril::hex::digit_value(c);
        // The character is judged before the carry, so a bad character at the
        // point of overflow reports itself.
        if (d < 0) return ParseError{ParseError::Kind::InvalidDigit};
        // A set top nibble would be shifted out by the next digit. Testing the value instead of
        // the digit count lets any number of leading zeros through.
        if (value >> 60 != 0) return ParseError{ParseError::Kind::IntegerTooLarge};
        value = value << 4 | static_cast<std::uint64_t>(d);
    }
    return value;
}

Result<tessaril::Bytes> parse_data(std::string_view text) {
    auto digits = data_digits(text);
    if (!digits) return digits.error();
    auto bytes = tessaril::hex::decode(*digits);
    if (!bytes) return from_hex_error(bytes.error());
    return std::move(bytes).value();
}

Result<AccountAddress> parse_address(std::string_view text) {
    auto digits = data_digits(text);
    if (!digits) return digits.error();
    // Characters are checked before the length, as a decode and then a size test would.
    AccountAddress out;
    // The full decode here serves only to pick the error: "0x12zz" reports its bad character,
    // "0x1234" the address length.
    if (digits->size() != 2 * AccountAddress::SIZE) {
        auto bytes = parse_data(text);
        if (!bytes) return bytes.error();
        return ParseError{ParseError::Kind::AddressLength};
    }
    if (auto r = tessaril::hex::decode_into(*digits, out.bytes); !r) return from_hex_error(r.error());
    return out;
}

Result<Bytes32> parse_b256(std::string_view text) {
    auto digits = data_digits(text);
    if (!digits) return digits.error();
    Bytes32 out;
    if (digits->size() != 2 * Bytes32::SIZE) {
        auto bytes = parse_data(text);
        if (!bytes) return bytes.error();
        return ParseError{ParseError::Kind::HashLength};
    }
    if (auto r = tessaril::hex::decode_into(*digits, out.bytes); !r) return from_hex_error(r.error());
    return out;
}

// Takes one prefix where parse_address takes two, and leaves a wrong length to the decoder's error
// instead of AddressLength.
Result<AccountAddress> parse_fixed_address(std::string_view text) noexcept {
    return parse_fixed<AccountAddress>(text);
}

Result<Bytes32> parse_fixed_b256(std::string_view text) noexcept { return parse_fixed<Bytes32>(text); }

Result<Uint256> parse_storage_slot(std::string_view text) {
    if (has_lower_prefix(text)) text.remove_prefix(2);
    text = tessaril::hex::strip_prefix(text);
    tessaril::Bytes bytes;
    if (text.size() % 2 == 0) {
        auto r = tessaril::hex::decode(text);
        if (!r) return from_hex_error(r.error());
        bytes = std::move(r).value();
    } else {
        // An odd digit count is allowed here, unlike in parse_data: "0xabc" is decoded as "0abc".
        std::string padded;
        padded.reserve(text.size() + 1);
        padded += '0';
        padded += text;
        auto r = tessaril::hex::decode(padded);
        if (!r) {
            ParseError e = from_hex_error(r.error());
            // In "abz" the z has index 2, but index 3 in the padded "0abz".
            e.position -= 1;  // the pad digit is never the bad one
            return e;
        }
        bytes = std::move(r).value();
    }
    tessaril::ByteView view(bytes);
    // Longer input is cut, not refused: of 33 bytes the first is dropped and the low 32 make the
    // slot.
    if (view.size() > 32) view = view.subspan(view.size() - 32);
    return Uint256::from_be_bytes(view);
}

// Digits are read from the right, so of two faults the rightmost is reported. Underscores are
// skipped anywhere, and text without digits, such as "0x", is accepted.
Result<Uint256> parse_call_value(std::string_view text) noexcept {
    while (has_lower_prefix(text)) text.remove_prefix(2);
    Uint256 value;
    std::size_t digit_index = 0;  // digits read so far, counted from the right
    std::size_t end = text.size();
    while (end > 0) {
        const char32_t c = code_point_before(text, end);
        if (c == '_') continue;
        // Narrowing a larger code point to char could turn it into a digit: U+0130 would become
        // 0x30, which is '0'.
        const int d = c < 0x80 ? tessaril::hex::digit_value(static_cast<char>(c)) : -1;
        if (d < 0) return ParseError{ParseError::Kind::ValueInvalidDigit, c};
        if (d != 0) {
            // Only a nonzero digit beyond the 64th overflows; zeros there are counted and ignored.
            if (digit_index >= 64) return ParseError{ParseError::Kind::ValueTooLarge};
            // w[0] is the lowest limb: the digit with index 17 goes to w[1], shifted by 4.
            value.w[digit_index / 16] |= static_cast<std::uint64_t>(d) << (4 * (digit_index % 16));
        }
        ++digit_index;
    }
    return value;
}

std::size_t write_quantity(char* out, std::uint64_t value) noexcept {
    out[0] = '0';
    out[1] = 'x';
    // Rounds the bit length up to whole digits: 256 has 9 bits, (9 + 3) / 4 = 3, hence "0x100".
    // Zero has no bits and still needs one digit.
    const int nibbles = value == 0 ? 1 : (64 - std::countl_zero(value) + 3) / 4;
    for (int i = 0; i < nibbles; ++i) out[2 + i] = DIGITS[(value >> (4 * (nibbles - 1 - i))) & 0xf];
    return 2 + static_cast<std::size_t>(nibbles);
}

std::size_t write_quantity(char* out, unsigned __int128 value) noexcept {
    return write_quantity(out, Uint256(value));
}

std::size_t write_quantity(char* out, const Uint256& value) noexcept {
    int top = 3;
    while (top > 0 && value.w[static_cast<std::size_t>(top)] == 0) --top;
    std::size_t n = write_quantity(out, value.w[static_cast<std::size_t>(top)]);
    // Limbs below the top one keep their leading zeros, or digits would shift: 2^64 is "0x1" and
    // then sixteen zeros.
    for (int limb = top - 1; limb >= 0; --limb) {
        const std::uint64_t w = value.w[static_cast<std::size_t>(limb)];
        for (int i = 15; i >= 0; --i) out[n++] = DIGITS[(w >> (4 * i)) & 0xf];
    }
    return n;
}

// `out` must hold 2 + 2 * bytes.size() characters, which is 66 for a hash.
void write_data(char* out, tessaril::ByteView bytes) noexcept {
    out[0] = '0';
    out[1] = 'x';
    char* p = out + 2;
    for (std::uint8_t b : bytes) {
        *p++ = DIGITS[b >> 4];
        *p++ = DIGITS[b & 0xf];
    }
}

std::string quantity(std::uint64_t value) {
    char buf[MAX_QUANTITY_CHARS];
    // The returned length bounds the string, as the buffer has no terminator.
    return std::string(buf, write_quantity(buf, value));
}

std::string quantity(unsigned __int128 value) {
    char buf[MAX_QUANTITY_CHARS];
    return std::string(buf, write_quantity(buf, value));
}

std::string quantity(const Uint256& value) {
    char buf[MAX_QUANTITY_CHARS];
    return std::string(buf, write_quantity(buf, value));
}

std::string data(tessaril::ByteView bytes) {
    std::string out(2 + 2 * bytes.size(), '\0');
    write_data(out.data(), bytes);
    return out;
}

// Keeps all 16 digits, unlike a quantity: nonce 1 becomes "0x0000000000000001".
std::string block_nonce(std::uint64_t nonce) {
    std::string out(18, '\0');
    out[0] = '0';
    out[1] = 'x';
    for (int i = 0; i < 16; ++i) out[2 + static_cast<std::size_t>(i)] = DIGITS[(nonce >> (4 * (15 - i))) & 0xf];
    return out;
}

}  // namespace tessaril_rpc::hexfmt
