/*
 * Checks the network metrics on three levels: the slot pool that caps how many peers get a
 * discovered-peer series, the Metrics calls that create, move and drop labelled series, and the
 * text a scrape would return. The Metrics tests register their families in a fresh registry, add
 * peers, then change the PeerInfo by hand and pass old and new records in, because Metrics finds a
 * series by the labels built from the record it is handed. A test must therefore keep the previous
 * record until the call that retires it. The last two tests share one exposition string, compared
 * first with a fixed text and then fed to promtool.
 */
#include "tessaril/network/metrics.hpp"

#include <cstdio>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using namespace qor_rarodadezuva_network;
using nettest::addr;
using nettest::peer;
namespace m = tessaril::metrics;

// The default of 4.0 equals the score of a plain full node, and the fixed address plays no part in
// the labels checked here. The tests vary just the moniker and the score.
PeerInfo info(std::string moniker, double score = 4.0) {
    PeerInfo r;
    r.moniker = std::move(moniker);
    r.address = addr("/ip4/10.0.0.1/tcp/1");
    r.score = score;
    return r;
}

// Rebuilds the full label set from record, peer and slot, so a hit proves that every label
// matches. The nullopt result keeps an absent series apart from one whose value is 0, a difference
// AddUpdateAndFree relies on.
std::optional<std::int64_t> discovered(const Metrics& metrics, const PeerInfo& r, const tessaril::libp2p::PeerId& p,
                                       std::size_t slot) {
    auto g = metrics.discovered_peers().get(to_labels(r, p, slot).label_set());
    if (!g) return std::nullopt;
    return g->get();
}

// Assigning is idempotent per key: 11 keeps slot 1 when asked again. A release returns the slot it
// freed, a second release of the same key returns nullopt, and the freed slot 1 goes to key 13
// ahead of the untouched slot 3.
TEST(Slots, HandsOutFromZeroAndReusesTheLastFreed) {
    Slots<int, 100> slots;
    EXPECT_EQ(slots.assign(10), 0u);
    EXPECT_EQ(slots.assign(11), 1u);
    EXPECT_EQ(slots.assign(12), 2u);
    EXPECT_EQ(slots.assign(11), 1u);  // already assigned
    EXPECT_EQ(slots.release(11), 1u);
    EXPECT_EQ(slots.release(11), std::nullopt);
    EXPECT_EQ(slots.assign(13), 1u);
    // Keys 10, 12 and 13 hold three slots by now, and keys 14 to 110 are 97 more, which fills the
    // pool of 100 exactly. The next new key has to be turned away with nullopt.
    for (int k = 14; k < 111; ++k) (void)slots.assign(k);
    EXPECT_EQ(slots.free_count(), 0u);
    EXPECT_EQ(slots.assign(999), std::nullopt);
}

TEST(NetworkMetrics, AddUpdateAndFree) {
    m::Registry registry;
    Metrics metrics(registry);
    const auto p = peer(1);
    auto r = info("alpha", 4.9);
    metrics.add_peer(p, r);
    // The gauge holds an integer, so the score 4.9 is cut to 4 rather than rounded to 5.
    EXPECT_EQ(discovered(metrics, r, p, 0), 4);

    // Only the score changed: the same series, new value.
    auto scored = r;
    scored.score = -0.5;
    // The return value tells whether the labels changed, not whether anything was written: here it
    // is false although the gauge moves from 4 to 0, the truncated form of -0.5.
    EXPECT_FALSE(metrics.update_peer_labels(p, r, scored));
    EXPECT_EQ(discovered(metrics, r, p, 0), 0);

    // A verified proof gives an address: the "none" series goes.
    auto proven = scored;
    proven.consensus_address = "0xabc";
    proven.consensus_public_key = tessaril::Bytes{1};
    proven.peer_type = {true, true};
    proven.score = 200.0;
    // Peer type and consensus address are both labels, so the old series has to be removed and a
    // new one made in the same slot 0. Were the old one left behind, the family would count two
    // series for one peer.
    EXPECT_TRUE(metrics.update_peer_labels(p, scored, proven));
    EXPECT_EQ(discovered(metrics, scored, p, 0), std::nullopt);
    EXPECT_EQ(discovered(metrics, proven, p, 0), 200);
    EXPECT_EQ(to_labels(proven, p, 0).peer_type, "validator");  // validator wins over persistence
    EXPECT_EQ(metrics.discovered_peers().size(), 1u);

    // Peer 2 was not added and so holds no slot. The update must not create a series for it as a
    // side effect, which the unchanged size confirms.
    EXPECT_FALSE(metrics.update_peer_labels(peer(2), r, proven));  // no slot: nothing
    EXPECT_EQ(metrics.discovered_peers().size(), 1u);

    // The record already lists the topic while no series exists for it. The refresh compares
    // recorded topics with the current ones, finds no difference and creates nothing, even though
    // the family is empty.
    proven.mesh_topics = {"/consensus"};
    metrics.refresh_peer(p, proven, {"/consensus"}, 200.0);
    // refresh creates only what the recorded topics lack
    EXPECT_EQ(metrics.peer_mesh_membership().size(), 0u);
    // The same call with an empty recorded set sees "/consensus" as newly joined and creates its
    // series. Callers must therefore store the new topics in the record after the refresh and not
    // before it.
    auto unrecorded = proven;
    unrecorded.mesh_topics.clear();
    metrics.refresh_peer(p, unrecorded, {"/consensus"}, 200.0);
    EXPECT_EQ(metrics.peer_mesh_membership().size(), 1u);

    nettest::Capture capture;
    // Freeing a slot clears the peer's mesh series along with the discovered one. It relies on the
    // record handed in, here the one whose mesh topics name "/consensus", to find them.
    metrics.free_slot(p, proven);
    EXPECT_EQ(metrics.discovered_peers().size(), 0u);
    EXPECT_EQ(metrics.peer_mesh_membership().size(), 0u);
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"Freed slot 0 for peer " + p.to_base58()});
    metrics.free_slot(p, proven);  // never logged twice
    metrics.free_slot(peer(3), proven);
    EXPECT_EQ(capture.messages().size(), 1u);
}

