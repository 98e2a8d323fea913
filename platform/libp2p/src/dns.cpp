#include "tessaril/libp2p/dns.hpp"

#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace tessaril::libp2p::dns {

using namespace boost::asio::experimental::awaitable_operators;
namespace ip = boost::asio::ip;

std::string Error::message() const {
    switch (kind) {
    case Kind::Config: return "resolver configuration " + name + ": " + detail;
    case Kind::Lookup: return "DNS lookup of " + name + " failed: " + detail;
    case Kind::NoAddresses: return "no addresses for " + name;
    case Kind::TooDeep: return "dnsaddr nesting deeper than " + std::to_string(limit) + " at " + name;
    case Kind::TooManyLookups: return "more than " + std::to_string(limit) + " DNS lookups for " + name;
    }
    return "DNS error";
}

// ---------------------------------------------------------------- the answer reader

namespace {

/// Skips a possibly compressed name at `pos`. A pointer ends the name (its
/// target is not needed here, only checked to lie inside the message).
std::optional<std::size_t> skip_name(ByteView m, std::size_t pos) {
    for (std::size_t labels = 0; labels < 128; ++labels) {
        if (pos >= m.size()) return std::nullopt;
        const std::uint8_t len = m[pos];
        if ((len & 0xc0) == 0xc0) {
            if (pos + 2 > m.size()) return std::nullopt;
            const std::size_t target = (static_cast<std::size_t>(len & 0x3f) << 8) | m[pos + 1];
            if (target >= m.size()) return std::nullopt;
            return pos + 2;
        }
        if ((len & 0xc0) != 0) return std::nullopt;  // reserved label types
        if (len == 0) return pos + 1;
        pos += 1 + len;
    }
    return std::nullopt;
}

std::uint16_t be16(ByteView m, std::size_t pos) {
    return static_cast<std::uint16_t>((m[pos] << 8) | m[pos + 1]);
}

}  // namespace

Result<std::vector<std::string>, std::string> read_txt_answer(ByteView m) {
    if (m.size() < 12) return std::string("answer shorter than its header");
    const std::size_t questions = be16(m, 4);
    const std::size_t answers = be16(m, 6);
    std::size_t pos = 12;
    for (std::size_t i = 0; i < questions; ++i) {
        auto end = skip_name(m, pos);
        if (!end || *end + 4 > m.size()) return std::string("answer ends inside its question");
        pos = *end + 4;
    }
    std::vector<std::string> out;
    for (std::size_t i = 0; i < answers; ++i) {
        auto end = skip_name(m, pos);
        if (!end || *end + 10 > m.size()) return std::string("answer ends inside a record");
        pos = *end;
        const std::uint16_t type = be16(m, pos);
        const std::uint16_t klass = be16(m, pos + 2);
        const std::size_t length = be16(m, pos + 8);
        pos += 10;
        if (pos + length > m.size()) return std::string("record data runs past the answer");
        if (type == ns_t_txt && klass == ns_c_in) {
            std::string text;
            for (std::size_t at = pos; at < pos + length;) {
                const std::size_t n = m[at];
                if (at + 1 + n > pos + length) return std::string("TXT string runs past its record");
                text.append(reinterpret_cast<const char*>(m.data() + at + 1), n);
                at += 1 + n;
            }
            out.push_back(std::move(text));
        }
        pos += length;
    }
    return out;
}

// ---------------------------------------------------------------- the system resolver

Result<std::shared_ptr<SystemResolver>, Error> SystemResolver::from_system(runtime::Handle rt,
                                                                           const std::string& config_path) {
    std::ifstream in(config_path);
    if (!in.good()) return Error{Error::Kind::Config, config_path, std::strerror(errno), 0};
    return std::make_shared<SystemResolver>(rt);
}

namespace {

Result<std::vector<ip::address>, Error> getaddrinfo_blocking(const std::string& name, Family family) {
    addrinfo hints{};
    hints.ai_family = family == Family::V4 ? AF_INET : family == Family::V6 ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY) return std::vector<ip::address>{};
    if (rc != 0) return Error{Error::Kind::Lookup, name, ::gai_strerror(rc), 0};
    std::vector<ip::address> out;
    for (const addrinfo* p = list; p != nullptr; p = p->ai_next) {
        if (p->ai_family == AF_INET) {
            const auto* sa = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
            ip::address_v4::bytes_type b;
            std::memcpy(b.data(), &sa->sin_addr, b.size());
            out.emplace_back(ip::address_v4(b));
        } else if (p->ai_family == AF_INET6) {
            const auto* sa = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
            ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &sa->sin6_addr, b.size());
            out.emplace_back(ip::address_v6(b));
        }
    }
    ::freeaddrinfo(list);
    return out;
}

