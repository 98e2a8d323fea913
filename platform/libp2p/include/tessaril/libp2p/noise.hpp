#pragma once
// Noise_XX_25519_ChaChaPoly_SHA256 with the libp2p identity payload: the
// secure channel every TCP connection runs on.
//
//   initiator -> e
//   responder <- e, ee, s, es   payload: responder's identity
//   initiator -> s, se          payload: initiator's identity
//
// Every message, handshake and transport alike, is framed with a 2-byte
// big-endian length; a transport frame is at most 65535 bytes, the 16-byte
// tag included. The prologue is empty. A payload carries the identity key
// protobuf and that key's signature over "noise-libp2p-static-key:" followed
// by the sender's static X25519 key; the remote's peer id comes from it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "tessaril/libp2p/keys.hpp"
#include "tessaril/libp2p/peer_id.hpp"
#include "tessaril/libp2p/stream.hpp"

namespace tessaril::libp2p::noise {

inline constexpr std::string_view PROTOCOL_ID = "/noise";
inline constexpr std::string_view PROTOCOL_NAME = "Noise_XX_25519_ChaChaPoly_SHA256";
inline constexpr std::string_view STATIC_KEY_DOMAIN = "noise-libp2p-static-key:";
inline constexpr std::size_t MAX_FRAME_LEN = 65535;
inline constexpr std::size_t TAG_LEN = 16;
inline constexpr std::size_t MAX_PLAINTEXT_LEN = MAX_FRAME_LEN - TAG_LEN;
/// The first message carries the ephemeral key alone.
inline constexpr std::size_t FIRST_MESSAGE_LEN = 32;
/// The second and third messages: keys, identity key, signature and
/// extensions fit in far less; anything longer is refused before it is read.
inline constexpr std::size_t MAX_HANDSHAKE_MESSAGE_LEN = 8192;

/// What a finished handshake gives: who the remote is and the encrypted
/// stream. The stream allows one read and one write at a time, from the
/// task that owns the underlying socket.
struct NoiseOutput {
    PeerId remote;
    PublicKey remote_key;
    std::unique_ptr<Stream> stream;
};

/// Runs the handshake as initiator over `io`. With `expected`, a remote of
/// another peer id fails WrongPeerId.
runtime::Task<Result<NoiseOutput, TransportError>> handshake_initiator(std::unique_ptr<Stream> io, Keypair identity,
                                                                       std::optional<PeerId> expected);
/// Runs the handshake as responder over `io`.
runtime::Task<Result<NoiseOutput, TransportError>> handshake_responder(std::unique_ptr<Stream> io, Keypair identity);

}  // namespace tessaril::libp2p::noise
