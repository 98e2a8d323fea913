#pragma once
// A frame-level test client: connects and upgrades like an honest dialer
// (multistream, Noise, multistream for Yamux) and then writes whatever
// bytes a test wants, either as Yamux frames inside the secure channel or
// raw under it.
//
//   auto peer = co_await HostilePeer::connect(address, identity);
//   co_await peer->send(yamux_frame(0, SYN, 1, 300000, data));    // inside Noise
//   co_await peer->raw->write(Bytes{0x00, 0x03, 1, 2, 3});        // under Noise
//   auto rest = co_await peer->drain();                           // until we are dropped

#include <memory>
#include <string>

#include "socket_pair.hpp"
#include "tessaril/libp2p/multistream.hpp"
#include "tessaril/libp2p/noise.hpp"
#include "tessaril/libp2p/tcp.hpp"
#include "tessaril/libp2p/yamux.hpp"

namespace tessaril::libp2p::testing {

struct HostilePeer {
    TcpStream* raw = nullptr;         ///< the socket under the channel (owned by `secure`)
    std::unique_ptr<Stream> secure;   ///< the Noise channel, Yamux already proposed on it

    static runtime::Task<Result<HostilePeer, TransportError>> connect(Multiaddr address, Keypair identity) {
        auto tcp = co_await tcp::dial(address);
        if (!tcp) co_return tcp.error();
        TcpStream* raw = tcp->get();
        auto lazy = co_await multistream::dialer_select_lazy(std::move(*tcp), std::string(noise::PROTOCOL_ID));
        if (!lazy) co_return lazy.error();
        auto secure = co_await noise::handshake_initiator(std::move(*lazy), identity, std::nullopt);
        if (!secure) co_return secure.error();
        auto muxed = co_await multistream::dialer_select_lazy(std::move(secure->stream),
                                                              std::string(yamux::PROTOCOL_ID));
        if (!muxed) co_return muxed.error();
        co_return HostilePeer{raw, std::move(*muxed)};
    }

    /// Writes `bytes` inside the secure channel.
    runtime::Task<Result<void, TransportError>> send(Bytes bytes) { co_return co_await secure->write(bytes); }

    /// Reads the channel until the other side drops the connection; what
    /// it sent meanwhile (Yamux frames), or the error that ended it.
    runtime::Task<Result<Bytes, TransportError>> drain() { co_return co_await read_to_end(*secure, 64u << 20); }
};

/// Yamux frames read back from a byte string: (type, flags, id, length).
struct FrameHeader {
    std::uint8_t type;
    std::uint16_t flags;
    std::uint32_t id, length;
};
inline std::vector<FrameHeader> parse_frames(ByteView bytes) {
    std::vector<FrameHeader> out;
    auto be32 = [](const std::uint8_t* p) {
        return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    };
    while (bytes.size() >= 12) {
        FrameHeader h{bytes[1], static_cast<std::uint16_t>((bytes[2] << 8) | bytes[3]), be32(&bytes[4]), be32(&bytes[8])};
        out.push_back(h);
        const std::size_t skip = 12 + (h.type == 0 ? h.length : 0);
        if (skip > bytes.size()) break;
        bytes = bytes.subspan(skip);
    }
    return out;
}

}  // namespace tessaril::libp2p::testing
