/*
 * Converts multiaddrs between text, binary form and a list of components. A Multiaddr keeps just
 * the binary form, in a shared immutable buffer, and works out text and components from it on each
 * call. Outside input enters through from_bytes, which checks it by running read_component to the
 * end, or through parse, which reads text piece by piece; both enforce a length limit. Components
 * are encoded by append_component, whose layout read_component mirrors, so a change to one needs
 * the same change in the other.
 */
#include "tessaril/libp2p/multiaddr.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "tessaril/multiformats/varint.hpp"

namespace tessaril::libp2p {

namespace {

using Kind = MultiaddrError::Kind;

MultiaddrError invalid_value(Protocol p, std::string why) {
    return MultiaddrError{Kind::InvalidValue, 0, std::string(protocol_name(p)), std::move(why)};
}

// A code missing here makes the whole address unreadable: the size of an unknown value cannot be
// told, so the reader could not skip to the next component.
std::optional<Protocol> protocol_of_code(std::uint64_t code) {
    switch (code) {
        case 0x04: return Protocol::Ip4;
        case 0x06: return Protocol::Tcp;
        case 0x29: return Protocol::Ip6;
        case 0x35: return Protocol::Dns;
        case 0x36: return Protocol::Dns4;
        case 0x37: return Protocol::Dns6;
        case 0x38: return Protocol::Dnsaddr;
        case 0x0111: return Protocol::Udp;
        case 0x01a5: return Protocol::P2p;
        case 0x01cc: return Protocol::Quic;
        case 0x01cd: return Protocol::QuicV1;
        default: return std::nullopt;
    }
}

// Compares with protocol_name, so parsing and printing share one set of names. A new protocol must
// also be put in ALL, or its name will not parse.
std::optional<Protocol> protocol_of_name(std::string_view name) {
    static constexpr Protocol ALL[] = {Protocol::Ip4,  Protocol::Tcp,     Protocol::Ip6, Protocol::Dns,
                                       Protocol::Dns4, Protocol::Dns6,    Protocol::Dnsaddr, Protocol::Udp,
                                       Protocol::P2p,  Protocol::Quic,    Protocol::QuicV1};
    for (Protocol p : ALL) {
        if (protocol_name(p) == name) return p;
    }
    if (name == "ipfs") return Protocol::P2p;  // the old name of p2p, still written by some tools
    return std::nullopt;
}

// These protocols carry a name as their value and so share check_dns_name and a length prefix.
bool is_dns(Protocol p) {
    return p == Protocol::Dns || p == Protocol::Dns4 || p == Protocol::Dns6 || p == Protocol::Dnsaddr;
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(ByteView s) {
    // The lead byte gives the number n of bytes that follow and the first bits of cp; each
    // following byte adds six bits. For E2 82 AC, n is 2 and cp goes from 0x2 to 0x82 to 0x20AC.
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t c = s[i];
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xe0) == 0xc0) { n = 1; cp = c & 0x1f; }
        else if ((c & 0xf0) == 0xe0) { n = 2; cp = c & 0x0f; }
        else if ((c & 0xf8) == 0xf0) { n = 3; cp = c & 0x07; }
        else return false;
        // The remainder includes the lead byte, so it must be larger than n: with n = 2, two bytes
        // left are one too few.
        if (s.size() - i <= n) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            if ((s[i + k] & 0xc0) != 0x80) return false;
            cp = cp << 6 | (s[i + k] & 0x3f);
        }
        // The smallest code point that needs n following bytes. C0 80 decodes to 0, which is below
        // MIN[1] = 0x80, and so is refused as overlong. MIN[0] is only padding, as single bytes
        // never get here.
        static constexpr std::uint32_t MIN[] = {0, 0x80, 0x800, 0x10000};
        if (cp < MIN[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += n + 1;
    }
    return true;
}

Result<void, MultiaddrError> check_dns_name(Protocol p, ByteView name) {
    if (name.empty()) return invalid_value(p, "empty name");
    if (!valid_utf8(name)) return invalid_value(p, "name is not UTF-8");
    // A slash inside a name would be taken for a separator when the printed address is parsed
    // again.
    if (std::find(name.begin(), name.end(), '/') != name.end()) return invalid_value(p, "name holds '/'");
    return {};
}

// RFC 5952 text of an IPv6 address: lower-case hex groups without leading
// zeros, the longest run of two or more zero groups (the first of equal
// runs) written "::", and IPv4-mapped addresses ending in dotted form.
std::string ip6_text(const std::array<std::uint8_t, 16>& a) {
    char buf[INET6_ADDRSTRLEN] = {};
    // Ten zero bytes and then ff ff mark an IPv4-mapped address, whose last four bytes are the
    // IPv4 address.
    const bool mapped = std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                        a[10] == 0xff && a[11] == 0xff;
    if (mapped) {
        char v4[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, a.data() + 12, v4, sizeof v4);
        return std::string("::ffff:") + v4;
    }
    std::uint16_t g[8];
    // The bytes are in network order, so the even one is the high half: 0x20 and 0x01 give 0x2001.
    for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (g[i] != 0) { ++i; continue; }
        int j = i;
        while (j < 8 && g[j] == 0) ++j;
        // The strict comparison keeps the first of equal runs. In 2001:db8:0:0:1:0:0:1 the run at
        // group 2 has length 2, the one at group 5 is no longer, and the result is
        // 2001:db8::1:0:0:1.
        if (j - i > best_len && j - i >= 2) { best = i; best_len = j - i; }
        i = j;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += "::";
            // One less than the run, because the loop's own ++i takes the last step.
            i += best_len - 1;
            continue;
        }
        // No colon goes at the start, nor after "::", which already ends in one.
        if (!out.empty() && out.back() != ':') out += ':';
        std::snprintf(buf, sizeof buf, "%x", g[i]);
        out += buf;
    }
    return out;
}