// Follows one peer over two ticks: two topics joined, then one left. The record is updated by hand
// between the refreshes, since the metrics call takes it as the account of the previous tick.
TEST(NetworkMetrics, MeshSeriesFollowTheTicks) {
    m::Registry registry;
    Metrics metrics(registry);
    const auto p = peer(1);
    auto r = info("alpha");
    metrics.add_peer(p, r);
    metrics.refresh_peer(p, r, {"/consensus", "/liveness"}, 4.0);
    r.mesh_topics = {"/consensus", "/liveness"};
    auto stays = metrics.peer_mesh_membership().get(MeshMembershipLabels{p.to_base58(), "alpha", "/consensus"}.label_set());
    ASSERT_TRUE(stays);
    stays->set(7);  // marks the series: one that is left alone keeps the mark
    // The topic "/liveness" is recorded but no longer current, so its series goes. "/consensus" is
    // in both sets and is not touched; deleting and recreating it, or setting it again, would turn
    // the 7 back into 1.
    metrics.refresh_peer(p, r, {"/consensus"}, 4.0);
    EXPECT_EQ(metrics.peer_mesh_membership().size(), 1u);
    EXPECT_EQ(metrics.peer_mesh_membership().get(MeshMembershipLabels{p.to_base58(), "alpha", "/consensus"}.label_set())->get(), 7);
}

TEST(NetworkMetrics, RenameMovesMeshAndExplicitSeries) {
    m::Registry registry;
    Metrics metrics(registry);
    const auto p = peer(1);
    auto old_info = info("old");
    metrics.add_peer(p, old_info);
    metrics.refresh_peer(p, old_info, {"/consensus", "/liveness"}, 4.0);
    // The third topic is added to the record after the refresh, so the rename meets a topic with
    // nothing to move. It must skip it rather than create a series, which is why two entries and
    // not three are expected below.
    old_info.mesh_topics = {"/consensus", "/liveness", "/proposal_parts"};  // one recorded without a series
    metrics.set_explicit_peer(p, "old");
    auto new_info = old_info;
    new_info.moniker = "new";
    metrics.rename_peer_series(p, old_info, new_info);
    std::vector<std::string> monikers;
    // Labels keep their declared order: peer_id at index 0, peer_moniker at 1 and topic at 2. The
    // value 1 has to survive the move to the new moniker.
    for (const auto& [labels, g] : metrics.peer_mesh_membership().series()) {
        monikers.push_back(labels[1].second + " " + labels[2].second);
        EXPECT_EQ(g.get(), 1);
    }
    EXPECT_EQ(monikers, (std::vector<std::string>{"new /consensus", "new /liveness"}));
    ASSERT_EQ(metrics.explicit_peers().size(), 1u);
    EXPECT_TRUE(metrics.explicit_peers().get(ExplicitPeerLabels{p.to_base58(), "new"}.label_set()));
}

TEST(NetworkMetrics, PoolExhaustionWarnsOnce) {
    m::Registry registry;
    Metrics metrics(registry);
    // Peers 0 to 99 take slots 0 to 99 in order, which empties the pool before the capture starts.
    // Peer 200 is the first to be refused.
    for (int i = 0; i < 100; ++i) metrics.add_peer(peer(static_cast<std::uint8_t>(i)), info("p"));
    nettest::Capture capture;
    metrics.add_peer(peer(200), info("late"));
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"No available metric slots for peer " + peer(200).to_base58()});
    metrics.refresh_peer(peer(200), info("late"), {}, 4.0);  // silent while exhausted
    EXPECT_EQ(capture.messages().size(), 1u);
    // Peer 37 was added as number 37 and so owned slot 37. Once it is freed, a plain refresh is
    // enough to give it to peer 200 and create the missing series; no second add_peer is needed.
    metrics.free_slot(peer(37), info("p"));
    metrics.refresh_peer(peer(200), info("late"), {}, 4.0);
    EXPECT_EQ(metrics.slots().get(peer(200)), 37u);
    EXPECT_EQ(discovered(metrics, info("late"), peer(200), 37), 4);
}

