#include "tessaril/multiformats/varint.hpp"

namespace tessaril::multiformats {

std::string_view message(VarintError e) noexcept {
    switch (e) {
        case VarintError::Insufficient: return "not enough input bytes";
        case VarintError::Overflow: return "input bytes exceed maximum";
        case VarintError::NotMinimal: return "encoding is not minimal (has trailing zero bytes)";
    }
    return "unknown varint error";
}

Result<VarintRead, VarintError> read_varint(ByteView input) noexcept {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < input.size(); ++i) {
        const std::uint8_t byte = input[i];
        if (i == MAX_VARINT_LEN - 1 && byte > 0x01) {
            // The tenth byte holds bit 63 only; anything above it, or a
            // continuation bit, is beyond 64 bits.
            return VarintError::Overflow;
        }
        value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
        if ((byte & 0x80) == 0) {
            // A last byte of zero after other bytes adds nothing: a shorter
            // encoding of the same number exists.
            if (byte == 0 && i > 0) return VarintError::NotMinimal;
            return VarintRead{value, i + 1};
        }
    }
    return VarintError::Insufficient;
}

std::size_t write_varint(std::uint64_t value, std::uint8_t* out) noexcept {
    std::size_t n = 0;
    while (value >= 0x80) {
        out[n++] = static_cast<std::uint8_t>(value | 0x80);
        value >>= 7;
    }
    out[n++] = static_cast<std::uint8_t>(value);
    return n;
}

void append_varint(Bytes& out, std::uint64_t value) {
    std::uint8_t buf[MAX_VARINT_LEN];
    const std::size_t n = write_varint(value, buf);
    out.insert(out.end(), buf, buf + n);
}

}  // namespace tessaril::multiformats