Result<std::uint16_t, MultiaddrError> parse_port(Protocol p, std::string_view text) {
    std::uint32_t v = 0;
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, v);
    // The pointer must reach the end, or "80x" would pass as 80. Reading into 32 bits and then
    // testing the range refuses 65536 instead of cutting it to 0. Leading zeros are accepted, so
    // "0080" is port 80 and prints as 80.
    if (text.empty() || ec != std::errc{} || ptr != end || v > 0xffff) return invalid_value(p, "not a port number");
    return static_cast<std::uint16_t>(v);
}

// Input that stops inside a varint counts as truncated, the same as input that stops inside a
// value; other varint errors keep their own text.
MultiaddrError varint_error(multiformats::VarintError e) {
    if (e == multiformats::VarintError::Insufficient) return MultiaddrError{Kind::Truncated, 0, {}, {}};
    return MultiaddrError{Kind::InvalidVarint, 0, {}, std::string(multiformats::message(e))};
}

// Reads one component from the front of `in`; unknown codes fail.
Result<Component, MultiaddrError> read_component(ByteView& in) {
    // The view is moved past each part as it is read, so on success it stands at the next
    // component. On failure it may stand midway, and callers must stop reading.
    auto code = multiformats::read_varint(in);
    if (!code) return varint_error(code.error());
    in = in.subspan(code->length);
    const auto proto = protocol_of_code(code->value);
    if (!proto) return MultiaddrError{Kind::UnknownProtocolCode, code->value, {}, {}};
    Component c;
    c.protocol = *proto;
    // Size of a value that has no length prefix. Protocols with a prefix or without a value return
    // from inside the switch, so the code after it handles fixed sizes only.
    std::size_t fixed = 0;
    switch (*proto) {
        case Protocol::Ip4: fixed = 4; break;
        case Protocol::Ip6: fixed = 16; break;
        case Protocol::Tcp:
        case Protocol::Udp: fixed = 2; break;
        case Protocol::Quic:
        // QUIC components have no value and end with their code.
        case Protocol::QuicV1: return c;
        case Protocol::Dns:
        case Protocol::Dns4:
        case Protocol::Dns6:
        case Protocol::Dnsaddr:
        case Protocol::P2p: {
            auto len = multiformats::read_varint(in);
            if (!len) return varint_error(len.error());
            in = in.subspan(len->length);
            // The length is checked against what is there before anything
            // is allocated for it.
            if (len->value > in.size()) return MultiaddrError{Kind::Truncated, 0, {}, {}};
            // The test above bounds the length by in.size(), so this cast loses nothing even where
            // size_t is narrower than 64 bits.
            const ByteView v = in.first(static_cast<std::size_t>(len->value));
            in = in.subspan(v.size());
            if (*proto == Protocol::P2p) {
                // The id is parsed only to check it; the component keeps the bytes as they were
                // received.
                auto id = PeerId::from_bytes(v);
                if (!id) return invalid_value(*proto, id.error().message());
            } else {
                TESSARIL_TRY(check_dns_name(*proto, v));
            }
            c.value.assign(v.begin(), v.end());
            return c;
        }
    }
    if (in.size() < fixed) return MultiaddrError{Kind::Truncated, 0, {}, {}};
    c.value.assign(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(fixed));
    in = in.subspan(fixed);
    return c;
}

