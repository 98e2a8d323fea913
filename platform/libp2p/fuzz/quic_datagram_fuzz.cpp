// Arbitrary datagrams at a listening QUIC endpoint, as a remote would send
// them: the connection-id dispatch, the Initial check and, for what passes
// it, a server connection reading the rest. The input is split into
// datagrams by a leading length byte each. Dropping is fine; a crash, a
// leak, or a connection accepted without a handshake is not.
//
// Seed corpus (fuzz/corpus/quic_datagram): a short-header packet and
// long-header Initials of version 1 with and without a token.

#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>

#include "tessaril/libp2p/quic.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessaril;
    namespace asio = boost::asio;
    // One endpoint for the whole run (making one per input costs more than
    // the input): what an input leaves behind is bounded by the
    // connection limit, and a connection whose first datagram fails is
    // forgotten at once.
    static runtime::Runtime rt({.worker_threads = 1});
    static libp2p::quic::Config config = [] {
        libp2p::quic::Config c;
        c.max_connections = 64;
        return c;
    }();
    static auto ep = libp2p::quic::Endpoint::listen(rt.handle(), libp2p::Keypair::generate_ed25519().value(),
                                                    *libp2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"),
                                                    config);
    if (!ep) return 0;
    const asio::ip::udp::endpoint from(asio::ip::make_address_v4("127.0.0.2"), 4433);
    std::size_t at = 0;
    while (at < size) {
        const std::size_t len = std::min<std::size_t>(data[at] * 8u + 1u, size - at - 1);
        ++at;
        (*ep)->receive(ByteView(data + at, len), from);
        at += len;
    }
    if ((*ep)->num_connections() > config.max_connections) __builtin_trap();
    return 0;
}