Result<std::vector<std::string>, Error> txt_blocking(const std::string& name) {
    struct __res_state state {};
    if (::res_ninit(&state) != 0) return Error{Error::Kind::Lookup, name, "resolver initialisation failed", 0};
    std::vector<std::uint8_t> answer(65535);
    const int n = ::res_nquery(&state, name.c_str(), ns_c_in, ns_t_txt, answer.data(), static_cast<int>(answer.size()));
    const int herr = state.res_h_errno;
    ::res_nclose(&state);
    if (n < 0) {
        if (herr == HOST_NOT_FOUND || herr == NO_DATA) return std::vector<std::string>{};
        return Error{Error::Kind::Lookup, name, ::hstrerror(herr), 0};
    }
    answer.resize(static_cast<std::size_t>(n));
    auto records = read_txt_answer(answer);
    if (!records) return Error{Error::Kind::Lookup, name, records.error(), 0};
    return std::move(*records);
}

}  // namespace

runtime::Task<Result<std::vector<ip::address>, Error>> SystemResolver::lookup_ip(std::string name, Family family) {
    auto job = m_rt.spawn_blocking([name, family] { return getaddrinfo_blocking(name, family); });
    auto out = co_await job.join();
    if (!out) co_return Error{Error::Kind::Lookup, name, out.error().message(), 0};
    co_return std::move(*out);
}

runtime::Task<Result<std::vector<std::string>, Error>> SystemResolver::lookup_txt(std::string name) {
    auto job = m_rt.spawn_blocking([name] { return txt_blocking(name); });
    auto out = co_await job.join();
    if (!out) co_return Error{Error::Kind::Lookup, name, out.error().message(), 0};
    co_return std::move(*out);
}

// ---------------------------------------------------------------- the table resolver