void append_component(Bytes& out, const Component& c) {
    // The enum's own value is written as the code, so it must agree with the table in
    // protocol_of_code. TCP port 80 becomes 06 00 50; the code 0x01cd takes two varint bytes, CD
    // 03.
    multiformats::append_varint(out, static_cast<std::uint64_t>(c.protocol));
    // Only names and peer ids vary in length. The reader knows the other sizes from the protocol,
    // and a prefix there would be read as part of the value.
    if (is_dns(c.protocol) || c.protocol == Protocol::P2p) multiformats::append_varint(out, c.value.size());
    out.insert(out.end(), c.value.begin(), c.value.end());
}

}  // namespace

// Parsing uses these names too, through protocol_of_name, so altering one also alters which text
// is accepted.
std::string_view protocol_name(Protocol p) noexcept {
    switch (p) {
        case Protocol::Ip4: return "ip4";
        case Protocol::Tcp: return "tcp";
        case Protocol::Ip6: return "ip6";
        case Protocol::Dns: return "dns";
        case Protocol::Dns4: return "dns4";
        case Protocol::Dns6: return "dns6";
        case Protocol::Dnsaddr: return "dnsaddr";
        case Protocol::Udp: return "udp";
        case Protocol::P2p: return "p2p";
        case Protocol::Quic: return "quic";
        case Protocol::QuicV1: return "quic-v1";
    }
    return "unknown";
}

// The code field has two uses: for TooLong it is the limit in bytes, for UnknownProtocolCode the
// code that was read.
std::string MultiaddrError::message() const {
    switch (kind) {
        case Kind::TooLong: return "multiaddr longer than " + std::to_string(code) + " bytes";
        case Kind::InvalidText: return "invalid multiaddr text: " + detail;
        case Kind::UnknownProtocolCode: return "unknown protocol code " + std::to_string(code);
        case Kind::UnknownProtocolName: return "unknown protocol string: " + detail;
        case Kind::InvalidValue: return "invalid " + protocol + " value: " + detail;
        case Kind::Truncated: return "multiaddr ends inside a component";
        case Kind::InvalidVarint: return "invalid varint in multiaddr: " + detail;
    }
    return "invalid multiaddr";
}

// ---- Component ----

Component Component::ip4(const std::array<std::uint8_t, 4>& a) { return {Protocol::Ip4, Bytes(a.begin(), a.end())}; }
Component Component::ip6(const std::array<std::uint8_t, 16>& a) { return {Protocol::Ip6, Bytes(a.begin(), a.end())}; }
// The high byte comes first, the order in which port() puts them together: 4001 is 0x0FA1, stored
// as 0F A1 and read back as 15 * 256 + 161.
Component Component::tcp(std::uint16_t port) {
    return {Protocol::Tcp, Bytes{static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)}};
}
Component Component::udp(std::uint16_t port) {
    return {Protocol::Udp, Bytes{static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)}};
}
Result<Component, MultiaddrError> Component::dns(Protocol protocol, std::string_view name) {
    // Without this test a name could be stored under a protocol such as TCP, where
    // append_component writes no length and the reader would misjudge where it ends.
    if (!is_dns(protocol)) return invalid_value(protocol, "not a DNS protocol");
    TESSARIL_TRY(check_dns_name(protocol, as_bytes(name)));
    return Component{protocol, Bytes(name.begin(), name.end())};
}
Component Component::p2p(const PeerId& peer) { return {Protocol::P2p, peer.to_bytes()}; }
Component Component::quic() { return {Protocol::Quic, {}}; }
Component Component::quic_v1() { return {Protocol::QuicV1, {}}; }

