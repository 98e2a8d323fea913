#pragma once
// Name resolution for dialling: /dns (A and AAAA), /dns4 (A), /dns6 (AAAA)
// and /dnsaddr (the TXT records of "_dnsaddr.<name>" that start
// "dnsaddr=", each holding a whole address, followed recursively).
//
//   auto resolver = dns::SystemResolver::from_system();      // reads resolv.conf once
//   dns::Transport transport(*resolver, upgrade_config, bandwidth);
//   auto up = co_await transport.dial(*Multiaddr::parse("/dns4/node.example/tcp/27000"), identity);
//
// Only the first name in an address is resolved; the components around it
// are kept: /dns4/a.example/tcp/1/p2p/X gives /ip4/<each A record>/tcp/1/p2p/X.
// A /dnsaddr entry is used only when its peer id is the one dialled (when
// a peer id is dialled at all), and nesting and record counts are bounded
// so a hostile zone costs a few lookups, never an unbounded walk.
//
// The resolver is an interface so that tests can answer from a table. The
// system one reads the name servers and their time-outs from resolv.conf and
// the hosts file when it is built, then asks the servers itself over UDP
// (TCP for a truncated answer) on the awaiting task's executor: lookups never
// hold up a thread, and a dial that gives up cancels its lookup.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessaril/libp2p/bandwidth.hpp"
#include "tessaril/libp2p/keys.hpp"
#include "tessaril/libp2p/multiaddr.hpp"
#include "tessaril/libp2p/stream.hpp"
#include "tessaril/libp2p/tcp.hpp"
#include "tessaril/libp2p/upgrade.hpp"

namespace tessaril::libp2p::dns {

/// Why a name gave no address to dial.
struct Error {
    enum class Kind : std::uint8_t {
        Config,         ///< "resolver configuration {name}: {detail}": unreadable resolv.conf
        Lookup,         ///< "DNS lookup of {name} failed: {detail}"
        NoAddresses,    ///< "no addresses for {name}"
        TooDeep,        ///< "dnsaddr nesting deeper than {limit} at {name}"
        TooManyLookups, ///< "more than {limit} DNS lookups for {name}"
    };
    Kind kind = Kind::Lookup;
    std::string name;    ///< the name (or file, for Config) concerned
    std::string detail;  ///< for Config and Lookup
    std::size_t limit = 0;

    [[nodiscard]] std::string message() const;
    friend bool operator==(const Error&, const Error&) = default;
};

/// The address families a lookup asks for.
enum class Family : std::uint8_t { V4, V6, Any };

/// Answers lookups. An answer with no records is an empty list, not an
/// error; errors are failures to get an answer at all.
class Resolver {
public:
    virtual ~Resolver() = default;
    virtual runtime::Task<Result<std::vector<boost::asio::ip::address>, Error>> lookup_ip(std::string name,
                                                                                          Family family) = 0;
    /// The text of each TXT record, its character-strings joined.
    virtual runtime::Task<Result<std::vector<std::string>, Error>> lookup_txt(std::string name) = 0;
};

/// Where the operating system's resolver configuration is read from.
struct SystemConfig {
    std::string resolv_conf = "/etc/resolv.conf";
    /// Names answered before any server is asked; a missing file is an empty one.
    std::string hosts = "/etc/hosts";
    /// The name servers' port. resolv.conf cannot name another one; tests
    /// run their server on a port of their own.
    std::uint16_t port = 53;
};

/// What a resolver configuration says, as this resolver uses it.
struct SystemSettings {
    /// In the file's order, at most 3 (as the C library); none listed: 127.0.0.1.
    std::vector<boost::asio::ip::udp::endpoint> servers;
    /// "options timeout:n" (default 5 s, at most 30 s): the wait for one server's answer.
    std::chrono::milliseconds timeout{5000};
    /// "options attempts:n" (default 2, at most 5): rounds over all servers.
    unsigned attempts = 2;
    /// The hosts file's entries, names in lower case.
    std::multimap<std::string, boost::asio::ip::address> hosts;
};

/// Reads a resolv.conf text: "nameserver", "options timeout:" and
/// "options attempts:"; other lines and unreadable addresses are skipped.
[[nodiscard]] SystemSettings read_resolv_conf(std::string_view text, std::uint16_t port = 53);

/// Reads a hosts file text into `settings.hosts`.
void read_hosts(std::string_view text, SystemSettings& settings);

/// The operating system's resolver: the hosts file, then the name servers
/// of resolv.conf, asked in turn.
class SystemResolver final : public Resolver {
public:
    /// Reads the resolver configuration once: a node whose name resolution
    /// cannot work fails at start, with the system's text, rather than at
    /// every dial.
    [[nodiscard]] static Result<std::shared_ptr<SystemResolver>, Error> from_system(const SystemConfig& config = {});

