#pragma once
// Name resolution for dialling: /dns (A and AAAA), /dns4 (A), /dns6 (AAAA)
// and /dnsaddr (the TXT records of "_dnsaddr.<name>" that start
// "dnsaddr=", each holding a whole address, followed recursively).
//
//   auto resolver = dns::SystemResolver::from_system(rt);    // reads resolv.conf once
//   dns::Transport transport(*resolver, upgrade_config, bandwidth);
//   auto up = co_await transport.dial(*Multiaddr::parse("/dns4/node.example/tcp/27000"), identity);
//
// Only the first name in an address is resolved; the components around it
// are kept: /dns4/a.example/tcp/1/p2p/X gives /ip4/<each A record>/tcp/1/p2p/X.
// A /dnsaddr entry is used only when its peer id is the one dialled (when
// a peer id is dialled at all), and nesting and record counts are bounded
// so a hostile zone costs a few lookups, never an unbounded walk.
//
// The resolver is an interface so that tests can answer from a table; the
// system one runs glibc's blocking resolver on the runtime's blocking pool,
// so lookups never hold up a task's thread.

#include <boost/asio/ip/address.hpp>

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

/// The operating system's resolver (glibc's, configured by resolv.conf),
/// each lookup a job on the blocking pool.
class SystemResolver final : public Resolver {
public:
    /// Checks that the resolver configuration at `config_path` can be read:
    /// a node whose name resolution cannot work fails at start, with the
    /// system's text, rather than at every dial.
    [[nodiscard]] static Result<std::shared_ptr<SystemResolver>, Error> from_system(
        runtime::Handle rt, const std::string& config_path = "/etc/resolv.conf");

    explicit SystemResolver(runtime::Handle rt) : m_rt(rt) {}

    runtime::Task<Result<std::vector<boost::asio::ip::address>, Error>> lookup_ip(std::string name,
                                                                                  Family family) override;
    runtime::Task<Result<std::vector<std::string>, Error>> lookup_txt(std::string name) override;

private:
    runtime::Handle m_rt;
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

/// The TXT records of a DNS answer message (RFC 1035 wire form): the
/// answer section's IN TXT records, each record's character-strings joined.
/// Other records are skipped; a message that ends early or points its name
/// compression outside itself fails with what is wrong.
[[nodiscard]] Result<std::vector<std::string>, std::string> read_txt_answer(ByteView message);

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
