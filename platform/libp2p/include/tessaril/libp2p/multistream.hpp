#pragma once
// multistream-select 1.0: agreeing on the protocol of a connection or stream.
//
//   message := varint(len) payload "\n"        (len counts the newline)
//   both sides open with "/multistream/1.0.0"; the dialer proposes a
//   protocol, the listener echoes it to accept or answers "na".
//
// The reader takes exactly the bytes of each message from the stream, so
// data a lazy dialer sends behind its proposal stays in the stream for the
// protocol that follows.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tessaril/libp2p/stream.hpp"

namespace tessaril::libp2p::multistream {

inline constexpr std::string_view PROTOCOL_ID = "/multistream/1.0.0";
inline constexpr std::string_view NOT_AVAILABLE = "na";
/// The longest message read, newline included: the length js-libp2p allows
/// a protocol name, so every name a peer can propose fits.
inline constexpr std::size_t MAX_MESSAGE_LEN = 1024;
/// Proposals a listener answers before giving up on the stream.
inline constexpr std::size_t MAX_PROPOSALS = 32;

/// The encoding of one message: varint length, `payload`, "\n".
[[nodiscard]] Bytes encode_message(std::string_view payload);

/// Reads one message and returns its payload without the newline.
/// Negotiation errors for an over-long message, a missing newline or a
/// malformed length.
runtime::Task<Result<std::string, TransportError>> read_message(Stream& stream);

/// Dialer: proposes `protocols` in order, waiting for each answer, and
/// returns the accepted one; UnsupportedProtocols when all are refused.
runtime::Task<Result<std::string, TransportError>> dialer_select(Stream& stream, std::vector<std::string> protocols);

/// Dialer, lazy: writes the header and the one proposal and returns at once,
/// so the caller's first bytes follow without a round trip. The returned
/// stream reads and checks the listener's header and answer before its first
/// read; a refusal surfaces there as UnsupportedProtocols.
runtime::Task<Result<std::unique_ptr<Stream>, TransportError>> dialer_select_lazy(std::unique_ptr<Stream> stream,
                                                                                  std::string protocol);

/// Listener: reads proposals and accepts the first one in `supported`,
/// answering "na" to others (at most MAX_PROPOSALS). Returns the protocol.
runtime::Task<Result<std::string, TransportError>> listener_select(Stream& stream, std::vector<std::string> supported);

}  // namespace tessaril::libp2p::multistream
