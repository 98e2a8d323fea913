// Two real `tessaril` processes on loopback, one genesis: a validator and a
// follower that names it as its bootnode. A transaction sent to the
// follower reaches the validator's pool through gossip, the block that
// carries it reaches the follower, and a follower killed while the chain
// grows catches up over the sync protocol when it comes back. A node on a
// gossip port already taken does not start.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tessaril/consensus/chain.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/node/chain_parts.hpp"
#include "tessaril/node/keystore.hpp"
#include "tessaril/testing/scratch_dir.hpp"
#include "tessaril/types/constants.hpp"
#include "tessaril/types/testing/sign.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t CHAIN_ID = 1337;
// The address of secret key 1, funded in the genesis.
constexpr const char* SENDER = "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf";

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

std::uint16_t free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    (void)::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(s);
    return ntohs(addr.sin_port);
}

// One node: its directory, config and process.
struct Node {
    fs::path dir;
    std::uint16_t rpc_port = 0;
    pid_t pid = -1;
    std::string log;  // TESSARIL_LOG; empty for NET_TEST_LOG or "info"

    fs::path out() const { return dir / ".stdout"; }

    int run_once(const std::vector<std::string>& args) const {
        const pid_t p = spawn(args, dir / ".once");
        int status = 0;
        ::waitpid(p, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void start() { pid = spawn({"run"}, out()); }
    // The exit status, -1 for a death by signal.
    int stop(int signo) {
        if (pid <= 0) return -1;
        ::kill(pid, signo);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_t spawn(const std::vector<std::string>& args, const fs::path& output) const {
        const pid_t p = ::fork();
        if (p == 0) {
            if (::chdir(dir.c_str()) != 0) ::_exit(127);
            const int o = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(o, 1);
            ::dup2(o, 2);
            ::setenv("NO_COLOR", "1", 1);
            const char* level = !log.empty() ? log.c_str() : ::getenv("NET_TEST_LOG") ? ::getenv("NET_TEST_LOG") : "info";
            ::setenv("TESSARIL_LOG", level, 1);
            std::vector<char*> argv{const_cast<char*>(TESSARIL_BIN)};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(TESSARIL_BIN, argv.data());
            ::_exit(127);
        }
        return p;
    }

    // The first text after `prefix` in the output, up to the line's end.
    std::optional<std::string> wait_for(std::string_view prefix, std::chrono::seconds limit = 30s) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            const std::string text = read(out());
            if (auto at = text.find(prefix); at != std::string::npos) {
                const auto from = at + prefix.size();
                return text.substr(from, text.find('\n', from) - from);
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    // One JSON-RPC call over HTTP; the "result" member, or null.
    nlohmann::json call(const std::string& method, const nlohmann::json& params) const {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(rpc_port);
        if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(s);
            return nullptr;
        }
        const std::string body =
            nlohmann::json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}.dump();
        const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                    "Connection: close\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        (void)::send(s, request.data(), request.size(), MSG_NOSIGNAL);
        std::string answer;
        char buf[4096];
        for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
        ::close(s);
        const auto at = answer.find("\r\n\r\n");
        if (at == std::string::npos) return nullptr;
        auto j = nlohmann::json::parse(answer.substr(at + 4), nullptr, false);
        if (j.is_discarded() || !j.contains("result")) return nullptr;
        return j["result"];
    }

    std::uint64_t head() const {
        auto r = call("eth_blockNumber", nlohmann::json::array());
        return r.is_string() ? std::stoull(r.get<std::string>(), nullptr, 16) : 0;
    }
    bool wait_head(std::uint64_t n, std::chrono::seconds limit = 40s) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (head() >= n) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    bool in_pool(const std::string& hash) const {
        auto r = call("eth_getTransactionByHash", nlohmann::json::array({hash}));
        return r.is_object();
    }
};

// `bump` raises both fees by a fifth per step, enough to replace the
// transaction of the same nonce in a pool.
std::string raw_transfer(std::uint64_t nonce, std::uint64_t bump = 0) {
    std::uint64_t max_fee = 2'000'000'000, tip = 1'000'000'000;
    for (std::uint64_t i = 0; i < bump; ++i) max_fee += max_fee / 5, tip += tip / 5;
    tessaril_types::Transaction tx;
    tx.kind = tessaril_types::TxKind::Eip1559{max_fee, tip};
    tx.chain_id = CHAIN_ID;
    tx.nonce = nonce;
    tx.gas_limit = 21'000;
    tx.to = tessaril_types::AccountAddress{};
    tx.value = tessaril_types::Uint256(5);
    std::array<std::uint8_t, 32> secret{};
    secret[31] = 1;
    tessaril::Bytes raw;
    tessaril_types::testing::signed_by(tx, secret).encode_enveloped(raw);
    return tessaril::hex::encode_prefixed(raw);
}

constexpr std::string_view NO_SUBSCRIBER = "publish failed: no peer subscribed to the topic";

class Network : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto* n : {&validator, &follower}) (void)n->stop(SIGKILL);
    }
    tessaril::testing::ScratchDir scratch{"tessaril-network"};
    Node validator, follower;
};

