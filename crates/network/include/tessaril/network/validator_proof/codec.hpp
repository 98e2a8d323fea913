#pragma once
// The validator-proof stream: one unsigned-varint-framed proof of at most
// 1024 bytes, written by the proof's owner, then the stream closed.

#include <chrono>
#include <cstddef>
#include <string>

#include "tessaril/bytes.hpp"
#include "tessaril/libp2p/stream.hpp"
#include "tessaril/result.hpp"
#include "tessaril/runtime/runtime.hpp"

namespace qor_rarodadezuva_network::validator_proof {

/// The largest proof a frame carries.
inline constexpr std::size_t MAX_PROOF_SIZE = 1024;
/// How long a reader waits for a whole frame.
inline constexpr std::chrono::seconds READ_TIMEOUT{5};

struct Error {
    enum class Kind : std::uint8_t {
        Io,            ///< "IO error: {detail}"
        StreamClosed,  ///< "Stream closed unexpectedly": the stream ended before any byte
    };
    Kind kind = Kind::Io;
    std::string detail;
    [[nodiscard]] static Error io(std::string text) { return {Kind::Io, std::move(text)}; }
    [[nodiscard]] std::string message() const;
    friend bool operator==(const Error&, const Error&) = default;
};

namespace codec {
/// One frame within `timeout`: "len > max", the varint reader's text,
/// StreamClosed, "bytes remaining in stream", the stream's text, or
/// "read timed out".
tessaril::runtime::Task<tessaril::Result<tessaril::Bytes, Error>> read_proof(
    tessaril::libp2p::Stream& stream, tessaril::runtime::Duration timeout = READ_TIMEOUT);
/// Writes the frame and closes the writing side; a proof over 1024 bytes
/// fails with "len > max when encoding" and writes nothing.
tessaril::runtime::Task<tessaril::Result<void, Error>> write_proof(tessaril::libp2p::Stream& stream,
                                                                  tessaril::Bytes proof);
}  // namespace codec

}  // namespace qor_rarodadezuva_network::validator_proof