    explicit SystemResolver(SystemSettings settings) : m_settings(std::move(settings)) {}

    [[nodiscard]] const SystemSettings& settings() const noexcept { return m_settings; }

    runtime::Task<Result<std::vector<boost::asio::ip::address>, Error>> lookup_ip(std::string name,
                                                                                  Family family) override;
    runtime::Task<Result<std::vector<std::string>, Error>> lookup_txt(std::string name) override;

private:
    SystemSettings m_settings;
};

/// Answers from a table, for tests: names absent from the table have no
/// records; names in `failing` fail with a Lookup error.
class TableResolver final : public Resolver {
public:
    std::map<std::string, std::vector<boost::asio::ip::address>> a, aaaa;
    std::map<std::string, std::vector<std::string>> txt;
    std::map<std::string, std::string> failing;
    std::size_t lookups = 0;  ///< how many lookups were asked for

    runtime::Task<Result<std::vector<boost::asio::ip::address>, Error>> lookup_ip(std::string name,
                                                                                  Family family) override;
    runtime::Task<Result<std::vector<std::string>, Error>> lookup_txt(std::string name) override;
};

struct Limits {
    /// Default 4: /dnsaddr names followed inside one another.
    std::size_t max_depth = 4;
    /// Default 16: TXT records read from one /dnsaddr answer.
    std::size_t max_records = 16;
    /// Default 32: lookups for one address in all.
    std::size_t max_lookups = 32;
};

/// The parts of a DNS answer message (RFC 1035 wire form) a lookup uses.
struct Answer {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;  ///< QR, opcode, AA, TC, RD, RA, Z and RCODE as sent
    /// The answer section's IN TXT records, each record's character-strings joined.
    std::vector<std::string> txt;
    /// The answer section's IN A and AAAA records, in order.
    std::vector<boost::asio::ip::address> addresses;

    [[nodiscard]] bool is_response() const noexcept { return (flags & 0x8000) != 0; }
    [[nodiscard]] bool truncated() const noexcept { return (flags & 0x0200) != 0; }
    [[nodiscard]] unsigned rcode() const noexcept { return flags & 0x000f; }
};

/// Reads an answer message. Other records are skipped; a message that ends
/// early, points its name compression outside itself or holds an address
/// record of the wrong length fails with what is wrong.
[[nodiscard]] Result<Answer, std::string> read_answer(ByteView message);

/// The TXT records of an answer message (`read_answer`'s `txt`).
[[nodiscard]] Result<std::vector<std::string>, std::string> read_txt_answer(ByteView message);

/// A recursive query (RD set) for `name`'s records of `type` (1 A, 28
/// AAAA, 16 TXT), class IN. A name with an empty label, a label over 63
/// bytes or more than 255 bytes in all fails.
[[nodiscard]] Result<Bytes, std::string> make_query(std::uint16_t id, std::string_view name, std::uint16_t type);

/// True when the address holds a /dns, /dns4, /dns6 or /dnsaddr component.
[[nodiscard]] bool has_name(const Multiaddr& address);

/// The addresses to dial for `address`: itself when it holds no name, else
/// each resolution, in the resolver's order, duplicates removed.
runtime::Task<Result<std::vector<Multiaddr>, Error>> resolve(Resolver& resolver, Multiaddr address,
                                                             Limits limits = {});

/// The TCP transport behind name resolution: the lookup, the connect and
/// the upgrade share the set-up limit. Bytes are counted (when asked) under
/// the resolved address's protocol stack.
class Transport {
public:
    Transport(std::shared_ptr<Resolver> resolver, UpgradeConfig upgrade = {},
              std::shared_ptr<const Bandwidth> bandwidth = {}, Limits limits = {})
        : m_resolver(std::move(resolver)), m_upgrade(std::move(upgrade)), m_bandwidth(std::move(bandwidth)),
          m_limits(limits) {}

    /// Resolves `address` and dials its addresses in turn until one
    /// upgrades; the /p2p/ part (if any) is the expected peer. A name with
    /// no addresses, or a failed lookup, is an Io error with the resolver's
    /// text; running out of time is Timeout.
    runtime::Task<Result<Upgraded, TransportError>> dial(Multiaddr address, Keypair identity);

    /// Listens as TCP does; a name is not something to listen on
    /// (MultiaddrNotSupported).
    [[nodiscard]] Result<tcp::Listener, TransportError> listen(runtime::Handle rt, const Multiaddr& address) const;

private:
    runtime::Task<Result<Upgraded, TransportError>> dial_resolved(Multiaddr address, Keypair identity);

    std::shared_ptr<Resolver> m_resolver;
    UpgradeConfig m_upgrade;
    std::shared_ptr<const Bandwidth> m_bandwidth;
    Limits m_limits;
};

}  // namespace tessaril::libp2p::dns