TEST_F(Network, TransactionsAndBlocksCrossAndAFollowerCatchesUp) {
    validator.dir = scratch.path() / "validator";
    follower.dir = scratch.path() / "follower";
    for (auto* n : {&validator, &follower}) {
        fs::create_directories(n->dir);
        n->rpc_port = free_port();
    }
    const auto config = [](const Node& n, bool is_validator, const std::string& p2p, const std::string& bootnode) {
        std::string text = "data_dir = \"d\"\nvalidator = " + std::string(is_validator ? "true" : "false") +
                           "\nrpc_addr = \"127.0.0.1:" + std::to_string(n.rpc_port) + "\"\np2p_addr = \"" + p2p +
                           "\"\ngenesis = \"../genesis.json\"\n";
        if (!bootnode.empty()) text += "bootnodes = [\"" + bootnode + "\"]\n";
        write(n.dir / "config.toml", text);
    };
    // Port 0, read back from the log: a port probed free and bound later
    // can be taken meanwhile by another test's connection.
    config(validator, true, "/ip4/127.0.0.1/tcp/0", "");
    ASSERT_EQ(validator.run_once({"address"}), 0);
    const std::string address = read(validator.dir / ".once").substr(0, 42);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    write(scratch.path() / "genesis.json",
          "{\"chain_id\":" + std::to_string(CHAIN_ID) + ",\"timestamp\":" + std::to_string(now - 60) +
              ",\"alloc\":{\"" + SENDER + "\":\"1000000000000000000000000\"},\"validators\":[{\"address\":\"" +
              address + "\",\"stake\":\"5000000000000000000000\"}]}");

    validator.start();
    const auto peer = validator.wait_for(" local peer id: ");
    ASSERT_TRUE(peer) << read(validator.out());
    ASSERT_TRUE(validator.wait_for("Ctrl-C to stop.")) << read(validator.out());
    const auto listening = validator.wait_for(" p2p listening on /ip4/127.0.0.1/tcp/");
    ASSERT_TRUE(listening) << read(validator.out());
    const std::string p2p_port = *listening;
    // Another node on the validator's gossip port cannot start.
    Node second;
    second.dir = scratch.path() / "second";
    fs::create_directories(second.dir);
    second.rpc_port = free_port();
    config(second, false, "/ip4/127.0.0.1/tcp/" + p2p_port, "");
    EXPECT_EQ(second.run_once({"run"}), 1);
    const std::string report = read(second.dir / ".once");
    EXPECT_NE(report.find("Error: starting p2p\n\nCaused by:\n    transport build error: \n"), std::string::npos)
        << report;

    follower.log = "info,tessaril_p2p::network=debug";
    config(follower, false, "/ip4/127.0.0.1/tcp/0",
           "/ip4/127.0.0.1/tcp/" + p2p_port + "/p2p/" + *peer);
    follower.start();
    ASSERT_TRUE(follower.wait_for(" peer connected: " + *peer)) << read(follower.out()) << read(validator.out());
    ASSERT_TRUE(validator.wait_for(" peer connected: ")) << read(validator.out());

    // To the follower; the validator hears of it only through gossip. The
    // connection is up before the validator's subscriptions reach the
    // follower, and a transaction published meanwhile goes to no one: as a
    // wallet would, the test then replaces it at a higher fee.
    nlohmann::json hash;
    const auto published_to_no_one = [&] {
        const std::string text = read(follower.out());
        std::size_t n = 0;
        for (auto at = text.find(NO_SUBSCRIBER); at != std::string::npos; at = text.find(NO_SUBSCRIBER, at + 1)) ++n;
        return n;
    };
    for (std::uint64_t bump = 0;; ++bump) {
        const std::size_t failed = published_to_no_one();
        hash = follower.call("eth_sendRawTransaction", nlohmann::json::array({raw_transfer(0, bump)}));
        ASSERT_TRUE(hash.is_string()) << read(follower.out());
        const auto until = std::chrono::steady_clock::now() + 40s;
        while (std::chrono::steady_clock::now() < until && published_to_no_one() == failed &&
               read(validator.out()).find(" produced block #1 (1 txs)") == std::string::npos)
            std::this_thread::sleep_for(50ms);
        if (published_to_no_one() == failed) break;
        ASSERT_LT(bump, 5u) << read(follower.out());
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_TRUE(validator.wait_for(" produced block #1 (1 txs)")) << read(validator.out());
    EXPECT_TRUE(follower.wait_for(" imported block #1 from peer")) << read(follower.out());
    EXPECT_TRUE(follower.wait_head(1));

    // The follower is gone while the chain grows; back, it catches up.
    (void)follower.stop(SIGKILL);
    hash = validator.call("eth_sendRawTransaction", nlohmann::json::array({raw_transfer(1)}));
    ASSERT_TRUE(hash.is_string()) << read(validator.out());
    ASSERT_TRUE(validator.wait_head(2)) << read(validator.out());
    follower.start();
    EXPECT_TRUE(follower.wait_for(" synced 1 blocks (head now 2)")) << read(follower.out());
    EXPECT_TRUE(follower.wait_head(2));
    const auto a = validator.call("eth_getBlockByNumber", nlohmann::json::array({"0x2", false}));
    const auto b = follower.call("eth_getBlockByNumber", nlohmann::json::array({"0x2", false}));
    ASSERT_TRUE(a.is_object() && b.is_object());
    EXPECT_EQ(a["hash"], b["hash"]);
    EXPECT_EQ(a["stateRoot"], b["stateRoot"]);

    EXPECT_EQ(follower.stop(SIGINT), 0) << read(follower.out());
    EXPECT_EQ(validator.stop(SIGINT), 0) << read(validator.out());
}

// ---------------------------------------------------------------- a legacy network of four

// A node's config: data in "d", the shared genesis, a gossip port, bootnodes.
void write_config(const Node& n, bool is_validator, std::uint16_t p2p_port, const std::string& bootnode) {
    std::string text = "data_dir = \"d\"\nvalidator = " + std::string(is_validator ? "true" : "false") +
                       "\nrpc_addr = \"127.0.0.1:" + std::to_string(n.rpc_port) + "\"\np2p_addr = \"/ip4/127.0.0.1/tcp/" +
                       std::to_string(p2p_port) + "\"\ngenesis = \"../genesis.json\"\n";
    if (!bootnode.empty()) text += "bootnodes = [\"" + bootnode + "\"]\n";
    write(n.dir / "config.toml", text);
}

// `count` empty blocks written into a node's initialized database through
// the chain, each sealed by the validator the lottery names at round 0,
// stamped one second apart from the genesis on: a virtual clock that ends
// in the real past, as the importers check against their wall clock.
std::optional<std::string> prebuild(const fs::path& data_dir, const fs::path& genesis_path,
                                    const std::vector<fs::path>& key_paths, std::uint64_t count) {
    namespace chain_parts = tessaril_node::chain_parts;
    auto genesis = chain_parts::load_genesis(genesis_path);
    if (!genesis) return "genesis: " + genesis.error().report();
    // As the node sets them before it builds its chain.
    tessaril_types::constants::set_runtime_chain_id(genesis->chain_id);
    tessaril_types::constants::set_genesis_timestamp(genesis->emission_start.value_or(genesis->timestamp));
    auto storage = chain_parts::open_db(data_dir);
    if (!storage) return "database: " + storage.error().report();
    std::vector<tessaril_types::block::SigningKey> keys;
    for (const auto& p : key_paths) {
        auto key = tessaril_node::keystore::ValidatorKey::load_or_create(p);
        if (!key) return "key: " + key.error().message();
        auto signing = tessaril_types::block::SigningKey::from_secret(key->secret());
        if (!signing) return "signing key";
        keys.push_back(std::move(*signing));
    }
    auto pool = std::make_shared<tessaril_mempool::Mempool>(tessaril_consensus::chain::account_source(storage->state));
    tessaril_consensus::chain::Chain chain(storage->state, storage->blocks, pool, {}, tessaril_types::StakingParams{});
    auto set = tessaril_consensus::chain::compute_validator_set(storage->state);
    if (!set) return "validator set";
    chain.set_validators(std::move(*set));
    for (std::uint64_t n = 1; n <= count; ++n) {
        auto proposer = chain.proposer_at_round(0);
        if (!proposer || !*proposer) return "no proposer";
        const auto* key = &keys.front();
        for (const auto& k : keys)
            if (tessaril_types::block::address_of(k) == **proposer) key = &k;
        auto block = chain.produce_block(*key, genesis->timestamp + n, 0);
        if (!block) return "block " + std::to_string(n) + ": " + block.error().message();
    }
    return std::nullopt;
}

class LegacyNetwork : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto* n : {&a, &b, &c, &d}) (void)n->stop(SIGKILL);
    }
    tessaril::testing::ScratchDir scratch{"tessaril-legacy-net"};
    Node a, b, c, d;
};

