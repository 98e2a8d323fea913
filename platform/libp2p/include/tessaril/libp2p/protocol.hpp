#pragma once
// Stream protocol names, as multistream-select negotiates them: texts that
// begin with "/", such as "/ipfs/id/1.0.0".

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "tessaril/result.hpp"

namespace tessaril::libp2p {

struct ProtocolError {
    /// "invalid protocol: string does not start with a forward slash"
    [[nodiscard]] std::string message() const;
    friend bool operator==(const ProtocolError&, const ProtocolError&) = default;
};

class StreamProtocol {
public:
    /// A name that begins with "/", else ProtocolError.
    [[nodiscard]] static Result<StreamProtocol, ProtocolError> try_from(std::string name);

    [[nodiscard]] const std::string& as_str() const noexcept { return m_name; }

    friend bool operator==(const StreamProtocol&, const StreamProtocol&) = default;
    friend auto operator<=>(const StreamProtocol&, const StreamProtocol&) = default;

private:
    explicit StreamProtocol(std::string name) : m_name(std::move(name)) {}
    std::string m_name;
};

}  // namespace tessaril::libp2p

template <>
struct std::hash<tessaril::libp2p::StreamProtocol> {
    std::size_t operator()(const tessaril::libp2p::StreamProtocol& p) const noexcept {
        return std::hash<std::string>{}(p.as_str());
    }
};
