#pragma once
// Multiaddresses: self-describing network addresses such as
// "/ip4/10.0.0.1/tcp/27000/p2p/12D3KooW...".
//
// Byte form: each component is its protocol code as a varint, then its
// value: ip4 4 bytes, ip6 16 bytes, tcp and udp a 2-byte big-endian port,
// dns, dns4, dns6 and dnsaddr a varint length and UTF-8 name, p2p a varint
// length and the peer id's multihash bytes, quic and quic-v1 nothing.
// Text form: "/" name "/" value per component, ip4 dotted, ip6 in its
// RFC 5952 compressed form, ports decimal, names as they stand, peer ids
// in base58btc.
//
// Only the protocols above are known; an address holding any other code
// fails to read as a whole, which costs the caller that one address.
//
// Multiaddrs are immutable; copies share their bytes. Two are equal when
// their byte forms are equal.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessaril/bytes.hpp"
#include "tessaril/libp2p/peer_id.hpp"
#include "tessaril/result.hpp"

namespace tessaril::libp2p {

enum class Protocol : std::uint32_t {
    Ip4 = 0x04,
    Tcp = 0x06,
    Ip6 = 0x29,
    Dns = 0x35,
    Dns4 = 0x36,
    Dns6 = 0x37,
    Dnsaddr = 0x38,
    Udp = 0x0111,
    P2p = 0x01a5,
    Quic = 0x01cc,
    QuicV1 = 0x01cd,
};
/// "ip4", "tcp", "ip6", "dns", "dns4", "dns6", "dnsaddr", "udp", "p2p", "quic", "quic-v1"
[[nodiscard]] std::string_view protocol_name(Protocol p) noexcept;

/// The longest address read from bytes or text; longer ones are refused
/// before anything is allocated for them.
inline constexpr std::size_t MAX_MULTIADDR_LENGTH = 1024;

struct MultiaddrError {
    enum class Kind : std::uint8_t {
        TooLong,              ///< "multiaddr longer than {} bytes"
        InvalidText,          ///< "invalid multiaddr text: {}" (no leading "/", a missing value)
        UnknownProtocolCode,  ///< "unknown protocol code {}"
        UnknownProtocolName,  ///< "unknown protocol string: {}"
        InvalidValue,         ///< "invalid {} value: {}" with the protocol name and why
        Truncated,            ///< "multiaddr ends inside a component"
        InvalidVarint,        ///< "invalid varint in multiaddr: {}" (over 64 bits, not minimal)
    };
    Kind kind = Kind::InvalidText;
    std::uint64_t code = 0;    ///< for UnknownProtocolCode; the limit for TooLong
    std::string protocol;      ///< for InvalidValue
    std::string detail;        ///< for InvalidText, UnknownProtocolName, InvalidValue, InvalidVarint

    [[nodiscard]] std::string message() const;
    friend bool operator==(const MultiaddrError&, const MultiaddrError&) = default;
};

/// One component: its protocol and its value in byte form (no length
/// prefix). Build them with the named constructors so the value fits.
struct Component {
    Protocol protocol = Protocol::Ip4;
    Bytes value;

    [[nodiscard]] static Component ip4(const std::array<std::uint8_t, 4>& address);
    [[nodiscard]] static Component ip6(const std::array<std::uint8_t, 16>& address);
    [[nodiscard]] static Component tcp(std::uint16_t port);
    [[nodiscard]] static Component udp(std::uint16_t port);
    /// Protocol Dns, Dns4, Dns6 or Dnsaddr and a non-empty name without "/".
    [[nodiscard]] static Result<Component, MultiaddrError> dns(Protocol protocol, std::string_view name);
    [[nodiscard]] static Component p2p(const PeerId& peer);
    [[nodiscard]] static Component quic();
    [[nodiscard]] static Component quic_v1();

    [[nodiscard]] std::string_view name() const noexcept { return protocol_name(protocol); }
    /// The 4 or 16 address bytes of ip4 and ip6.
    [[nodiscard]] std::optional<std::array<std::uint8_t, 4>> ip4_address() const;
    [[nodiscard]] std::optional<std::array<std::uint8_t, 16>> ip6_address() const;
    /// The port of tcp and udp.
    [[nodiscard]] std::optional<std::uint16_t> port() const;
    /// The name of the dns protocols.
    [[nodiscard]] std::optional<std::string_view> dns_name() const;
    /// The peer of p2p.
    [[nodiscard]] std::optional<PeerId> peer_id() const;
    /// "/tcp/27000" and the like.
    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const Component&, const Component&) = default;
};

class Multiaddr {
public:
    /// The empty address.
    Multiaddr();

    [[nodiscard]] static Result<Multiaddr, MultiaddrError> from_bytes(ByteView bytes);
    [[nodiscard]] static Result<Multiaddr, MultiaddrError> parse(std::string_view text);
    [[nodiscard]] static Multiaddr from_components(const std::vector<Component>& components);

    [[nodiscard]] ByteView bytes() const noexcept { return *m_bytes; }
    [[nodiscard]] Bytes to_bytes() const { return *m_bytes; }
    [[nodiscard]] std::string to_string() const;
    [[nodiscard]] bool empty() const noexcept { return m_bytes->empty(); }
    [[nodiscard]] std::vector<Component> components() const;

    /// This address with `c` appended.
    [[nodiscard]] Multiaddr with(const Component& c) const;
    /// The peer of the first /p2p/ component.
    [[nodiscard]] std::optional<PeerId> peer_id() const;
    /// This address with every /p2p/ component removed, the others kept in order.
    [[nodiscard]] Multiaddr without_peer_id() const;

    friend bool operator==(const Multiaddr& a, const Multiaddr& b) noexcept { return *a.m_bytes == *b.m_bytes; }
    /// Byte-wise order of the byte forms, for ordered containers.
    friend bool operator<(const Multiaddr& a, const Multiaddr& b) noexcept { return *a.m_bytes < *b.m_bytes; }

private:
    explicit Multiaddr(Bytes bytes);
    std::shared_ptr<const Bytes> m_bytes;
};

}  // namespace tessaril::libp2p

template <>
struct std::hash<tessaril::libp2p::Multiaddr> {
    std::size_t operator()(const tessaril::libp2p::Multiaddr& a) const noexcept;
};
