#pragma once
// Length-prefixed frames over a Stream: a varint length then the body.
// The length is checked against the caller's limit before anything is
// allocated.

#include "tessaril/libp2p/stream.hpp"
#include "tessaril/multiformats/varint.hpp"

namespace tessaril::libp2p::framing {

inline Bytes uvarint_frame(ByteView body) {
    Bytes out;
    out.reserve(body.size() + multiformats::MAX_VARINT_LEN);
    multiformats::append_varint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

/// Reads one frame of at most `limit` bytes. A length past the limit fails
/// before the body is read.
inline runtime::Task<Result<Bytes, TransportError>> read_uvarint_frame(Stream& s, std::size_t limit) {
    std::uint64_t len = 0;
    for (unsigned shift = 0;; shift += 7) {
        if (shift >= 63) co_return TransportError{TransportError::Kind::Io, "frame length too long"};
        std::uint8_t b = 0;
        if (auto r = co_await read_exact(s, {&b, 1}); !r) co_return r.error();
        len |= std::uint64_t{b & 0x7fu} << shift;
        if ((b & 0x80) == 0) break;
    }
    if (len > limit) co_return TransportError{TransportError::Kind::Io, "frame of " + std::to_string(len) +
                                                                            " bytes is over the limit of " +
                                                                            std::to_string(limit)};
    Bytes body(static_cast<std::size_t>(len));
    if (len > 0)
        if (auto r = co_await read_exact(s, body); !r) co_return r.error();
    co_return body;
}

}  // namespace tessaril::libp2p::framing
