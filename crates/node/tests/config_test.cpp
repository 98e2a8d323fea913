/*
 * Checks how TOML text becomes a NodeConfig, which forms are accepted and how refusals are
 * reported. A successful parse starts from the defaults and replaces what the text sets, so the
 * tests compare either the whole value or the fields a row touches. A refusal carries a line,
 * column, width and reason, from which message() draws an excerpt with the spot underlined. The
 * last test covers the socket address type that the RPC setting uses.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "tessaril/node/config.hpp"

namespace {

using tessaril_node::config::ConsensusMode;
using tessaril_node::config::NodeConfig;
using tessaril_node::config::parse_config;
using tessaril_node::config::SocketAddr;

// Unknown keys and tables are ignored at the top level and inside bft, so a misspelt setting
// leaves its default in force without an error.
TEST(NodeConfig, DefaultsForEmptyAndUnknownKeys) {
    struct Case {
        const char* name;
        const char* text;
    };
    const Case cases[] = {
        {"empty file", ""},
        {"byte-order mark only", "\xef\xbb\xbf"},
        {"misspelt key is ignored", "snapshot_intervall = 10\n"},
        {"unknown table is ignored", "[metrics]\nport = 9000\n"},
        {"empty bft table", "[bft]\n"},
        {"unknown key inside bft", "[bft]\nfoo = 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_config(c.text);
        ASSERT_TRUE(r) << r.error().message();
        // Compares the whole struct, so a change to any field that equality covers would show, not
        // just the one a row mentions.
        EXPECT_EQ(*r, NodeConfig{});
    }
    // The loop above compares parsed values with the struct's own defaults and would still pass if
    // both changed together. These lines pin the actual values.
    const NodeConfig d;
    EXPECT_EQ(d.data_dir, "./tessaril-data");
    EXPECT_EQ(d.rpc_addr.to_string(), "127.0.0.1:8545");
    EXPECT_EQ(d.p2p_addr, "/ip4/0.0.0.0/tcp/30303");
    EXPECT_FALSE(d.validator);
    EXPECT_EQ(d.genesis, "./genesis.json");
    EXPECT_EQ(d.consensus, ConsensusMode::Pos);
    EXPECT_EQ(d.bft.listen_addr, "/ip4/0.0.0.0/tcp/27000");
    EXPECT_TRUE(d.bft.validator);
    EXPECT_EQ(d.bft.max_idle_secs, 60u);
    EXPECT_EQ(d.bft.finalize_wait_ms, 2000u);
    // Each operand is an optional tested for presence, so one check shows that none of the three
    // is set.
    EXPECT_FALSE(d.bft.moniker || d.bft.key_file || d.snapshot_dir);
    EXPECT_EQ(d.snapshot_interval, 0u);
    EXPECT_EQ(d.snapshot_keep, 2u);
}

// The scalar values differ from the defaults pinned in the test above, so a key that was not read
// would show. For instance, snapshot_keep is 0 here against a default of 2, and bft.validator is
// false against true.
TEST(NodeConfig, ReadsEveryKey) {
    const char* text = R"(
data_dir = "/var/lib/t"
rpc_addr = "[::1]:9545"
p2p_addr = "/ip4/1.2.3.4/tcp/1"
bootnodes = ["/ip4/5.6.7.8/tcp/2", "x"]
validator = true
genesis = "g.json"
consensus = "bft"
snapshot_interval = 100
snapshot_dir = "snaps"
snapshot_keep = 0

[bft]
listen_addr = "/ip4/0.0.0.0/udp/27000/quic-v1"
persistent_peers = ["/ip4/9.9.9.9/tcp/27000"]
max_idle_secs = 5
moniker = "m"
key_file = "k.key"
validator = false
finalize_wait_ms = 0
)";
    auto r = parse_config(text);
    ASSERT_TRUE(r) << r.error().message();
    const NodeConfig& c = *r;
    EXPECT_EQ(c.data_dir, "/var/lib/t");
    EXPECT_EQ(c.rpc_addr.to_string(), "[::1]:9545");
    // The address is kept both parsed and as text. The two agree here because the text is already
    // in the form that to_string prints.
    EXPECT_EQ(c.rpc_addr_text, "[::1]:9545");
    EXPECT_EQ(c.p2p_addr, "/ip4/1.2.3.4/tcp/1");
    // The entry "x" is kept as it stands: parsing requires a bootnode to be a string but does not
    // check its form.
    EXPECT_EQ(c.bootnodes, (std::vector<std::string>{"/ip4/5.6.7.8/tcp/2", "x"}));
    EXPECT_TRUE(c.validator);
    EXPECT_EQ(c.genesis, "g.json");
    EXPECT_EQ(c.consensus, ConsensusMode::Bft);
    EXPECT_EQ(c.snapshot_interval, 100u);
    EXPECT_EQ(c.snapshot_dir, std::filesystem::path("snaps"));
    // Zero is taken as a real value and does not fall back to the default of 2.
    EXPECT_EQ(c.snapshot_keep, 0u);
    EXPECT_EQ(c.bft.listen_addr, "/ip4/0.0.0.0/udp/27000/quic-v1");
    EXPECT_EQ(c.bft.persistent_peers, std::vector<std::string>{"/ip4/9.9.9.9/tcp/27000"});
    EXPECT_EQ(c.bft.max_idle_secs, 5u);
    EXPECT_EQ(c.bft.moniker, std::optional<std::string>("m"));
    EXPECT_EQ(c.bft.key_file, std::optional<std::filesystem::path>("k.key"));
    EXPECT_FALSE(c.bft.validator);
    EXPECT_EQ(c.bft.finalize_wait_ms, 0u);
}

// The mode may be a plain string or a table with one key whose value is empty. The bft section may
// be a table, dotted keys or an array read by position, where fields missing at the end take their
// defaults. In the array row, "p" is the fourth element and so becomes the moniker.
TEST(NodeConfig, AcceptedForms) {
    struct Case {
        const char* name;
        const char* text;
        ConsensusMode mode;
        std::string moniker;  // "" when absent
        bool bft_validator;
    };
    const Case cases[] = {
        {"consensus pos", "consensus = \"pos\"", ConsensusMode::Pos, "", true},
        {"consensus table with empty table", "consensus = { bft = {} }", ConsensusMode::Bft, "", true},
        {"consensus table with empty array", "consensus = { pos = [] }", ConsensusMode::Pos, "", true},
        {"bft with only moniker keeps validator true", "[bft]\nmoniker = \"n\"", ConsensusMode::Pos, "n", true},
        {"bft positional array with trailing defaults", "bft = [\"/ip4/0.0.0.0/tcp/1\", [], 1, \"p\"]",
         ConsensusMode::Pos, "p", true},
        {"bft as dotted keys", "bft.validator = false", ConsensusMode::Pos, "", false},
        {"validator together with bft mode", "validator = true\nconsensus = \"bft\"", ConsensusMode::Bft, "", true},
        {"byte-order mark before a key", "\xef\xbb\xbf" "consensus = \"bft\"", ConsensusMode::Bft, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_config(c.text);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->consensus, c.mode);
        // An absent moniker and an empty one look alike after value_or; no row here sets an empty
        // one.
        EXPECT_EQ(r->bft.moniker.value_or(""), c.moniker);
        EXPECT_EQ(r->bft.validator, c.bft_validator);
    }
}

// Positions start at 1 and point at the offending value or key, not at the start of the line. In
// consensus = "BFT" the name and " = " take 12 columns, so the value starts at 13, and its width
// of 5 includes the quotes. An unknown key inside the mode table is marked at the key itself.
TEST(NodeConfig, RefusalsNameTheSpot) {
    struct Case {
        const char* name;
        // A view with an explicit length is needed for the last row: built from a plain pointer,
        // its text would end after the bracket at the first zero byte.
        std::string_view text;  // NUL bytes included
        std::size_t line, column, width;
        const char* reason;
    };
    const Case cases[] = {
        {"upper-case mode", "consensus = \"BFT\"", 1, 13, 5, "unknown variant `BFT`, expected `pos` or `bft`"},
        {"unknown key in mode table", "consensus = { raft = {} }", 1, 15, 4,
         "unknown variant `raft`, expected `pos` or `bft`"},
        {"empty mode table", "consensus = {}", 1, 13, 2, "wanted exactly 1 element, found 0 elements"},
        {"two keys in mode table", "consensus = { bft = {}, pos = {} }", 1, 13, 22,
         "wanted exactly 1 element, more than 1 element"},
        {"mode with non-empty table", "consensus = { bft = { a = 1 } }", 1, 21, 9, "expected empty table"},
        {"mode with non-empty array", "consensus = { bft = [1] }", 1, 21, 3, "expected empty array"},
        {"mode with a string value", "consensus = { bft = \"x\" }", 1, 21, 3, "expected table, found string"},
        {"mode as integer", "consensus = 1", 1, 13, 1, "wanted string or table"},
        {"host name as rpc address", "rpc_addr = \"localhost:8545\"", 1, 12, 16, "invalid socket address syntax"},
        {"negative keep", "x = 1\nsnapshot_keep = -1", 2, 17, 2, "invalid value: integer `-1`, expected u64"},
        {"string for bool", "validator = \"yes\"", 1, 13, 5, "invalid type: string \"yes\", expected a boolean"},
        {"bft as string", "bft = \"on\"", 1, 7, 4, "invalid type: string \"on\", expected struct BftConfig"},
        {"bft integer as string", "[bft]\nmax_idle_secs = \"5\"", 2, 17, 3,
         "invalid type: string \"5\", expected u64"},
        {"bootnode not a string", "bootnodes = [\"a\", 2]", 1, 19, 1, "invalid type: integer `2`, expected a string"},
        {"key given twice", "a = 1\na = 2", 2, 5, 1,
         "Error while parsing key-value pair: cannot redefine existing integer 'a'"},
        {"table header on a byte that starts no key", std::string_view("[\0\0'", 4), 1, 2, 1,
         "Error while parsing key: expected bare key starting character or string delimiter, saw '\\u0000'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_config(c.text);
        // Asserted, not just expected, because the lines below read the error, which exists only
        // on refusal.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().line, c.line);
        EXPECT_EQ(r.error().column, c.column);
        EXPECT_EQ(r.error().width, c.width);
        EXPECT_EQ(r.error().reason, c.reason);
    }
}

// The TOML reader asks of every character where white space may stand
// whether it is white space; characters beside U+00A0, U+3000 and U+FEFF in
// its tables once reached undefined behaviour there.
TEST(NodeConfig, NonAsciiBesideWhiteSpaceIsRefusedOrKept) {
    struct Case {
        const char* name;
        const char* text;
        const char* reason;  // nullptr: accepted, the moniker kept as written
    };
    const Case cases[] = {
        {"U+00E9 after a value", "validator = true \xc3\xa9",
         "Error while parsing key-value pair: expected a comment or whitespace, saw '\xC3\xA9'"},
        {"U+3001 after a value", "validator = true \xe3\x80\x81",
         "Error while parsing key-value pair: expected a comment or whitespace, saw '\xE3\x80\x81'"},
        {"U+FEEA after a dot", "cn .\xef\xbb\xaa\x08n .\xef\xbb\xbf(",
         "Error while parsing key: expected bare key starting character or string delimiter, saw '\xEF\xBB\xAA'"},
        {"U+FEFB inside a bare key", "gaaaa\xef\xbb\xbbon = \"\"",
         "Error while parsing key-value pair: expected '=', saw '\xEF\xBB\xBB'"},
        {"all three inside a string", "[bft]\nmoniker = \"\xc3\xa9\xe3\x80\x81\xef\xbb\xaa\"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_config(c.text);
        // A null reason marks the row that must parse. Its three characters stand inside a quoted
        // string, where they are plain content and not candidates for white space.
        if (!c.reason) {
            ASSERT_TRUE(r) << r.error().message();
            // The eight bytes must come back unchanged: two for the first character and three for
            // each of the others.
            EXPECT_EQ(r->bft.moniker.value_or(""), "\xc3\xa9\xe3\x80\x81\xef\xbb\xaa");
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().line, 1u);
        // The reason quotes the whole character, with all its UTF-8 bytes, and not just the first
        // byte.
        EXPECT_EQ(r.error().reason, c.reason);
    }
}

TEST(NodeConfig, ErrorTextLayout) {
    auto r = parse_config("data_dir = \"d\"\n\nconsensus = \"BFT\"\r\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "TOML parse error at line 3, column 13\n"
              "  |\n"
              "3 | consensus = \"BFT\"\n"
              "  |             ^^^^^\n"
              "unknown variant `BFT`, expected `pos` or `bft`");
}

// Accepted text is printed back in canonical form, so the long spelling of the IPv6 loopback
// returns as [::1]. Port 0 is legal. The refusals cover host names, a missing or signed port, a
// port above 65535, an octet above 255 or with a leading zero, and IPv6 without brackets.
TEST(SocketAddr, Forms) {
    struct Case {
        const char* text;
        const char* shown;  // nullptr: refused
    };
    const Case cases[] = {
        {"0.0.0.0:8545", "0.0.0.0:8545"},
        {"[::1]:8545", "[::1]:8545"},
        {"[0:0:0:0:0:0:0:1]:1", "[::1]:1"},
        {"127.0.0.1:0", "127.0.0.1:0"},
        {"localhost:8545", nullptr},
        {"127.0.0.1", nullptr},
        {"127.0.0.1:65536", nullptr},
        {"127.0.0.1:", nullptr},
        {"127.0.0.1:+1", nullptr},
        {"256.0.0.1:1", nullptr},
        {"01.0.0.1:1", nullptr},
        {"1.2.3:1", nullptr},
        {"::1:8545", nullptr},
        {"[::1]", nullptr},
        {"[::1]8545", nullptr},
        {"[zz]:1", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = SocketAddr::parse(c.text);
        if (c.shown == nullptr) {
            ASSERT_FALSE(r);
            // Every refusal gives the same text, so the rows tell only that an address was
            // refused, not which part caused it.
            EXPECT_EQ(r.error(), "invalid socket address syntax");
        } else {
            ASSERT_TRUE(r);
            EXPECT_EQ(r->to_string(), c.shown);
        }
    }
}

}  // namespace
