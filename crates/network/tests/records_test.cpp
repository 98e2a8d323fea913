/*
 * Pins the small value types of the network layer and their text forms: peer classes and scores,
 * validator entries, the comma-separated rows for peers and for the local node, peer id
 * conversion, and the moniker taken from an agent string. Most tests are tables of input and
 * expected output that run each case under a SCOPED_TRACE. The same rules feed the metrics labels
 * and the peer table, so a change here shows up there too.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tessaril/network/peer_info.hpp"
#include "tessaril/network/network.hpp"
#include "tessaril/network/state.hpp"
#include <fmt/format.h>
#include "test_support.hpp"

namespace {

using namespace qor_rarodadezuva_network;
using nettest::addr;
using nettest::peer;

// Validator standing outranks persistence in the label, the score and equality. Two validators
// compare equal whether or not one is persistent, so code that must notice a change of persistence
// on a validator can't rely on comparing types; the debug text does show both flags.
TEST(PeerType, LabelsEqualityAndScore) {
    struct Case {
        PeerType type;
        const char* label;
        double score;
    };
    const Case cases[] = {
        {{true, true}, "validator", 200.0},
        {{false, true}, "validator", 200.0},
        {{true, false}, "persistent_peer", 100.0},
        {{false, false}, "full_node", 4.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.type.as_str(), c.label);
        EXPECT_EQ(peer_score(c.type), c.score);
    }
    EXPECT_EQ((PeerType{true, true}), (PeerType{false, true}));
    EXPECT_NE((PeerType{true, false}), (PeerType{false, false}));
    EXPECT_EQ((PeerType{true, false}).debug(), "PeerType { is_persistent: true, is_validator: false }");
}

// Converting an out-of-range double to an integer is undefined in C++, so the limits need explicit
// handling. 2^63 is exactly representable as a double but is one above the largest int64, hence it
// saturates; the next double below it, 2^63 - 1024, still converts exactly.
TEST(Score, IntegerFormTruncatesSaturatesAndMapsNanToZero) {
    constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
    constexpr auto MIN = std::numeric_limits<std::int64_t>::min();
    const std::pair<double, std::int64_t> cases[] = {
        {4.9, 4},
        {-0.5, 0},
        {-0.7, 0},
        {-4.9, -4},
        {20000.0, 20000},
        {std::nan(""), 0},
        {std::numeric_limits<double>::infinity(), MAX},
        {-std::numeric_limits<double>::infinity(), MIN},
        {9223372036854775808.0, MAX},  // 2^63
        {-9223372036854775808.0, MIN},
        {1e300, MAX},
        {9223372036854774784.0, 9223372036854774784},  // the largest double below 2^63
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(score_to_i64(in), out);
    }
}

// The first and third entries are identical and collapse into one. The second differs in voting
// power alone and stays, so a lookup by an entry with outdated power would miss.
TEST(ValidatorInfo, VotingPowerTellsEntriesApart) {
    std::unordered_set<ValidatorInfo> set;
    set.insert({"0xaa", {1, 2}, 10});
    set.insert({"0xaa", {1, 2}, 11});
    set.insert({"0xaa", {1, 2}, 10});
    EXPECT_EQ(set.size(), 2u);
}

TEST(PeerInfo, Rows) {
    const auto p = peer(1);
    const auto id = p.to_base58();
    PeerInfo base;
    base.moniker = "alpha";
    base.address = addr("/ip4/10.0.0.1/tcp/27000");
    base.score = 4.0;
    struct Case {
        const char* name;
        std::function<void(PeerInfo&)> edit;
        std::string row;
    };
    const Case cases[] = {
        {"no direction", [](PeerInfo&) {}, "/ip4/10.0.0.1/tcp/27000, alpha, full_node, " + id + ", none, [], ??, 4, -"},
        {"validator outbound explicit in two meshes",
         [](PeerInfo& r) {
             r.peer_type = {true, true};
             r.consensus_address = "0xabc";
             r.consensus_public_key = tessaril::Bytes{1};
             // Inserted in reverse on purpose: the set orders the topics, so the row lists
             // "/consensus" first.
             r.mesh_topics = {"/proposal_parts", "/consensus"};
             r.direction = PeerDirection::Outbound;
             r.is_explicit = true;
             // The fraction is dropped, not rounded: 20000.7 prints as 20000, and -0.7 further
             // down prints as 0 without a sign.
             r.score = 20000.7;
         },
         "/ip4/10.0.0.1/tcp/27000, alpha, validator, " + id + ", 0xabc, [/consensus,/proposal_parts], outbound, 20000, explicit"},
        {"inbound with a negative fraction", [](PeerInfo& r) { r.direction = PeerDirection::Inbound; r.score = -0.7; },
         "/ip4/10.0.0.1/tcp/27000, alpha, full_node, " + id + ", none, [], inbound, 0, -"},
        {"NaN score", [](PeerInfo& r) { r.score = std::nan(""); },
         "/ip4/10.0.0.1/tcp/27000, alpha, full_node, " + id + ", none, [], ??, 0, -"},
        {"a moniker with a line feed stays on its row",
         [](PeerInfo& r) { r.moniker = "evil\n/ip4/6.6.6.6/tcp/1, bob, validator\x1b[0m"; },
         "/ip4/10.0.0.1/tcp/27000, evil\\n/ip4/6.6.6.6/tcp/1, bob, validator\\u{1b}[0m, full_node, " + id +
             ", none, [], ??, 4, -"},
        {"a C1 control and a non-control letter",
         [](PeerInfo& r) { r.moniker = "a\xc2\x85" "b\xc3\xa9"; },
         "/ip4/10.0.0.1/tcp/27000, a\\u{85}b\xc3\xa9, full_node, " + id + ", none, [], ??, 4, -"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case edits a fresh copy, so no field leaks from one case to the next.
        PeerInfo r = base;
        c.edit(r);
        const auto row = r.format_with_peer_id(p);
        EXPECT_EQ(row, c.row);
        // Holds for each row whatever the moniker contains; a table built from these rows depends
        // on one line per peer.
        EXPECT_EQ(row.find('\n'), std::string::npos);
    }
}

// The local row follows the peer row up to the topics, then shows the connection mode and the word
// "me" in place of direction and score.
TEST(LocalNodeInfo, Row) {
    LocalNodeInfo local{"me-node", std::nullopt, addr("/ip4/0.0.0.0/tcp/27000"), {"/liveness", "/consensus"},
                        peer(9), std::nullopt, false, false};
    const auto id = peer(9).to_base58();
    EXPECT_EQ(local.to_string(), "/ip4/0.0.0.0/tcp/27000, me-node, full_node, " + id + ", none, [/consensus,/liveness], open, me");
    // The row is computed from the fields on each call, so editing them is enough to change type,
    // address and mode.
    local.is_validator = true;
    local.consensus_address = "0x01";
    local.persistent_peers_only = true;
    EXPECT_EQ(local.to_string(), "/ip4/0.0.0.0/tcp/27000, me-node, validator, " + id + ", 0x01, [/consensus,/liveness], persistent_only, me");
}

// Both the raw bytes and the base58 text must agree, so an id can be matched between the two types
// in either form.
TEST(PeerId, FromLibp2pKeepsTheMultihashBytes) {
    for (std::uint8_t n : {1, 2, 200}) {
        const auto p = peer(n);
        const auto engine = qor_rarodadezuva_network::peer_id_from_libp2p(p);
        EXPECT_EQ(engine.to_bytes(), p.to_bytes());
        EXPECT_EQ(fmt::format("{}", engine), p.to_base58());
    }
}

// The agent string is split at commas and each part is trimmed, Unicode spaces such as U+2003 and
// U+3000 included. The last part that starts with "moniker=" wins, the key is case-sensitive, and
// later equals signs belong to the value. An empty value stays empty; "unknown" is kept for
// strings without the key.
TEST(Moniker, FromAgentVersion) {
    const std::pair<std::string, std::string> cases[] = {
        {"tessaril/1.0, moniker=alpha , moniker=beta", "beta"},
        {"moniker=", ""},
        {"tessaril/1.0", "unknown"},
        {"Moniker=alpha", "unknown"},
        {"", "unknown"},
        {"\xe2\x80\x83moniker=wide space\xe3\x80\x80", "wide space"},
        {"moniker=a,b", "a"},
        {"x,moniker=with=equals", "with=equals"},
    };
    for (const auto& [agent, moniker] : cases) {
        SCOPED_TRACE(agent);
        EXPECT_EQ(moniker_from_agent_version(agent), moniker);
    }
}

}  // namespace
