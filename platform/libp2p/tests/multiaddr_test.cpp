/*
 * Checks that multiaddr text and its binary form convert into each other, and that malformed input
 * of either kind is refused. The first test takes its expected values from the shared fixture,
 * while the others spell theirs out. Parsing and reading both return a result that holds an
 * address or an error, so results are asserted before use, except where a literal known to be good
 * is dereferenced on the spot. The two refusal tables compare whole messages, so rewording an
 * error in the library means changing them too.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "fixture.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/libp2p/multiaddr.hpp"

namespace tessaril::libp2p {
namespace {

using testing::fixture;
using testing::from_hex;

TEST(Libp2pMultiaddr, TextAndBytesMatchTheOracle) {
    // Both tables have the same columns. The canonical text is kept apart from the input text
    // because several spellings can share one byte form, and to_string() can give back only one of
    // them.
    for (const char* table : {"multiaddrs", "aliases"}) {
        for (const auto& c : fixture().at(table)) {
            const std::string text = c.at("text");
            SCOPED_TRACE(text);
            auto parsed = Multiaddr::parse(text);
            ASSERT_TRUE(parsed) << parsed.error().message();
            EXPECT_EQ(hex::encode(parsed->bytes()), c.at("bytes").get<std::string>());
            auto read = Multiaddr::from_bytes(from_hex(c.at("bytes")));
            ASSERT_TRUE(read) << read.error().message();
            EXPECT_EQ(read->to_string(), c.at("canonical").get<std::string>());
            EXPECT_EQ(*read, *parsed);
            EXPECT_EQ(Multiaddr::from_components(read->components()), *read);
        }
    }
}

TEST(Libp2pMultiaddr, ComponentsAndPeerIds) {
    const std::string peer = fixture().at("ed25519").at(0).at("peer_id");
    const std::string hashed = fixture().at("spec").at("ecdsa_peer_id");
    auto a = Multiaddr::parse("/ip4/1.2.3.4/tcp/5/p2p/" + peer + "/p2p/" + hashed);
    ASSERT_TRUE(a);
    // Each protocol with its value is one component, so the four pairs in the text give four
    // entries, in the order written.
    const auto cs = a->components();
    ASSERT_EQ(cs.size(), 4u);
    EXPECT_EQ(cs[0].ip4_address(), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(cs[1].port(), 5);
    // An accessor asked of the wrong kind of component answers nullopt instead of reading the
    // value's bytes as something else.
    EXPECT_EQ(cs[1].ip4_address(), std::nullopt);
    // The first /p2p/ names the peer; stripping drops every /p2p/.
    ASSERT_TRUE(a->peer_id());
    EXPECT_EQ(a->peer_id()->to_base58(), peer);
    EXPECT_EQ(a->without_peer_id().to_string(), "/ip4/1.2.3.4/tcp/5");
    const Multiaddr plain = *Multiaddr::parse("/ip4/1.2.3.4/tcp/5");
    EXPECT_EQ(plain.without_peer_id(), plain);
    EXPECT_EQ(plain.peer_id(), std::nullopt);
    EXPECT_EQ(plain.with(Component::p2p(*PeerId::parse(peer))).to_string(), "/ip4/1.2.3.4/tcp/5/p2p/" + peer);

    auto dns = Multiaddr::parse("/dns4/boot.example/tcp/27000");
    ASSERT_TRUE(dns);
    EXPECT_EQ(dns->components()[0].dns_name(), "boot.example");

    // Equality and hashing are of the bytes.
    std::unordered_set<Multiaddr> set{plain, *Multiaddr::parse("/ip4/1.2.3.4/tcp/5/")};
    // The trailing slash adds no component, so both texts give the same bytes and the set keeps
    // one entry.
    EXPECT_EQ(set.size(), 1u);
    EXPECT_TRUE(Multiaddr().empty());
    EXPECT_EQ(Multiaddr().to_string(), "");
    EXPECT_EQ(*Multiaddr::parse(""), Multiaddr());
}

TEST(Libp2pMultiaddr, RefusesBadText) {
    struct Case {
        const char* name;
        std::string text;
        const char* message;
    };
    // Positions in base-58 errors count from zero: the '0' is the eleventh character of the id and
    // is reported at 10. A doubled slash makes an empty protocol name, so that message ends right
    // after its colon.
    const Case cases[] = {
        {"no leading slash", "ip4/1.2.3.4", "invalid multiaddr text: must begin with /"},
        {"unknown protocol", "/ip4/1.2.3.4/sctp/5", "unknown protocol string: sctp"},
        {"missing value", "/ip4/1.2.3.4/tcp", "invalid multiaddr text: missing value for tcp"},
        {"bad IPv4", "/ip4/1.2.3.256", "invalid ip4 value: not an IPv4 address"},
        {"IPv4 with leading text", "/ip4/01.2.3.4x", "invalid ip4 value: not an IPv4 address"},
        {"bad IPv6", "/ip6/1::2::3", "invalid ip6 value: not an IPv6 address"},
        {"port too large", "/ip4/1.2.3.4/tcp/65536", "invalid tcp value: not a port number"},
        {"port with sign", "/ip4/1.2.3.4/udp/+1", "invalid udp value: not a port number"},
        {"empty name", "/dns4//tcp/1", "invalid dns4 value: empty name"},
        {"bad peer id", "/p2p/QmNotAPeer0", "invalid p2p value: base-58 decode error: invalid base-58 character '0' at position 10"},
        {"empty component", "/ip4/1.2.3.4//tcp/1", "unknown protocol string: "},
        {"too long", "/dns/" + std::string(2000, 'a'), "multiaddr longer than 1024 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = Multiaddr::parse(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
    }
}

TEST(Libp2pMultiaddr, RefusesBadBytes) {
    struct Case {
        const char* name;
        std::string hex;
        const char* message;
    };
    // Codes and lengths are varints: a2 03 is 0x22 + (3 << 7) = 418, and a5 03 is 421, the code of
    // p2p. The huge length is 2^63 - 1, so a bounds check that added it to an offset could
    // overflow. In 84 00 the second byte adds nothing to the 4, which makes the encoding
    // non-minimal. The byte c3 opens a two-byte UTF-8 sequence that 28 cannot continue.
    const Case cases[] = {
        {"unknown code fails the address", "047f000001" "a203" "0001", "unknown protocol code 418"},
        {"ip4 cut short", "047f00", "multiaddr ends inside a component"},
        {"port cut short", "047f00000106aa", "multiaddr ends inside a component"},
        {"name length past the end", "3605616263", "multiaddr ends inside a component"},
        {"huge name length", "36ffffffffffffffff7f61", "multiaddr ends inside a component"},
        {"code varint cut short", "ff", "multiaddr ends inside a component"},
        {"code varint not minimal", "8400", "invalid varint in multiaddr: encoding is not minimal (has trailing zero bytes)"},
        {"name not UTF-8", "3602c328", "invalid dns4 value: name is not UTF-8"},
        {"name with a slash", "36036162" "2f", "invalid dns4 value: name holds '/'"},
        {"p2p with an empty identity id", "a50302" "0000", nullptr},
        {"p2p with an unsupported code", "a503041302aabb", "invalid p2p value: unsupported multihash code '19'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = Multiaddr::from_bytes(from_hex(c.hex));
        // A null message marks the one case that must be accepted.
        if (c.message == nullptr) {
            // An identity id of length 0 is still an id.
            EXPECT_TRUE(r);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
    }
    // An identity id of 43 bytes is refused inside an address too.
    Bytes long_identity = {0xa5, 0x03, 45, 0x00, 43};
    // The 45 in the prefix covers the whole multihash: one byte of code, one of length and 43 of
    // digest. The lengths agree with each other, so only the size of the identity digest is left
    // to refuse.
    long_identity.resize(long_identity.size() + 43, 7);
    auto r = Multiaddr::from_bytes(long_identity);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid p2p value: unsupported multihash code '0'");
    EXPECT_FALSE(Multiaddr::from_bytes(Bytes(MAX_MULTIADDR_LENGTH + 1, 0x06)));
}

}  // namespace
}  // namespace tessaril::libp2p
