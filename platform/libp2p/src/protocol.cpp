/*
 * Accepts a stream protocol name only if it starts with a forward slash, so an empty name is
 * refused too.
 */
#include "tessaril/libp2p/protocol.hpp"

namespace tessaril::libp2p {

std::string ProtocolError::message() const { return "invalid protocol: string does not start with a forward slash"; }

Result<StreamProtocol, ProtocolError> StreamProtocol::try_from(std::string name) {
    if (name.empty() || name.front() != '/') return ProtocolError{};
    return StreamProtocol(std::move(name));
}

}  // namespace tessaril::libp2p