std::optional<std::array<std::uint8_t, 4>> Component::ip4_address() const {
    // The size is tested as well as the protocol, because the fields of a Component can be set
    // directly and a longer value would overrun the array.
    if (protocol != Protocol::Ip4 || value.size() != 4) return std::nullopt;
    std::array<std::uint8_t, 4> a{};
    std::copy(value.begin(), value.end(), a.begin());
    return a;
}
std::optional<std::array<std::uint8_t, 16>> Component::ip6_address() const {
    if (protocol != Protocol::Ip6 || value.size() != 16) return std::nullopt;
    std::array<std::uint8_t, 16> a{};
    std::copy(value.begin(), value.end(), a.begin());
    return a;
}
std::optional<std::uint16_t> Component::port() const {
    if ((protocol != Protocol::Tcp && protocol != Protocol::Udp) || value.size() != 2) return std::nullopt;
    return static_cast<std::uint16_t>(value[0] << 8 | value[1]);
}
// The view points into value, so it must not outlive this component.
std::optional<std::string_view> Component::dns_name() const {
    if (!is_dns(protocol)) return std::nullopt;
    return as_chars(value);
}
// The id is parsed from the bytes on each call; bytes that are no valid id give nullopt, the same
// answer as for another protocol.
std::optional<PeerId> Component::peer_id() const {
    if (protocol != Protocol::P2p) return std::nullopt;
    auto id = PeerId::from_bytes(value);
    if (!id) return std::nullopt;
    return *id;
}

// Never fails: an address or peer id that cannot be read prints as nothing after its slash, and an
// unreadable port prints as 0.
std::string Component::to_string() const {
    std::string out = "/";
    out += name();
    switch (protocol) {
        case Protocol::Ip4: {
            char buf[INET_ADDRSTRLEN] = {};
            if (value.size() == 4) inet_ntop(AF_INET, value.data(), buf, sizeof buf);
            return out + "/" + buf;
        }
        case Protocol::Ip6: {
            if (auto a = ip6_address()) return out + "/" + ip6_text(*a);
            return out + "/";
        }
        case Protocol::Tcp:
        case Protocol::Udp: return out + "/" + std::to_string(port().value_or(0));
        case Protocol::Dns:
        case Protocol::Dns4:
        case Protocol::Dns6:
        case Protocol::Dnsaddr: return out + "/" + std::string(as_chars(value));
        case Protocol::P2p: {
            if (auto id = peer_id()) return out + "/" + id->to_base58();
            return out + "/";
        }
        case Protocol::Quic:
        case Protocol::QuicV1: return out;
    }
    return out;
}

// ---- Multiaddr ----

Multiaddr::Multiaddr() : m_bytes(std::make_shared<const Bytes>()) {}
// The buffer is const and held by shared_ptr, so copying an address copies a pointer and not the
// bytes.
Multiaddr::Multiaddr(Bytes bytes) : m_bytes(std::make_shared<const Bytes>(std::move(bytes))) {}

Result<Multiaddr, MultiaddrError> Multiaddr::from_bytes(ByteView bytes) {
    if (bytes.size() > MAX_MULTIADDR_LENGTH) return MultiaddrError{Kind::TooLong, MAX_MULTIADDR_LENGTH, {}, {}};
    // This pass only checks. The components read are thrown away, and the address keeps an exact
    // copy of the input.
    ByteView in = bytes;
    while (!in.empty()) TESSARIL_TRY(read_component(in));
    return Multiaddr(Bytes(bytes.begin(), bytes.end()));
}

