/*
 * Builds, parses and serializes tagged digests. Parsing peels off two varints, checks the
 * announced size against what remains and hands the exact digest to the same bounded constructor
 * that callers use; serializing writes the fields back in that order.
 */
#include "tessaril/multiformats/multihash.hpp"

#include <algorithm>

#include "tessaril/hashes/sha2.hpp"

namespace tessaril::multiformats {

std::string MultihashError::message() const {
    switch (kind) {
        case Kind::Varint: return std::string(multiformats::message(varint));
        case Kind::InvalidSize: return "Invalid multihash size " + std::to_string(size) + ".";
        case Kind::Truncated: return "failed to fill whole buffer";
    }
    return "invalid multihash";
}

Result<Multihash, MultihashError> Multihash::wrap(std::uint64_t code, ByteView digest) {
    if (digest.size() > MAX_MULTIHASH_DIGEST) {
        return MultihashError{MultihashError::Kind::InvalidSize, VarintError::Insufficient, digest.size()};
    }
    Multihash m;
    m.code = code;
    // The check above caps the size at 64, so narrowing it to one byte loses nothing.
    m.size = static_cast<std::uint8_t>(digest.size());
    // Only the front is overwritten; the tail keeps the zeros that the defaulted comparisons rely
    // on.
    std::copy(digest.begin(), digest.end(), m.digest.begin());
    return m;
}

Result<Multihash, MultihashError> Multihash::identity(ByteView data) { return wrap(MULTIHASH_IDENTITY, data); }

Multihash Multihash::sha2_256(ByteView data) {
    const auto d = hashes::sha256(data);
    Multihash m;
    m.code = MULTIHASH_SHA2_256;
    m.size = 32;
    std::copy(d.begin(), d.end(), m.digest.begin());
    return m;
}

Result<Multihash, MultihashError> Multihash::from_bytes(ByteView bytes) {
    using Kind = MultihashError::Kind;
    auto code = read_varint(bytes);
    if (!code) return MultihashError{Kind::Varint, code.error(), 0};
    bytes = bytes.subspan(code->length);
    auto size = read_varint(bytes);
    if (!size) return MultihashError{Kind::Varint, size.error(), 0};
    bytes = bytes.subspan(size->length);
    // Tested before the digest length, so bytes 12 41 report size 65 rather than a truncated
    // digest.
    if (size->value > MAX_MULTIHASH_DIGEST) {
        return MultihashError{Kind::InvalidSize, VarintError::Insufficient, size->value};
    }
    // Must precede the subtraction below, which is unsigned and would wrap on short input.
    if (bytes.size() < size->value) return MultihashError{Kind::Truncated, VarintError::Insufficient, 0};
    const std::size_t left = bytes.size() - size->value;
    if (left != 0) return MultihashError{Kind::InvalidSize, VarintError::Insufficient, left};
    return wrap(code->value, bytes);
}

Bytes Multihash::to_bytes() const {
    Bytes out;
    out.reserve(encoded_len());
    append_varint(out, code);
    // A size of at most 64 is below 0x80, so the raw byte is already its own varint; encoded_len()
    // counts one byte for it on the same ground.
    out.push_back(size);
    out.insert(out.end(), digest.begin(), digest.begin() + size);
    return out;
}

}  // namespace tessaril::multiformats