// Validators A, B and C stake in one genesis; B holds 300 blocks built
// beforehand. A bootnodes to B with /p2p/, C without; A and C catch up from
// B and never connect to each other, yet transfers sent to A reach C's pool
// and are mined once on all three. A follower D started later catches up;
// C, killed while the chain grows and restarted, rejoins. At the end the
// four agree on every block's hash and state root.
TEST_F(LegacyNetwork, ThreeValidatorsAFollowerAndARestart) {
    constexpr std::uint64_t PREBUILT = 300;
    std::vector<std::string> addresses;
    std::vector<std::uint16_t> p2p;
    const std::pair<Node*, const char*> named[] = {{&a, "a"}, {&b, "b"}, {&c, "c"}, {&d, "d"}};
    for (auto [n, name] : named) {
        n->dir = scratch.path() / name;
        fs::create_directories(n->dir);
        n->rpc_port = free_port();
        p2p.push_back(free_port());
    }
    for (auto* n : {&a, &b, &c}) {
        write_config(*n, true, 0, "");
        ASSERT_EQ(n->run_once({"address"}), 0) << read(n->dir / ".once");
        addresses.push_back(read(n->dir / ".once").substr(0, 42));
    }
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::string validators;
    for (const auto& v : addresses)
        validators += std::string(validators.empty() ? "" : ",") + "{\"address\":\"" + v +
                      "\",\"stake\":\"5000000000000000000000\"}";
    write(scratch.path() / "genesis.json",
          "{\"chain_id\":" + std::to_string(CHAIN_ID) + ",\"timestamp\":" + std::to_string(now - 2 * PREBUILT) +
              ",\"alloc\":{\"" + SENDER + "\":\"1000000000000000000000000\"},\"validators\":[" + validators + "]}");

    write_config(b, true, p2p[1], "");
    ASSERT_EQ(b.run_once({"init"}), 0) << read(b.dir / ".once");
    const auto built = prebuild(b.dir / "d", scratch.path() / "genesis.json",
                                {a.dir / "d" / "validator.key", b.dir / "d" / "validator.key",
                                 c.dir / "d" / "validator.key"},
                                PREBUILT);
    ASSERT_FALSE(built) << *built;

    b.start();
    const auto b_peer = b.wait_for(" local peer id: ");
    ASSERT_TRUE(b_peer) << read(b.out());
    const std::string b_addr = "/ip4/127.0.0.1/tcp/" + std::to_string(p2p[1]);
    write_config(a, true, p2p[0], b_addr + "/p2p/" + *b_peer);
    write_config(c, true, p2p[2], b_addr);
    a.start();
    c.start();
    const auto a_peer = a.wait_for(" local peer id: ");
    ASSERT_TRUE(a_peer) << read(a.out());
    ASSERT_TRUE(a.wait_head(PREBUILT)) << read(a.out());
    ASSERT_TRUE(c.wait_head(PREBUILT)) << read(c.out());
    // The first heartbeat, 6 s after start, forms the meshes through B.
    std::this_thread::sleep_for(7s);

    std::vector<std::string> hashes;
    for (std::uint64_t nonce = 0; nonce < 3; ++nonce) {
        auto h = a.call("eth_sendRawTransaction", nlohmann::json::array({raw_transfer(nonce)}));
        ASSERT_TRUE(h.is_string()) << read(a.out());
        hashes.push_back(h.get<std::string>());
    }
    const auto mined = [](const Node& n, const std::string& hash) {
        const auto until = std::chrono::steady_clock::now() + 40s;
        while (std::chrono::steady_clock::now() < until) {
            auto r = n.call("eth_getTransactionReceipt", nlohmann::json::array({hash}));
            if (r.is_object()) return r["blockHash"].get<std::string>();
            std::this_thread::sleep_for(100ms);
        }
        return std::string();
    };
    for (const auto& h : hashes) {
        // Through B (C never meets A): in C's pool, or already in a block C imported.
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!c.in_pool(h) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(c.in_pool(h)) << h;
        const std::string block = mined(a, h);
        ASSERT_FALSE(block.empty()) << h << read(a.out());
        EXPECT_EQ(mined(b, h), block);
        EXPECT_EQ(mined(c, h), block);
    }
    EXPECT_EQ(read(c.out()).find(" peer connected: " + *a_peer), std::string::npos);

    write_config(d, false, p2p[3], b_addr + "/p2p/" + *b_peer);
    d.start();
    const std::uint64_t head = a.head();
    EXPECT_TRUE(d.wait_head(head)) << read(d.out());

    (void)c.stop(SIGKILL);
    auto late = a.call("eth_sendRawTransaction", nlohmann::json::array({raw_transfer(3)}));
    ASSERT_TRUE(late.is_string()) << read(a.out());
    ASSERT_FALSE(mined(a, late.get<std::string>()).empty()) << read(a.out()) << read(b.out());
    c.start();
    const std::uint64_t last = a.head();
    EXPECT_TRUE(c.wait_head(last)) << read(c.out());
    EXPECT_TRUE(d.wait_head(last)) << read(d.out());

    // Every block, on every node: one hash, one state root; each transfer in one block.
    std::size_t carried = 0;
    for (std::uint64_t n = 1; n <= last; ++n) {
        char number[24];
        std::snprintf(number, sizeof number, "0x%llx", static_cast<unsigned long long>(n));
        const auto first = a.call("eth_getBlockByNumber", nlohmann::json::array({number, false}));
        ASSERT_TRUE(first.is_object()) << n;
        for (auto* other : {&b, &c, &d}) {
            const auto block = other->call("eth_getBlockByNumber", nlohmann::json::array({number, false}));
            ASSERT_TRUE(block.is_object()) << n;
            EXPECT_EQ(block["hash"], first["hash"]) << n;
            EXPECT_EQ(block["stateRoot"], first["stateRoot"]) << n;
        }
        carried += first["transactions"].size();
    }
    EXPECT_EQ(carried, 4u);
    for (auto* n : {&a, &b, &c, &d}) EXPECT_EQ(n->stop(SIGINT), 0) << read(n->out());
}

}  // namespace