// Every family of the network metrics with a peer whose moniker needs
// escaping, under the moniker label the network start gives its sub-registry.
std::string exposition() {
    m::SharedRegistry shared = m::SharedRegistry().with_moniker("node-1");
    shared.with_prefix("rarodadezuva_network", [](m::Registry& r) {
        auto metrics = std::make_optional<Metrics>(r);  // the registry shares the families' cells
        const auto p = peer(1);
        // The quote and the line feed both need a backslash escape in the exposition format. A raw
        // line feed would split the sample over two lines.
        auto pi = info("al\"pha\nbeta", 4.9);
        metrics->add_peer(p, pi);
        metrics->refresh_peer(p, pi, {"/consensus"}, 4.9);
        metrics->set_explicit_peer(p, pi.moniker);
        // The first of the two flags marks the node as a validator and gives the gauge its value
        // 1; the second is the persistent-peers-only mode, which does not show up in the labels.
        metrics->set_local_node_info(LocalNodeInfo{"node-1", "0x01", addr("/ip4/0.0.0.0/tcp/27000"), {}, peer(9),
                                                   std::nullopt, true, false});
    });
    return shared.encode();
}

// Compares the whole text, so it pins family order, label order, the name prefix, help and type
// lines, and the escaping at once. The sub-registry's moniker label comes first in each sample,
// and the score 4.9 appears as 4. Renaming a label or editing a help text has to be matched here.
TEST(NetworkMetrics, ExpositionGolden) {
    const auto p = peer(1).to_base58();
    const auto me = peer(9).to_base58();
    const std::string expect =
        "# HELP rarodadezuva_network_local_node_info Information about the local node (gauge value: 1 = validator, 0 = not validator)\n"
        "# TYPE rarodadezuva_network_local_node_info gauge\n"
        "rarodadezuva_network_local_node_info{moniker=\"node-1\",peer_id=\"" + me +
        "\",listen_addr=\"/ip4/0.0.0.0/tcp/27000\",consensus_address=\"0x01\"} 1\n"
        "# HELP rarodadezuva_network_discovered_peers Discovered/connected peers with basic info (gauge value = peer score)\n"
        "# TYPE rarodadezuva_network_discovered_peers gauge\n"
        "rarodadezuva_network_discovered_peers{moniker=\"node-1\",slot=\"0\",peer_moniker=\"al\\\"pha\\nbeta\",peer_id=\"" + p +
        "\",peer_type=\"full_node\",consensus_address=\"none\"} 4\n"
        "# HELP rarodadezuva_network_peer_mesh_membership Per-peer, per-topic gossipsub mesh membership (entry present with value 1 = in mesh; entry absent = not in mesh)\n"
        "# TYPE rarodadezuva_network_peer_mesh_membership gauge\n"
        "rarodadezuva_network_peer_mesh_membership{moniker=\"node-1\",peer_id=\"" + p +
        "\",peer_moniker=\"al\\\"pha\\nbeta\",topic=\"/consensus\"} 1\n"
        "# HELP rarodadezuva_network_explicit_peers Peers added as explicit peers in gossipsub (entry present with value 1 = active; entry absent = not explicit / disconnected)\n"
        "# TYPE rarodadezuva_network_explicit_peers gauge\n"
        "rarodadezuva_network_explicit_peers{moniker=\"node-1\",peer_id=\"" + p + "\",peer_moniker=\"al\\\"pha\\nbeta\"} 1\n";
    EXPECT_EQ(exposition(), expect);
}

TEST(NetworkMetrics, PromtoolAcceptsExposition) {
    const std::string promtool = TESSARIL_PROMTOOL;
    if (promtool.empty() || ::access(promtool.c_str(), X_OK) != 0)
        GTEST_SKIP() << "promtool not found (Debian package prometheus)";
    const std::string text = exposition();
    // A writable array and not a pointer to a literal, because mkstemp replaces the six X
    // characters in place; the same buffer then names the file for the shell command and the
    // unlink.
    char path[] = "/tmp/tessaril-network-metrics-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    // Error output is folded into the pipe so that whatever promtool prints ends up in the failure
    // message.
    const std::string cmd = promtool + " check metrics < " + path + " 2>&1";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) output += buf;
    const int status = ::pclose(pipe);
    ::unlink(path);
    EXPECT_EQ(status, 0) << output;
    // Success needs silence as well as exit status 0, so a mere remark about a metric also fails
    // the test.
    EXPECT_EQ(output, "");
}

}  // namespace
