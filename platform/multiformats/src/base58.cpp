/*
 * Converts between bytes and base-58 text by multiply-and-add over a growing buffer of digits held
 * least significant first. Leading zero bytes add nothing to the number, so both directions count
 * them apart and put them back at the end. Decoding looks each character up in a table built from
 * the alphabet at compile time and stops at the first one not found.
 */
#include "tessaril/multiformats/base58.hpp"

#include <algorithm>
#include <array>

namespace tessaril::multiformats {
namespace {

constexpr std::string_view ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<std::int8_t, 256> build_digit_values() {
    std::array<std::int8_t, 256> t{};
    // Zero is the value of the digit '1', so characters outside the alphabet need the distinct
    // mark -1.
    t.fill(-1);
    for (std::size_t i = 0; i < ALPHABET.size(); ++i) t[static_cast<std::uint8_t>(ALPHABET[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto DIGIT_VALUES = build_digit_values();

}  // namespace

std::string Base58Error::message() const {
    return std::string("invalid base-58 character '") + character + "' at position " + std::to_string(position);
}

// Both directions are schoolbook base conversion over a little-endian digit
// buffer: quadratic in the length, which is fine for keys and ids.
std::string base58_encode(ByteView bytes) {
    std::size_t zeros = 0;
    while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
    // log(256) / log(58) < 1.37
    std::vector<std::uint8_t> digits;
    digits.reserve((bytes.size() - zeros) * 137 / 100 + 1);
    for (std::size_t i = zeros; i < bytes.size(); ++i) {
        std::uint32_t carry = bytes[i];
        for (auto& d : digits) {
            // With d at most 57 and the carry at most 255, the sum is at most 14847, so the next
            // carry is again at most 255.
            carry += static_cast<std::uint32_t>(d) << 8;
            d = static_cast<std::uint8_t>(carry % 58);
            carry /= 58;
        }
        // Byte 0x61 is 97: it leaves digit 39, then 1, which read backwards give "2g".
        while (carry != 0) {
            digits.push_back(static_cast<std::uint8_t>(carry % 58));
            carry /= 58;
        }
    }
    std::string out(zeros, '1');
    out.reserve(zeros + digits.size());
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(ALPHABET[*it]);
    return out;
}

Result<Bytes, Base58Error> base58_decode(std::string_view text) {
    std::size_t ones = 0;
    while (ones < text.size() && text[ones] == '1') ++ones;
    Bytes bytes;  // little-endian while building
    bytes.reserve(text.size());
    for (std::size_t i = ones; i < text.size(); ++i) {
        const int v = DIGIT_VALUES[static_cast<std::uint8_t>(text[i])];
        // The index counts the skipped ones too, so it is a position in the whole text.
        if (v < 0) return Base58Error{text[i], i};
        std::uint32_t carry = static_cast<std::uint32_t>(v);
        for (auto& b : bytes) {
            carry += static_cast<std::uint32_t>(b) * 58;
            b = static_cast<std::uint8_t>(carry & 0xff);
            carry >>= 8;
        }
        while (carry != 0) {
            bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
            carry >>= 8;
        }
    }
    // The buffer is still least significant first, so the leading zeros go at its end, before the
    // reversal.
    bytes.insert(bytes.end(), ones, 0);
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

}  // namespace tessaril::multiformats