Result<Multiaddr, MultiaddrError> Multiaddr::parse(std::string_view text) {
    // A cheap bound before any parsing, with room for text being longer than the bytes it stands
    // for. The exact limit is applied to the encoded bytes in the loop.
    if (text.size() > 4 * MAX_MULTIADDR_LENGTH) return MultiaddrError{Kind::TooLong, MAX_MULTIADDR_LENGTH, {}, {}};
    if (text.empty()) return Multiaddr();
    if (text.front() != '/') return MultiaddrError{Kind::InvalidText, 0, {}, "must begin with /"};
    text.remove_prefix(1);
    // One trailing "/" is tolerated, as other stacks write it.
    if (!text.empty() && text.back() == '/') text.remove_suffix(1);
    Bytes out;
    // Cuts the part before the next slash off the front of text, or takes all that is left when
    // there is no slash. The captured text is thus the reading position of the loop below.
    auto next_part = [&text]() {
        const auto slash = text.find('/');
        std::string_view part = text.substr(0, slash);
        text = slash == std::string_view::npos ? std::string_view{} : text.substr(slash + 1);
        return part;
    };
    while (!text.empty()) {
        const std::string_view name = next_part();
        const auto proto = protocol_of_name(name);
        if (!proto) return MultiaddrError{Kind::UnknownProtocolName, 0, {}, std::string(name)};
        Component c;
        c.protocol = *proto;
        if (*proto != Protocol::Quic && *proto != Protocol::QuicV1) {
            // This catches text that ends after a protocol name. An empty part between two slashes
            // goes on to the value's own parser instead, where an empty port, for one, is refused.
            if (text.empty()) {
                return MultiaddrError{Kind::InvalidText, 0, {}, "missing value for " + std::string(name)};
            }
            const std::string_view value = next_part();
            switch (*proto) {
                case Protocol::Ip4: {
                    std::array<std::uint8_t, 4> a{};
                    // inet_pton needs a terminated string, and a view into the middle of the text
                    // is not one.
                    const std::string v(value);
                    if (inet_pton(AF_INET, v.c_str(), a.data()) != 1) return invalid_value(*proto, "not an IPv4 address");
                    c = Component::ip4(a);
                    break;
                }
                case Protocol::Ip6: {
                    std::array<std::uint8_t, 16> a{};
                    const std::string v(value);
                    if (inet_pton(AF_INET6, v.c_str(), a.data()) != 1) return invalid_value(*proto, "not an IPv6 address");
                    c = Component::ip6(a);
                    break;
                }
                case Protocol::Tcp:
                case Protocol::Udp: {
                    const std::uint16_t port = TESSARIL_TRY(parse_port(*proto, value));
                    c = *proto == Protocol::Tcp ? Component::tcp(port) : Component::udp(port);
                    break;
                }
                case Protocol::P2p: {
                    auto id = PeerId::parse(value);
                    if (!id) return invalid_value(*proto, id.error().message());
                    c = Component::p2p(*id);
                    break;
                }
                // Only the four DNS protocols arrive here: the others have a case above, and the
                // two QUIC ones were kept out of this block.
                default: {
                    auto dns = Component::dns(*proto, value);
                    if (!dns) return std::move(dns).error();
                    c = std::move(*dns);
                    break;
                }
            }
        }
        append_component(out, c);
        // Tested after each component, so the output can pass the limit by no more than one
        // component before parsing stops.
        if (out.size() > MAX_MULTIADDR_LENGTH) return MultiaddrError{Kind::TooLong, MAX_MULTIADDR_LENGTH, {}, {}};
    }
    return Multiaddr(std::move(out));
}

Multiaddr Multiaddr::from_components(const std::vector<Component>& components) {
    Bytes out;
    for (const auto& c : components) append_component(out, c);
    return Multiaddr(std::move(out));
}

// Decodes the buffer anew on each call. The components own their values, so they may outlive the
// address.
std::vector<Component> Multiaddr::components() const {
    std::vector<Component> out;
    ByteView in = *m_bytes;
    while (!in.empty()) {
        auto c = read_component(in);
        if (!c) break;  // cannot happen: the bytes were checked when this address was made
        out.push_back(std::move(*c));
    }
    return out;
}

std::string Multiaddr::to_string() const {
    std::string out;
    for (const auto& c : components()) out += c.to_string();
    return out;
}

Multiaddr Multiaddr::with(const Component& c) const {
    // Works on a copy, as other addresses may share the buffer.
    Bytes out = *m_bytes;
    append_component(out, c);
    return Multiaddr(std::move(out));
}

// The first p2p component decides, even if others follow it.
std::optional<PeerId> Multiaddr::peer_id() const {
    for (const auto& c : components()) {
        if (c.protocol == Protocol::P2p) return c.peer_id();
    }
    return std::nullopt;
}

// Drops every p2p component, not just the first one that peer_id() would report, and keeps the
// rest in order.
Multiaddr Multiaddr::without_peer_id() const {
    Bytes out;
    bool changed = false;
    for (const auto& c : components()) {
        if (c.protocol == Protocol::P2p) {
            changed = true;
            continue;
        }
        append_component(out, c);
    }
    // With nothing to drop, the result shares the existing buffer and the rebuilt bytes are thrown
    // away.
    if (!changed) return *this;
    return Multiaddr(std::move(out));
}

}  // namespace tessaril::libp2p

// Hashes the encoded bytes, so addresses with the same bytes hash alike whether they came from
// text, bytes or components. The size is passed along, so zero bytes inside, as in port 80, do not
// cut the input short.
std::size_t std::hash<tessaril::libp2p::Multiaddr>::operator()(const tessaril::libp2p::Multiaddr& a) const noexcept {
    const auto b = a.bytes();
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
