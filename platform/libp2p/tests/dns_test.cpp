// Name resolution for dialling: address forms and what they resolve to,
// /dnsaddr recursion and its bounds, the peer-id filter, lookup failures,
// the DNS answer reader and query writer, the system resolver against a
// name server run by the test, and real dials through it.

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "dns_stub.hpp"
#include "swarm_harness.hpp"
#include "tessaril/libp2p/dns.hpp"
#include "tessaril/libp2p/limits.hpp"

namespace tessaril::libp2p::testing {
namespace {

using runtime::Task;
namespace ip = boost::asio::ip;

// The one-argument `make_address` throws on text that is not an IP address, so a typo in a table
// stops the test instead of yielding an empty address.
ip::address addr(const char* text) { return ip::make_address(text); }

// Zones and expected addresses call this separately for the same seed, so comparisons hold only
// while `test_identity` gives the same key for the same seed.
std::string peer(std::uint8_t seed) { return test_identity(seed).public_key().to_peer_id().to_base58(); }

/// A zone: two hosts, a dnsaddr tree for two peers, a loop, and a broken name.
dns::TableResolver zone() {
    dns::TableResolver z;
    z.a["a.example"] = {addr("10.0.0.1"), addr("10.0.0.2")};
    z.aaaa["a.example"] = {addr("2001:db8::1")};
    z.a["v4only.example"] = {addr("10.0.0.9")};
    z.aaaa["v6only.example"] = {addr("2001:db8::9")};
    z.txt["_dnsaddr.boot.example"] = {
        "dnsaddr=/dnsaddr/east.boot.example",
        "dnsaddr=/ip4/10.1.0.1/tcp/4001/p2p/" + peer(1),
        "v=spf1 -all",                          // not a dnsaddr record
        "dnsaddr=/ip4/10.1.0.3/tcp/4001/p2p/" + peer(2),
        "dnsaddr=not an address",               // costs only itself
    };
    z.txt["_dnsaddr.east.boot.example"] = {
        "dnsaddr=/dns4/v4only.example/tcp/4002/p2p/" + peer(1),
        "dnsaddr=/ip4/10.1.0.4/tcp/4001/p2p/" + peer(2),
    };
    // The record names its own parent, so no answer ever yields an address and only a bound on the
    // recursion can end it.
    z.txt["_dnsaddr.loop.example"] = {"dnsaddr=/dnsaddr/loop.example"};
    // The key is the bare host name. A dnsaddr lookup asks for `_dnsaddr.broken.example` instead,
    // which has no entry here, so that case expects "no addresses" and not the failure text.
    z.failing["broken.example"] = "server failure";
    return z;
}

// Shared by the table-driven resolve tests, against the in-memory table and against the name
// server. An empty `resolved` selects the error branch, so a case cannot express success with no
// addresses.
struct Case {
    std::string address;
    std::vector<std::string> resolved;  ///< empty: `error` instead
    std::string error;
};

TEST(DnsResolve, AddressFormsResolveToDialAddresses) {
    const std::string p1 = peer(1), p2 = peer(2);
    const std::vector<Case> cases = {
        {"/ip4/1.2.3.4/tcp/5", {"/ip4/1.2.3.4/tcp/5"}, ""},
        {"/dns4/a.example/tcp/1/p2p/" + p1, {"/ip4/10.0.0.1/tcp/1/p2p/" + p1, "/ip4/10.0.0.2/tcp/1/p2p/" + p1}, ""},
        {"/dns6/a.example/tcp/1", {"/ip6/2001:db8::1/tcp/1"}, ""},
        {"/dns/a.example/udp/7/quic-v1", {"/ip4/10.0.0.1/udp/7/quic-v1", "/ip4/10.0.0.2/udp/7/quic-v1",
                                          "/ip6/2001:db8::1/udp/7/quic-v1"}, ""},
        {"/dns/v6only.example/tcp/1", {"/ip6/2001:db8::9/tcp/1"}, ""},
        {"/dns4/v6only.example/tcp/1", {}, "no addresses for /dns4/v6only.example/tcp/1"},
        {"/dns6/v4only.example/tcp/1", {}, "no addresses for /dns6/v4only.example/tcp/1"},
        {"/dns4/nowhere.example/tcp/1", {}, "no addresses for /dns4/nowhere.example/tcp/1"},
        {"/dns4/broken.example/tcp/1", {}, "DNS lookup of broken.example failed: server failure"},
        // Every entry of the tree, nested names resolved too.
        {"/dnsaddr/boot.example",
         {"/ip4/10.0.0.9/tcp/4002/p2p/" + p1, "/ip4/10.1.0.4/tcp/4001/p2p/" + p2, "/ip4/10.1.0.1/tcp/4001/p2p/" + p1,
          "/ip4/10.1.0.3/tcp/4001/p2p/" + p2},
         ""},
        // Only the dialled peer's entries.
        {"/dnsaddr/boot.example/p2p/" + p2, {"/ip4/10.1.0.4/tcp/4001/p2p/" + p2, "/ip4/10.1.0.3/tcp/4001/p2p/" + p2},
         ""},
        {"/dnsaddr/boot.example/p2p/" + peer(3), {}, "no addresses for /dnsaddr/boot.example/p2p/" + peer(3)},
        {"/dnsaddr/loop.example", {}, "dnsaddr nesting deeper than 4 at /dnsaddr/loop.example"},
        {"/dnsaddr/broken.example", {}, "no addresses for /dnsaddr/broken.example"},  // only the TXT name fails
    };
    runtime::Runtime rt({.worker_threads = 1});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        // The table counts its lookups, so each case starts with a fresh one and nothing carries
        // over from the case before.
        auto resolver = zone();
        auto out = rt.block_on(dns::resolve(resolver, ma(c.address)));
        // There are two layers of result: `out` says whether the task itself finished, `*out`
        // whether the resolve succeeded. The outer one has to be checked before the inner one is
        // read.
        ASSERT_TRUE(out);
        if (c.resolved.empty()) {
            ASSERT_FALSE(*out);
            EXPECT_EQ(out->error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(*out) << out->error().message();
        std::vector<std::string> got;
        for (const auto& a : **out) got.push_back(a.to_string());
        // Vector equality also pins the order: for `/dns/a.example` both IPv4 addresses come
        // before the IPv6 one, and dnsaddr entries follow the order of their records.
        EXPECT_EQ(got, c.resolved);
    }
}

TEST(DnsResolve, BoundsCapAHostileZone) {
    runtime::Runtime rt({.worker_threads = 1});
    // A wide tree: every level lists many subtrees, and one host per leaf.
    dns::TableResolver wide;
    // Every one of the 40 records at a level names the same next level. Followed without a bound,
    // the first four levels alone would cost 1 + 40 + 1600 + 64000 lookups.
    for (int level = 0; level < 6; ++level) {
        auto& records = wide.txt["_dnsaddr.l" + std::to_string(level) + ".example"];
        for (int i = 0; i < 40; ++i) records.push_back("dnsaddr=/dnsaddr/l" + std::to_string(level + 1) + ".example");
    }
    auto out = rt.block_on(dns::resolve(wide, ma("/dnsaddr/l0.example")));
    ASSERT_TRUE(out);
    ASSERT_FALSE(*out);
    // Only the start of the message is compared, so the test does not fix which level's name was
    // being looked up when the bound was hit.
    EXPECT_TRUE(out->error().message().starts_with("more than 32 DNS lookups for l")) << out->error().message();
    // The zone mentions just seven different names, l0 to l6, so reaching 32 shows that repeated
    // names are asked again and each counts. The count also stops at the bound itself: the 33rd
    // lookup is refused before it reaches the resolver.
    EXPECT_EQ(wide.lookups, 32u);

    // A record count bound: only the first 2 records of an answer are read.
    dns::TableResolver many;
    for (int i = 0; i < 5; ++i)
        many.txt["_dnsaddr.many.example"].push_back("dnsaddr=/ip4/10.2.0." + std::to_string(i) + "/tcp/1");
    // Only `max_records` is set here; the other limits keep their defaults. Each record holds one
    // plain address, so five records cut to two give exactly two addresses.
    auto few = rt.block_on(dns::resolve(many, ma("/dnsaddr/many.example"), {.max_records = 2}));
    ASSERT_TRUE(few && *few);
    EXPECT_EQ((**few).size(), 2u);

    // A loop ends at the depth bound after exactly that many lookups.
    auto loop = zone();
    // Each pass through the loop costs one TXT lookup and one level. With a depth of 3 the name is
    // asked three times, and the fourth nesting is refused without a lookup.
    auto cut = rt.block_on(dns::resolve(loop, ma("/dnsaddr/loop.example"), {.max_depth = 3}));
    ASSERT_TRUE(cut && !*cut);
    EXPECT_EQ(loop.lookups, 3u);
}

/// Builds an answer message: one question for `name`, then the records.
Bytes answer(const std::vector<std::pair<std::uint16_t, std::vector<std::string>>>& records) {
    // The 12-byte DNS header: id, response flags, one question, then the answer count and two
    // empty sections. The answer count is written into a single byte, so the helper suits at most
    // 255 records.
    Bytes m = {0x12, 0x34, 0x81, 0x80, 0x00, 0x01, 0x00, static_cast<std::uint8_t>(records.size()), 0, 0, 0, 0};
    // A DNS name is a run of length-prefixed labels. These two take 9 and 2 bytes, and the closing
    // zero is added with the question's type and class.
    for (const char* label : {"_dnsaddr", "x"}) {
        m.push_back(static_cast<std::uint8_t>(std::strlen(label)));
        m.insert(m.end(), label, label + std::strlen(label));
    }
    // End of the name, then type 16 (TXT) and class 1 (IN). Header, name and these fields make 12
    // + 12 + 4 bytes, so the first record starts at offset 28, which the far-pointer case relies
    // on.
    m.insert(m.end(), {0, 0x00, 0x10, 0x00, 0x01});
    for (const auto& [type, strings] : records) {
        Bytes data;
        for (const auto& s : strings) {
            // Each TXT string carries a one-byte length, so a string passed in must not exceed 255
            // bytes; longer text has to be split into several strings of one record.
            data.push_back(static_cast<std::uint8_t>(s.size()));
            data.insert(data.end(), s.begin(), s.end());
        }
        // The record's name is the compression pointer 0xc00c, which refers back to offset 12,
        // where the question's name begins. Type, class, a TTL of 60 and a two-byte data length
        // follow, 12 bytes before the data.
        m.insert(m.end(), {0xc0, 0x0c, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0x00,
                           0x01, 0, 0, 0, 60, static_cast<std::uint8_t>(data.size() >> 8),
                           static_cast<std::uint8_t>(data.size())});
        m.insert(m.end(), data.begin(), data.end());
    }
    return m;
}

TEST(DnsAnswer, ReadsTxtRecordsAndRefusesBrokenMessages) {
    // One answer covers three rules: the strings of a TXT record are joined with nothing between
    // them, the type 5 (CNAME) record is passed over, and a TXT record without strings still
    // yields an empty entry.
    const Bytes good = answer({{16, {"dnsaddr=/ip4/1.2.3.4", "/tcp/1"}}, {5, {"alias"}}, {16, {}}});
    auto txt = dns::read_txt_answer(good);
    ASSERT_TRUE(txt) << txt.error();
    EXPECT_EQ(*txt, (std::vector<std::string>{"dnsaddr=/ip4/1.2.3.4/tcp/1", ""}));

    struct Broken {
        const char* name;
        Bytes bytes;
        std::string error;
    };
    Bytes cut_record = answer({{16, {"abc"}}});
    // The record declares 4 data bytes, a length byte and "abc". Dropping the last two leaves the
    // declared length pointing beyond the message.
    cut_record.erase(cut_record.end() - 2, cut_record.end());
    Bytes long_string = answer({{16, {"abc"}}});
    // The last four bytes are the string's length and "abc", so this changes the 3 to 9 while the
    // record's own length stays 4. The string must be checked against its record, not just against
    // the message.
    long_string[long_string.size() - 4] = 9;  // the string claims more than its record holds
    Bytes far_pointer = answer({{16, {"abc"}}});
    far_pointer[28] = 0xff;
    far_pointer[29] = 0xff;  // the record's name points past the message
    Bytes endless = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    // The header promises one question, but its name is 200 one-byte labels with no closing zero.
    // The reader has to give up when the bytes run out.
    for (int i = 0; i < 200; ++i) endless.insert(endless.end(), {1, 'a'});
    const std::vector<Broken> cases = {
        {"short header", Bytes(5, 0), "answer shorter than its header"},
        {"cut record", cut_record, "record data runs past the answer"},
        {"long string", long_string, "TXT string runs past its record"},
        {"far pointer", far_pointer, "answer ends inside a record"},
        {"endless name", endless, "answer ends inside its question"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = dns::read_txt_answer(c.bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(DnsTransport, UnreadableResolverConfigurationIsAnError) {
    runtime::Runtime rt({.worker_threads = 1});
    // Both messages here end in the operating system's error text, so they depend on the
    // platform's wording as well as on the path being included.
    auto r = dns::SystemResolver::from_system({.resolv_conf = "/nonexistent/resolv.conf"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "resolver configuration /nonexistent/resolv.conf: No such file or directory");
    // A directory opens but cannot be read as a file.
    auto dir = dns::SystemResolver::from_system({.resolv_conf = "/tmp"});
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().message(), "resolver configuration /tmp: Is a directory");
    auto t = dns::Transport(std::make_shared<dns::TableResolver>());
    // Listening fails at once, with no task to run, and the empty table is given only because the
    // transport needs a resolver.
    auto l = t.listen(rt.handle(), ma("/dns4/localhost/tcp/0"));
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().message(), "Multiaddr is not supported: /dns4/localhost/tcp/0");
}

TEST(DnsTransport, NameWithoutAddressesIsATransportError) {
    runtime::Runtime rt({.worker_threads = 1});
    dns::Transport t(std::make_shared<dns::TableResolver>(zone()));
    auto up = rt.block_on(t.dial(ma("/dns4/nowhere.example/tcp/1"), test_identity(1)));
    ASSERT_TRUE(up);
    ASSERT_FALSE(*up);
    // An empty lookup result reaches the caller as an I/O error with the same text `dns::resolve`
    // gives, so the dialled address stays visible in the message.
    EXPECT_EQ(up->error().kind, TransportError::Kind::Io);
    EXPECT_EQ(up->error().message(), "no addresses for /dns4/nowhere.example/tcp/1");
}

/// A resolver that never answers: the dial's set-up limit covers the lookup.
struct SilentResolver final : dns::Resolver {
    Task<Result<std::vector<ip::address>, dns::Error>> lookup_ip(std::string, dns::Family) override {
        // An hour is far beyond the 50 ms limit of the test below. If the limit did not cover the
        // lookup, the dial would wait it out and then see an empty list, which is an I/O error and
        // not a timeout.
        co_await runtime::sleep_for(std::chrono::hours(1));
        co_return std::vector<ip::address>{};
    }
    Task<Result<std::vector<std::string>, dns::Error>> lookup_txt(std::string) override {
        co_await runtime::sleep_for(std::chrono::hours(1));
        co_return std::vector<std::string>{};
    }
};

TEST(DnsTransport, LookupCountsInsideTheSetUpLimit) {
    runtime::Runtime rt({.worker_threads = 1});
    UpgradeConfig quick;
    quick.setup_timeout = std::chrono::milliseconds(50);
    dns::Transport t(std::make_shared<SilentResolver>(), quick);
    auto up = rt.block_on(t.dial(ma("/dns4/slow.example/tcp/1"), test_identity(1)));
    ASSERT_TRUE(up);
    ASSERT_FALSE(*up);
    EXPECT_EQ(up->error().kind, TransportError::Kind::Timeout);
}

TEST(DnsTransport, DialsASwarmByNameThroughTheSystemResolver) {
    runtime::Runtime rt({.worker_threads = 4});
    // A lambda coroutine reads its captures from the closure object. The temporary closure lives
    // until the end of this full expression, and `block_on` returns within it, so the captures
    // stay valid. Storing the task and running it later would break that.
    auto outcome = rt.block_on([&]() -> Task<void> {
        SwarmConfig config;
        // Nothing opens a stream on these connections, so a long idle timeout keeps them from
        // being closed as idle while the test is still looking at them.
        config.idle_connection_timeout = std::chrono::seconds(60);
        Swarm<connection_limits::Behaviour> server(rt.handle(), test_identity(2), connection_limits::Behaviour({}),
                                                   config);
        // Port 0 lets the system choose a free port; the real one is then read from the second
        // component of the listen address.
        CO_ASSERT(server.listen(ma("/ip4/127.0.0.1/tcp/0")));
        const auto port = first_listen_addr(server).components()[1].port();
        CO_ASSERT(port);
        auto resolver = dns::SystemResolver::from_system();
        CO_ASSERT(resolver);
        metrics::Registry registry;
        auto bandwidth = std::make_shared<const Bandwidth>(registry);
        dns::Transport transport(*resolver, {}, bandwidth);
        const auto name = ma("/dns4/localhost/tcp/" + std::to_string(*port) + "/p2p/" + peer(2));
        // Spawned rather than awaited: the handshake needs both ends, and the server is driven by
        // this coroutine in the next step.
        auto dial = rt.handle().spawn(transport.dial(name, test_identity(1)));
        bool accepted = false;
        CO_ASSERT(co_await drive_one(server, [&](const auto& e) {
            if (auto* c = std::get_if<swarm_event::ConnectionEstablished>(&e)) accepted = c->peer.to_base58() == peer(1);
            return accepted;
        }));
        auto up = co_await dial.join();
        CO_ASSERT(up && *up);
        EXPECT_EQ((*up)->remote.to_base58(), peer(2));
        (*up)->muxer->close();
        // The bytes are counted under the protocols of the resolved address, `/ip4/tcp`, although
        // the dial was given a `/dns4` name.
        const auto sent = bandwidth->family().get({{"protocols", "/ip4/tcp"}, {"direction", "outbound"}});
        CO_ASSERT(sent);
        EXPECT_GT(sent->get(), 0u);

        // The name and port lead to the same server, whose identity is seed 2, while the address
        // demands seed 3. The connection is therefore made and then refused by the dialler once
        // the remote's identity is known, which the server sees as a failed incoming connection.
        auto wrong = rt.handle().spawn(transport.dial(
            ma("/dns4/localhost/tcp/" + std::to_string(*port) + "/p2p/" + peer(3)), test_identity(1)));
        CO_ASSERT(co_await drive_one(server, [&](const auto& e) {
            return std::get_if<swarm_event::IncomingConnectionError>(&e) != nullptr;
        }));
        auto refused = co_await wrong.join();
        CO_ASSERT(refused && !*refused);
        EXPECT_EQ(refused->error().message(), "wrong peer id");
    }());
    ASSERT_TRUE(outcome) << outcome.error().message();
}

TEST(DnsTransport, SwarmDialsNamesThroughItsResolver) {
    runtime::Runtime rt({.worker_threads = 4});
    auto outcome = rt.block_on([&]() -> Task<void> {
        SwarmConfig config;
        config.idle_connection_timeout = std::chrono::seconds(60);
        Swarm<connection_limits::Behaviour> server(rt.handle(), test_identity(2), connection_limits::Behaviour({}),
                                                   config);
        CO_ASSERT(server.listen(ma("/ip4/127.0.0.1/tcp/0")));
        const auto port = std::to_string(*first_listen_addr(server).components()[1].port());
        auto table = std::make_shared<dns::TableResolver>();
        table->a["node.test"] = {addr("127.0.0.1")};
        struct Case {
            std::string address;
            bool resolver;
            std::string failure;  // empty: it connects
        };
        // The second and third cases separate two failures: a resolver that finds nothing, and no
        // resolver at all, where the name is unsupported even though `node.test` is in the table.
        // The swarm puts the dialled address before the reason, so it appears twice in the text.
        const std::vector<Case> cases = {
            {"/dns4/node.test/tcp/" + port + "/p2p/" + peer(2), true, ""},
            {"/dns4/nowhere.test/tcp/" + port + "/p2p/" + peer(2), true,
             "transport failed: /dns4/nowhere.test/tcp/" + port + "/p2p/" + peer(2) + ": no addresses for " +
                 "/dns4/nowhere.test/tcp/" + port + "/p2p/" + peer(2)},
            {"/dns4/node.test/tcp/" + port + "/p2p/" + peer(2), false,
             "transport failed: /dns4/node.test/tcp/" + port + "/p2p/" + peer(2) +
                 ": Multiaddr is not supported: /dns4/node.test/tcp/" + port + "/p2p/" + peer(2)},
        };
        for (const auto& c : cases) {
            SwarmConfig dial_config = config;
            if (c.resolver) dial_config.resolver = table;
            Swarm<connection_limits::Behaviour> client(rt.handle(), test_identity(1),
                                                       connection_limits::Behaviour({}), dial_config);
            // This only starts the dial. How it ended arrives later as an event, which is why both
            // outcomes are collected below and the drive stops at whichever comes first.
            CO_ASSERT(client.dial(DialOpts::to_address(ma(c.address))));
            std::optional<std::string> failure;
            std::optional<Multiaddr> dialled;
            CO_ASSERT(co_await drive(client, server, [&](int side, const auto& e) {
                // Side 0 is the client, the first swarm passed to `drive`. The server reports the
                // connection too, with its own endpoint, so its events must not fill in `dialled`.
                if (side != 0) return false;
                if (auto* x = std::get_if<swarm_event::ConnectionEstablished>(&e)) dialled = x->endpoint.address;
                if (auto* x = std::get_if<swarm_event::OutgoingConnectionError>(&e)) failure = x->error.message();
                return dialled || failure;
            }));
            if (c.failure.empty()) {
                CO_ASSERT(dialled);
                EXPECT_EQ(*dialled, ma(c.address)) << c.address;  // the endpoint keeps the name dialled
            } else {
                CO_ASSERT(failure);
                EXPECT_EQ(*failure, c.failure) << c.address;
            }
        }
    }());
    ASSERT_TRUE(outcome) << outcome.error().message();
}

// ---------------------------------------------------------------- the system resolver

TEST(DnsSystemResolver, ReadsTheResolverConfiguration) {
    struct Conf {
        const char* name;
        std::string text;
        std::vector<std::string> servers;
        long timeout_ms;
        unsigned attempts;
    };
    const std::vector<Conf> cases = {
        {"empty: the local server", "", {"127.0.0.1:53"}, 5000, 2},
        {"comments, search and a scoped address",
         "# comment\n; another\nsearch example.org\nnameserver 10.0.0.1 # trailing\nnameserver\tfe80::1%lo\r\n",
         {"10.0.0.1:53", "[fe80::1%lo]:53"}, 5000, 2},
        {"at most three, bad ones skipped",
         "nameserver 1.1.1.1\nnameserver not-an-ip\nnameserver 2.2.2.2\nnameserver 3.3.3.3\nnameserver 4.4.4.4\n",
         {"1.1.1.1:53", "2.2.2.2:53", "3.3.3.3:53"}, 5000, 2},
        {"options, clamped", "options ndots:2 timeout:1 attempts:9\nnameserver 9.9.9.9", {"9.9.9.9:53"}, 1000, 5},
        {"bad option values kept at their defaults", "options timeout:x attempts:\n", {"127.0.0.1:53"}, 5000, 2},
        {"an overlong timeout", "options timeout:600", {"127.0.0.1:53"}, 30000, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = dns::read_resolv_conf(c.text);
        std::vector<std::string> servers;
        for (const auto& e : s.servers) {
            std::ostringstream out;
            // Streaming an endpoint adds the port and puts IPv6 in brackets. The scope is held as
            // an interface number and printed back by name, so the `%lo` case relies on an
            // interface called `lo`.
            out << e;
            servers.push_back(out.str());
        }
        EXPECT_EQ(servers, c.servers);
        EXPECT_EQ(s.timeout.count(), c.timeout_ms);
        EXPECT_EQ(s.attempts, c.attempts);
    }
    dns::SystemSettings hosts;
    // Three entries come from two usable lines: `localhost` twice, once per family, and
    // `Node.Local`, which is stored in lower case. Text after `#` and the line without a valid
    // address add nothing.
    dns::read_hosts("127.0.0.1 localhost Node.Local # x\n::1 localhost\nbogus line\n#10.0.0.1 commented\n", hosts);
    EXPECT_EQ(hosts.hosts.size(), 3u);
    EXPECT_EQ(hosts.hosts.count("node.local"), 1u);
}

TEST(DnsSystemResolver, WritesQueriesOnlyForWellFormedNames) {
    auto q = dns::make_query(0xabcd, "a.example.", 16);
    ASSERT_TRUE(q) << q.error();
    // Header with the given id, the recursion-desired flag and one question, then the labels, type
    // 16 and class 1. The trailing dot of `a.example.` adds no label of its own.
    const Bytes expected = {0xab, 0xcd, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 7, 'e', 'x', 'a', 'm', 'p', 'l',
                            'e', 0, 0, 16, 0, 1};
    EXPECT_EQ(*q, expected);
    const std::string label63(63, 'x'), label64(64, 'x');
    EXPECT_TRUE(dns::make_query(1, label63 + ".example", 1));
    struct Bad {
        std::string name, error;
    };
    std::string long_name;
    // Every label is a legal 63 bytes, but five of them with their dots come to 320 characters, so
    // only the limit on the whole name can refuse it.
    for (int i = 0; i < 5; ++i) long_name += label63 + ".";
    const std::vector<Bad> cases = {
        {"", "empty name"},
        {".", "empty name"},
        {"a..example", "empty label in a..example"},
        {label64 + ".example", "label longer than 63 bytes in " + label64 + ".example"},
        {long_name + "x", "name longer than 255 bytes: " + long_name + "x"},
    };
    for (const auto& c : cases) {
        auto r = dns::make_query(1, c.name, 1);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error);
    }
}

/// A zone for the test's name server: hosts of both families, a dnsaddr
/// tree naming two peers, a loop, a failing name and an answer too long for
/// one datagram.
DnsStub::Zone served_zone() {
    DnsStub::Zone z;
    z.a["host.test"] = {"10.0.0.1", "10.0.0.2"};
    z.aaaa["host.test"] = {"2001:db8::1"};
    z.a["v4.test"] = {"10.0.0.9"};
    z.aaaa["v6.test"] = {"2001:db8::9"};
    z.txt["_dnsaddr.boot.test"] = {
        "dnsaddr=/dnsaddr/east.boot.test",
        "dnsaddr=/ip4/10.1.0.1/tcp/4001/p2p/" + peer(1),
        "v=spf1 -all",
        "dnsaddr=/ip4/10.1.0.3/tcp/4001/p2p/" + peer(2),
    };
    z.txt["_dnsaddr.east.boot.test"] = {
        "dnsaddr=/dns4/v4.test/tcp/4002/p2p/" + peer(1),
        "dnsaddr=/ip4/10.1.0.4/tcp/4001/p2p/" + peer(2),
    };
    z.txt["_dnsaddr.loop.test"] = {"dnsaddr=/dnsaddr/loop.test"};
    // Even without the peer id, a record takes at least 13 bytes of framing and 35 of text, so
    // twelve exceed 576 bytes. That is over the classic 512-byte DNS datagram, and the queries
    // carry no extension asking for more.
    for (int i = 0; i < 12; ++i)
        z.txt["_dnsaddr.big.test"].push_back("dnsaddr=/ip4/10.3.0." + std::to_string(i) + "/tcp/4001/p2p/" + peer(1));
    z.failing.insert("failing.test");
    return z;
}

TEST(DnsSystemResolver, ResolvesThroughANameServer) {
    DnsStub stub(served_zone());
    // The stub's settings replace the system's, and the checks below confirm that its port is used
    // in place of 53.
    auto resolver = dns::SystemResolver::from_system(stub.config());
    ASSERT_TRUE(resolver) << resolver.error().message();
    ASSERT_EQ((*resolver)->settings().servers.size(), 1u);
    EXPECT_EQ((*resolver)->settings().servers[0].port(), stub.port());

    const std::string p1 = peer(1), p2 = peer(2);
    std::vector<std::string> big;
    for (int i = 0; i < 12; ++i) big.push_back("/ip4/10.3.0." + std::to_string(i) + "/tcp/4001/p2p/" + p1);
    // `HOST.test.` shows that neither letter case nor a trailing dot stops a name from being
    // found. The rest mirrors the in-memory zone, so both resolvers are held to the same results.
    const std::vector<Case> cases = {
        {"/dns4/host.test/tcp/1/p2p/" + p1, {"/ip4/10.0.0.1/tcp/1/p2p/" + p1, "/ip4/10.0.0.2/tcp/1/p2p/" + p1}, ""},
        {"/dns6/host.test/tcp/1", {"/ip6/2001:db8::1/tcp/1"}, ""},
        {"/dns/HOST.test./tcp/1", {"/ip4/10.0.0.1/tcp/1", "/ip4/10.0.0.2/tcp/1", "/ip6/2001:db8::1/tcp/1"}, ""},
        {"/dns/v6.test/tcp/1", {"/ip6/2001:db8::9/tcp/1"}, ""},
        {"/dns4/v6.test/tcp/1", {}, "no addresses for /dns4/v6.test/tcp/1"},
        {"/dns4/nowhere.test/tcp/1", {}, "no addresses for /dns4/nowhere.test/tcp/1"},
        {"/dns4/failing.test/tcp/1", {}, "DNS lookup of failing.test failed: server failure"},
        {"/dnsaddr/boot.test/p2p/" + p2, {"/ip4/10.1.0.4/tcp/4001/p2p/" + p2, "/ip4/10.1.0.3/tcp/4001/p2p/" + p2}, ""},
        {"/dnsaddr/boot.test/p2p/" + p1, {"/ip4/10.0.0.9/tcp/4002/p2p/" + p1, "/ip4/10.1.0.1/tcp/4001/p2p/" + p1}, ""},
        {"/dnsaddr/loop.test", {}, "dnsaddr nesting deeper than 4 at /dnsaddr/loop.test"},
        {"/dnsaddr/big.test", big, ""},  // truncated over UDP: asked again over TCP
    };
    runtime::Runtime rt({.worker_threads = 1});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto out = rt.block_on(dns::resolve(**resolver, ma(c.address)));
        ASSERT_TRUE(out);
        if (c.resolved.empty()) {
            ASSERT_FALSE(*out);
            EXPECT_EQ(out->error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(*out) << out->error().message();
        std::vector<std::string> got;
        for (const auto& a : **out) got.push_back(a.to_string());
        EXPECT_EQ(got, c.resolved);
    }
    // One resolver and one stub serve all the cases, so this is a total: `big.test` alone fell
    // back to TCP, and only once.
    EXPECT_EQ(stub.tcp_queries.load(), 1);
}

TEST(DnsSystemResolver, HostsFileAnswersFirstAndASilentServerIsALookupError) {
    DnsStub stub(served_zone());
    {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the resolver reads it.
        std::ofstream(stub.resolv_conf() + ".hosts") << "127.0.0.5 host.test\n";
        auto config = stub.config();
        config.hosts = stub.resolv_conf() + ".hosts";
        auto resolver = dns::SystemResolver::from_system(config);
        // Removing the file before any lookup shows that its entries were loaded when the resolver
        // was built. Doing it ahead of the assertion also means a failure leaves no file behind.
        std::remove(config.hosts.c_str());
        ASSERT_TRUE(resolver);
        runtime::Runtime rt({.worker_threads = 1});
        auto v4 = rt.block_on((*resolver)->lookup_ip("host.test", dns::Family::V4));
        ASSERT_TRUE(v4 && *v4);
        EXPECT_EQ(**v4, std::vector<ip::address>{addr("127.0.0.5")});
        EXPECT_EQ(stub.udp_queries.load(), 0);
        // The hosts file has no IPv6 entry: the server is asked.
        auto v6 = rt.block_on((*resolver)->lookup_ip("host.test", dns::Family::V6));
        ASSERT_TRUE(v6 && *v6);
        EXPECT_EQ(**v6, std::vector<ip::address>{addr("2001:db8::1")});
    }
    // Nobody serves on the port: the lookup fails, it does not hang.
    std::uint16_t closed = 0;
    {
        // The stub is created only to obtain a port that was just in use; leaving the block
        // destroys it, so nothing answers there.
        DnsStub gone({});
        closed = gone.port();
    }
    runtime::Runtime rt({.worker_threads = 1});
    // The second argument replaces the usual port 53. One attempt of one second keeps the wait
    // short whether the port refuses the query or stays silent.
    dns::SystemSettings settings = dns::read_resolv_conf("nameserver 127.0.0.1\noptions timeout:1 attempts:1", closed);
    dns::SystemResolver silent(settings);
    auto r = rt.block_on(silent.lookup_txt("_dnsaddr.boot.test"));
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().message(), "DNS lookup of _dnsaddr.boot.test failed: no answer from the name servers");
}

TEST(DnsSystemResolver, SwarmDialsAPeerByItsName) {
    DnsStub::Zone zone;
    zone.a["node.test"] = {"127.0.0.1"};
    // Declared before the resolver and the runtime, so it is destroyed after them and the server
    // outlives whatever may still query it.
    DnsStub stub(zone);
    auto resolver = dns::SystemResolver::from_system(stub.config());
    ASSERT_TRUE(resolver);
    runtime::Runtime rt({.worker_threads = 4});
    auto outcome = rt.block_on([&]() -> Task<void> {
        SwarmConfig config;
        config.idle_connection_timeout = std::chrono::seconds(60);
        Swarm<connection_limits::Behaviour> server(rt.handle(), test_identity(2), connection_limits::Behaviour({}),
                                                   config);
        CO_ASSERT(server.listen(ma("/ip4/127.0.0.1/tcp/0")));
        const auto port = std::to_string(*first_listen_addr(server).components()[1].port());
        SwarmConfig dial_config = config;
        // Only the client gets the resolver; the server listens on a plain IP address and needs
        // none.
        dial_config.resolver = *resolver;
        Swarm<connection_limits::Behaviour> client(rt.handle(), test_identity(1), connection_limits::Behaviour({}),
                                                   dial_config);
        const auto named = ma("/dns4/node.test/tcp/" + port + "/p2p/" + peer(2));
        CO_ASSERT(client.dial(DialOpts::to_address(named)));
        std::optional<Multiaddr> dialled;
        std::optional<std::string> failure;
        CO_ASSERT(co_await drive(client, server, [&](int side, const auto& e) {
            if (side != 0) return false;
            if (auto* x = std::get_if<swarm_event::ConnectionEstablished>(&e)) dialled = x->endpoint.address;
            if (auto* x = std::get_if<swarm_event::OutgoingConnectionError>(&e)) failure = x->error.message();
            return dialled || failure;
        }));
        CO_ASSERT(dialled);
        EXPECT_EQ(*dialled, named);
        // Listening on a name is refused, whatever the resolver.
        auto listen = client.listen(ma("/dns4/node.test/tcp/0"));
        CO_ASSERT(!listen);
        EXPECT_EQ(listen.error().message(), "Multiaddr is not supported: /dns4/node.test/tcp/0");
    }());
    ASSERT_TRUE(outcome) << outcome.error().message();
}

}  // namespace
}  // namespace tessaril::libp2p::testing
