// Our TLS certificate code for the js interop check, one operation a run:
//
//   tls_cert_tool make <Ed25519 secret hex>     prints the certificate DER as hex
//   tls_cert_tool verify <DER hex> [peer id]    prints the peer id, or "error: <why>"

#include <cstdio>
#include <string>
#include <vector>

#include "tessaril/hex.hpp"
#include "tessaril/libp2p/tls_certificate.hpp"

using namespace tessaril;
using namespace tessaril::libp2p;

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "make") {
        auto secret = hex::decode(args[1]);
        if (!secret) return 2;
        auto host = Keypair::ed25519_from_secret(*secret);
        if (!host) return 2;
        auto cert = tls::generate(*host);
        if (!cert) {
            std::printf("error: %s\n", cert.error().message().c_str());
            return 1;
        }
        std::printf("%s\n", hex::encode(cert->der).c_str());
        return 0;
    }
    if ((args.size() == 2 || args.size() == 3) && args[0] == "verify") {
        auto der = hex::decode(args[1]);
        if (!der) return 2;
        std::optional<PeerId> expected;
        if (args.size() == 3) {
            auto id = PeerId::parse(args[2]);
            if (!id) return 2;
            expected = *id;
        }
        auto peer = tls::verify(std::vector<Bytes>{*der}, expected);
        if (!peer) {
            std::printf("error: %s\n", peer.error().message().c_str());
            return 0;
        }
        std::printf("%s\n", peer->peer.to_base58().c_str());
        return 0;
    }
    std::fprintf(stderr, "usage: tls_cert_tool make SECRET_HEX | verify DER_HEX [PEER_ID]\n");
    return 2;
}
