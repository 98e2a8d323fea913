// The gossip network's identity key file, start-up failures as the node
// reports them, and the task between real loopback swarms: connections,
// listen addresses, catch-up requests and answers, back-pressure and the end
// of the task.

#include "tessaril/p2p/network.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tessaril/error.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/runtime/select.hpp"
#include "tessaril/testing/scratch_dir.hpp"

// A failed check inside a coroutine: record it and leave the coroutine.
#define CO_ASSERT(cond)                  \
    do {                                 \
        if (!(cond)) {                   \
            ADD_FAILURE() << #cond;      \
            co_return;                   \
        }                                \
    } while (0)

namespace {

using namespace tessaril_p2p::network;
using tessaril::Bytes;
using tessaril::libp2p::Multiaddr;
using tessaril::runtime::Task;
using tessaril_p2p::message::GetBlocks;
using tessaril_p2p::message::GetHead;
using tessaril_p2p::message::Head;
namespace stdfs = std::filesystem;

Bytes read_all(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string t = s.str();
    return Bytes(t.begin(), t.end());
}
void write_all(const stdfs::path& p, const Bytes& b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<long>(b.size()));
}
Multiaddr ma(std::string_view t) { return *Multiaddr::parse(t); }

// ---------------------------------------------------------------- identity key

TEST(NodeKey, CreatedOnceThenLoaded) {
    const tessaril::testing::ScratchDir dir{"tessaril-p2p"};
    const stdfs::path path = dir.path() / "data" / "sub" / "node.key";
    auto first = load_or_create_identity(path);
    ASSERT_TRUE(first) << first.error().message();
    const Bytes bytes = read_all(path);
    ASSERT_EQ(bytes.size(), 68u);
    EXPECT_EQ(tessaril::hex::encode(tessaril::ByteView(bytes).first(4)), "08011240");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto second = load_or_create_identity(path);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->public_key().to_peer_id(), first->public_key().to_peer_id());
    EXPECT_EQ(read_all(path), bytes);
    // Only the key is in the directory: no temporary left behind.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(path.parent_path()), stdfs::directory_iterator()), 1);
}

TEST(NodeKey, Refusals) {
    const tessaril::testing::ScratchDir dir{"tessaril-p2p"};
    auto good = load_or_create_identity(dir.path() / "good.key");
    ASSERT_TRUE(good);
    Bytes mismatched = read_all(dir.path() / "good.key");
    mismatched.back() ^= 1;  // the public half no longer belongs to the secret
    Bytes secp = {0x08, 0x02, 0x12, 0x20};
    secp.resize(36, 1);
    struct Case {
        std::string name;
        std::optional<Bytes> content;  // none: the path is a directory
        std::string prefix;
    };
    const Case cases[] = {
        {"empty", Bytes{}, "transport build error: decode node key: "},
        {"mismatched Ed25519 halves", mismatched, "transport build error: decode node key: "},
        {"a secp256k1 key", secp, "transport build error: decode node key: "},
        {"too long", Bytes(5000, 0), "transport build error: read node key: "},
        {"a directory", std::nullopt, "transport build error: read node key: "},
    };
    for (const auto& c : cases) {
        const stdfs::path path = dir.path() / ("k-" + std::to_string(&c - cases));
        if (c.content) write_all(path, *c.content);
        else stdfs::create_directory(path);
        auto r = load_or_create_identity(path);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << c.name << ": " << r.error().message();
        if (c.content) EXPECT_EQ(read_all(path), *c.content) << c.name;  // left as it was
        else EXPECT_TRUE(stdfs::is_empty(path)) << c.name;
    }
    auto under_file = load_or_create_identity(dir.path() / "good.key" / "node.key");
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error().message(), "transport build error: write node key: Not a directory (os error 20)");
}

// An ECDSA P-256 key file is accepted (a fixed SEC1 key).
TEST(NodeKey, EcdsaAccepted) {
    const tessaril::testing::ScratchDir dir{"tessaril-p2p"};
    const Bytes der = *tessaril::hex::decode(
        "30770201010420c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721a00a06082a8648ce3d030107a144"
        "0342000460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb67903fe1008b8bc99a41ae9e95628bc64f2"
        "f1b20c2d7e9f5177a3c294d4462299");
    Bytes file = {0x08, 0x03, 0x12, static_cast<std::uint8_t>(der.size())};
    file.insert(file.end(), der.begin(), der.end());
    write_all(dir.path() / "node.key", file);
    auto r = load_or_create_identity(dir.path() / "node.key");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->type(), tessaril::libp2p::KeyType::Ecdsa);
}

TEST(P2pError, TextsAndReport) {
    EXPECT_EQ((P2pError{P2pError::Kind::Transport, "x"}).message(), "transport build error: x");
    EXPECT_EQ((P2pError{P2pError::Kind::Gossipsub, "x"}).message(), "gossipsub error: x");
    EXPECT_EQ((P2pError{P2pError::Kind::Dial, "x"}).message(), "dial error: x");
    EXPECT_EQ((P2pError{P2pError::Kind::Dial, "a\"b"}).debug(), "Dial(\"a\\\"b\")");
}

// ---------------------------------------------------------------- start

TEST(Start, FailuresAndTheKeyThatStays) {
    tessaril::runtime::Runtime rt({.worker_threads = 2});
    const tessaril::testing::ScratchDir dir{"tessaril-p2p"};
    auto outcome = rt.block_on([&]() -> Task<void> {
        auto first = start(rt.handle(), ma("/ip4/127.0.0.1/tcp/0"), dir.path() / "a" / "node.key");
        CO_ASSERT(first);
        // The port the first network took.
        auto listening = co_await first->events.recv();
        CO_ASSERT(listening && std::holds_alternative<event::Listening>(*listening));
        const Multiaddr taken = std::get<event::Listening>(*listening).address;

        auto busy = start(rt.handle(), taken, dir.path() / "b" / "node.key");
        CO_ASSERT(!busy);
        EXPECT_EQ(busy.error(), P2pError::transport(""));
        EXPECT_EQ(busy.error().message(), "transport build error: ");
        EXPECT_TRUE(stdfs::exists(dir.path() / "b" / "node.key"));  // step 1's key stays
        auto udp = start(rt.handle(), ma("/ip4/127.0.0.1/udp/4001"), dir.path() / "b" / "node.key");
        CO_ASSERT(!udp);
        EXPECT_EQ(udp.error().message(), "transport build error: Multiaddr is not supported: /ip4/127.0.0.1/udp/4001");
        // The node's report of a failed start.
        const auto report = tessaril::Error::from(udp.error()).context("starting p2p").exit_message();
        EXPECT_EQ(report, "Error: starting p2p\n\nCaused by:\n    transport build error: Multiaddr is not supported: "
                          "/ip4/127.0.0.1/udp/4001\n");
    }());
    EXPECT_TRUE(outcome);
}

}  // namespace
