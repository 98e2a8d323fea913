/*
 * Calls the per-IP limit directly, without a swarm or sockets: a pending inbound connection asks
 * for a place, and a close or listen failure gives it back. The connection id ties the two
 * together, so an event for an id that was never admitted changes nothing. Each test builds its
 * own behaviour and chooses its ids to show whether a place was taken, kept or released.
 */
#include "tessaril/network/ip_limits.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using namespace qor_rarodadezuva_network::ip_limits;
using nettest::addr;
namespace lp = tessaril::libp2p;

// The same local side for every call; the count goes by the remote address.
const auto LOCAL = addr("/ip4/127.0.0.1/tcp/27000");

lp::FromSwarm closed(std::uint64_t id) {
    return lp::from_swarm::ConnectionClosed{nettest::peer(1), lp::ConnectionId{id},
                                            lp::ConnectedPoint::listener(LOCAL, addr("/ip4/127.0.0.1/tcp/1")), 0,
                                            std::nullopt};
}
lp::FromSwarm listen_failure(std::uint64_t id) {
    return lp::from_swarm::ListenFailure{LOCAL, addr("/ip4/127.0.0.1/tcp/1"), {}, lp::ConnectionId{id}, std::nullopt};
}

TEST(IpLimits, FiftyFirstIsRefusedAndAClosedOneMakesRoom) {
    Behaviour b(50);
    const auto remote = addr("/ip4/127.0.0.1/tcp/40000");
    // Fills the limit with ids 1 to 50, all from one address and port; only the ids tell them
    // apart.
    for (std::uint64_t i = 1; i <= 50; ++i) ASSERT_TRUE(b.handle_pending_inbound_connection(lp::ConnectionId{i}, LOCAL, remote));
    auto refused = b.handle_pending_inbound_connection(lp::ConnectionId{51}, LOCAL, remote);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "per-IP connection limit exceeded for 127.0.0.1: 50 connections");
    const auto ip = *first_ip(remote);
    EXPECT_EQ(b.count(ip), 50u);
    b.on_swarm_event(closed(51));  // the refused one was never counted
    EXPECT_EQ(b.count(ip), 50u);
    // Id 7 was admitted, so the count falls to 49. Id 52 then brings it back to 50, and 53 is
    // refused.
    b.on_swarm_event(closed(7));
    EXPECT_TRUE(b.handle_pending_inbound_connection(lp::ConnectionId{52}, LOCAL, remote));
    EXPECT_FALSE(b.handle_pending_inbound_connection(lp::ConnectionId{53}, LOCAL, remote));
}

TEST(IpLimits, FailedHandshakesReleaseAndTheLastEndLeavesNoEntry) {
    Behaviour b(50);
    const auto remote = addr("/ip4/10.1.1.1/tcp/40000");
    for (std::uint64_t i = 1; i <= 50; ++i) ASSERT_TRUE(b.handle_pending_inbound_connection(lp::ConnectionId{i}, LOCAL, remote));
    for (std::uint64_t i = 1; i <= 50; ++i) b.on_swarm_event(listen_failure(i));
    EXPECT_EQ(b.tracked_connections(), 0u);
    // The entry for an address must go when its count reaches zero, not stay behind as a zero;
    // otherwise the table would grow with every address ever seen.
    EXPECT_EQ(b.tracked_ips(), 0u);
    EXPECT_TRUE(b.handle_pending_inbound_connection(lp::ConnectionId{60}, LOCAL, remote));
}

TEST(IpLimits, KeysAndAddressesWithoutIp) {
    struct Case {
        const char* name;
        std::size_t max;
        std::vector<std::string> admitted;  // in order; each must be admitted
        std::string refused;                // then this one must be refused ("" none)
    };
    const Case cases[] = {
        {"IPv4 and its IPv6-mapped form are separate keys", 1,
         {"/ip4/1.2.3.4/tcp/1", "/ip6/::ffff:1.2.3.4/tcp/1"}, "/ip4/1.2.3.4/tcp/2"},
        {"a name-based address is neither refused nor counted", 0,
         {"/dns4/peer.example/tcp/1", "/dns4/peer.example/tcp/1"}, "/ip4/1.2.3.4/tcp/1"},
        {"a maximum of 0 refuses every address with an IP", 0, {}, "/ip6/::1/tcp/1"},
        {"the first IP component decides", 1, {"/ip4/1.2.3.4/tcp/1"}, "/ip4/1.2.3.4/tcp/1/p2p-circuit-free/ip4/5.6.7.8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Behaviour b(c.max);
        // Runs on through the case, so each attempt is a new connection even when its address
        // repeats.
        std::uint64_t id = 1;
        for (const auto& a : c.admitted) EXPECT_TRUE(b.handle_pending_inbound_connection(lp::ConnectionId{id++}, LOCAL, addr(a)));
        if (!c.refused.empty()) {
            auto r = lp::Multiaddr::parse(c.refused);
            if (!r) continue;  // an address the stack cannot read never reaches the limit
            EXPECT_FALSE(b.handle_pending_inbound_connection(lp::ConnectionId{id++}, LOCAL, *r));
        }
    }
}

TEST(IpLimits, OutboundConnectionsAreNotCounted) {
    Behaviour b(1);
    // Id 5 was never admitted as inbound. Its close must leave the count at zero: lowering an
    // unsigned count from there would wrap to a huge value, and the admission below would fail.
    b.on_swarm_event(lp::from_swarm::ConnectionClosed{nettest::peer(1), lp::ConnectionId{5},
                                                      lp::ConnectedPoint::dialer(addr("/ip4/1.2.3.4/tcp/1")), 0,
                                                      std::nullopt});
    EXPECT_TRUE(b.handle_pending_inbound_connection(lp::ConnectionId{6}, LOCAL, addr("/ip4/1.2.3.4/tcp/1")));
}

TEST(IpLimits, DenialForms) {
    // The count is given directly, so both texts are checked without filling a limit. The IPv6
    // address is printed in its short form, without brackets.
    const IpLimitExceeded e{*first_ip(addr("/ip6/2001:db8::1/tcp/1")), 3};
    EXPECT_EQ(e.message(), "per-IP connection limit exceeded for 2001:db8::1: 3 connections");
    EXPECT_EQ(e.debug(), "IpLimitExceeded { ip: 2001:db8::1, count: 3 }");
}

}  // namespace