runtime::Task<Result<std::vector<ip::address>, Error>> TableResolver::lookup_ip(std::string name, Family family) {
    ++lookups;
    if (auto f = failing.find(name); f != failing.end()) co_return Error{Error::Kind::Lookup, name, f->second, 0};
    std::vector<ip::address> out;
    if (family != Family::V6)
        if (auto it = a.find(name); it != a.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    if (family != Family::V4)
        if (auto it = aaaa.find(name); it != aaaa.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    co_return out;
}

runtime::Task<Result<std::vector<std::string>, Error>> TableResolver::lookup_txt(std::string name) {
    ++lookups;
    if (auto f = failing.find(name); f != failing.end()) co_return Error{Error::Kind::Lookup, name, f->second, 0};
    auto it = txt.find(name);
    co_return it == txt.end() ? std::vector<std::string>{} : it->second;
}

// ---------------------------------------------------------------- resolution

namespace {

bool is_name(Protocol p) {
    return p == Protocol::Dns || p == Protocol::Dns4 || p == Protocol::Dns6 || p == Protocol::Dnsaddr;
}

constexpr std::string_view DNSADDR_PREFIX = "dnsaddr=";

Component ip_component(const ip::address& a) {
    if (a.is_v4()) return Component::ip4(a.to_v4().to_bytes());
    return Component::ip6(a.to_v6().to_bytes());
}

struct Walk {
    Walk(Resolver& r, Limits l, std::optional<PeerId> p) : resolver(r), limits(l), dialled(std::move(p)) {}

    Resolver& resolver;
    Limits limits;
    std::optional<PeerId> dialled;  ///< the peer the first address names
    std::size_t lookups = 0;
    bool cut = false;  ///< a branch was dropped at the depth bound
    std::vector<Multiaddr> out;

    void add(Multiaddr a) {
        // A peer id was dialled: an address of another peer (or of none,
        // from a /dnsaddr tree) is not where that peer is.
        if (dialled && a.peer_id() != dialled) return;
        // Few addresses by the bounds: a linear check is enough.
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
    }

    runtime::Task<Result<void, Error>> run(Multiaddr address, std::size_t depth) {
        const auto parts = address.components();
        const auto at = std::find_if(parts.begin(), parts.end(), [](const Component& c) { return is_name(c.protocol); });
        if (at == parts.end()) {
            add(std::move(address));
            co_return Result<void, Error>{};
        }
        const std::string name(*at->dns_name());
        if (at->protocol == Protocol::Dnsaddr && depth >= limits.max_depth) {
            cut = true;
            co_return Result<void, Error>{};
        }
        if (++lookups > limits.max_lookups) co_return Error{Error::Kind::TooManyLookups, name, {}, limits.max_lookups};

        if (at->protocol != Protocol::Dnsaddr) {
            const Family family = at->protocol == Protocol::Dns4   ? Family::V4
                                  : at->protocol == Protocol::Dns6 ? Family::V6
                                                                   : Family::Any;
            auto ips = co_await resolver.lookup_ip(name, family);
            if (!ips) co_return ips.error();
            for (const auto& a : *ips) {
                // The resolver may answer more than asked for; keep to the family named.
                if ((family == Family::V4 && !a.is_v4()) || (family == Family::V6 && !a.is_v6())) continue;
                std::vector<Component> resolved(parts.begin(), at);
                resolved.push_back(ip_component(a));
                resolved.insert(resolved.end(), std::next(at), parts.end());
                add(Multiaddr::from_components(resolved));
            }
            co_return Result<void, Error>{};
        }

        auto records = co_await resolver.lookup_txt("_dnsaddr." + name);
        if (!records) co_return records.error();
        std::size_t used = 0;
        for (const auto& text : *records) {
            if (!text.starts_with(DNSADDR_PREFIX)) continue;
            if (++used > limits.max_records) break;
            auto entry = Multiaddr::parse(std::string_view(text).substr(DNSADDR_PREFIX.size()));
            if (!entry) continue;  // one bad record costs only itself
            // An entry for another peer is not where the dialled one is; a
            // subtree without a peer id is followed and its leaves judged.
            if (dialled && entry->peer_id() && entry->peer_id() != dialled) continue;
            auto r = co_await run(std::move(*entry), depth + 1);
            if (!r) co_return r;
        }
        co_return Result<void, Error>{};
    }
};

}  // namespace

bool has_name(const Multiaddr& address) {
    const auto parts = address.components();
    return std::any_of(parts.begin(), parts.end(), [](const Component& c) { return is_name(c.protocol); });
}

runtime::Task<Result<std::vector<Multiaddr>, Error>> resolve(Resolver& resolver, Multiaddr address, Limits limits) {
    Walk walk(resolver, limits, address.peer_id());
    auto r = co_await walk.run(address, 0);
    if (!r) co_return r.error();
    if (walk.out.empty()) {
        if (walk.cut) co_return Error{Error::Kind::TooDeep, address.to_string(), {}, limits.max_depth};
        co_return Error{Error::Kind::NoAddresses, address.to_string(), {}, 0};
    }
    co_return std::move(walk.out);
}

// ---------------------------------------------------------------- the transport

runtime::Task<Result<Upgraded, TransportError>> Transport::dial_resolved(Multiaddr address, Keypair identity) {
    auto resolved = co_await resolve(*m_resolver, address, m_limits);
    if (!resolved) co_return TransportError{TransportError::Kind::Io, resolved.error().message()};
    std::optional<TransportError> last;
    for (const auto& target : *resolved) {
        auto stream = co_await tcp::dial(target, m_upgrade.tcp);
        if (!stream) {
            last = stream.error();
            continue;
        }
        std::unique_ptr<Stream> io = std::move(*stream);
        if (m_bandwidth) io = m_bandwidth->wrap(std::move(io), target);
        // The dialled address names the peer: a /dnsaddr entry carries it on.
        auto expected = address.peer_id();
        if (!expected) expected = target.peer_id();
        auto up = co_await upgrade_outbound(std::move(io), identity, expected, m_upgrade);
        if (up) co_return up;
        last = up.error();
    }
    co_return *last;
}

runtime::Task<Result<Upgraded, TransportError>> Transport::dial(Multiaddr address, Keypair identity) {
    // One limit for everything: the lookups count as part of setting up.
    auto r = co_await (dial_resolved(std::move(address), std::move(identity)) ||
                       runtime::sleep_for(m_upgrade.setup_timeout));
    if (r.index() == 1) co_return TransportError{TransportError::Kind::Timeout, {}};
    co_return std::get<0>(std::move(r));
}

Result<tcp::Listener, TransportError> Transport::listen(runtime::Handle rt, const Multiaddr& address) const {
    if (has_name(address)) return TransportError{TransportError::Kind::MultiaddrNotSupported, address.to_string()};
    return tcp::Listener::listen(rt, address, m_upgrade.tcp);
}

}  // namespace tessaril::libp2p::dns
