// Real `tessaril` processes: one exports a BFT chain's database, another
// fills a fresh data dir from the file (and is killed at random moments
// while it does, leaving the old db or the whole new one), and the genesis
// export is read back by `init`.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <random>
#include <sstream>
#include <thread>

#include "snapshot_support.hpp"
#include "tessaril/json/writer.hpp"
#include "tessaril/node/commands.hpp"
#include "tessaril/node/snapshot.hpp"
#include "tessaril/testing/files.hpp"
#include "tessaril/testing/scratch_dir.hpp"
#include "tessaril/testing/seed.hpp"

namespace {

namespace fs = std::filesystem;
namespace snapshot = tessaril_node::snapshot;
using tessaril::testing::read;
using tessaril::testing::write;
using tessaril_node::testing::BftChain;

// Runs the tessaril binary as child processes in a scratch directory and compares their exit
// status, output and files with what the node's own library reads from the same databases.
// make_source builds a chain in data dir "a"; snapshot or export-genesis turns it into a file, and
// state-sync or init fills another data dir from that file. start and finish are separate so that
// a test can kill or query the child in between. Both use the same two capture files, so one child
// runs at a time. The last test also talks to a running node over a loopback socket.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// The child changes into the scratch directory, so relative paths in arguments and config files
// resolve there. gtest builds a new fixture for each test, which keeps their data dirs apart.
class Process : public ::testing::Test {
protected:
    const fs::path& dir() const { return m_dir.path(); }

    // Forks and returns at once; the pid must then go to finish, which reaps it. A child that
    // cannot enter the directory or execute the binary leaves with 127 through _exit, so the copy
    // of the test process runs no exit handlers and flushes no inherited buffers.
    pid_t start(const std::vector<std::string>& args, rlim_t file_size_limit = RLIM_INFINITY) const {
        const fs::path out = dir() / ".stdout";
        const fs::path err = dir() / ".stderr";
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::chdir(dir().c_str()) != 0) ::_exit(127);
            // Truncation drops the previous child's output, so an Outcome has to be collected
            // before the next start.
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(o, 1);
            ::dup2(e, 2);
            // By default SIGXFSZ would kill the writer. An ignored signal and a resource limit
            // both survive execv, so tessaril itself sees the failing write, while the test
            // process stays unlimited.
            if (file_size_limit != RLIM_INFINITY) {
                // A full disk for files past the limit: writes fail with EFBIG.
                ::signal(SIGXFSZ, SIG_IGN);
                const struct rlimit limit{file_size_limit, file_size_limit};
                ::setrlimit(RLIMIT_FSIZE, &limit);
            }
            ::setenv("NO_COLOR", "1", 1);
            ::unsetenv("TESSARIL_LOG");
            std::vector<char*> argv{const_cast<char*>(TESSARIL_BIN)};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(TESSARIL_BIN, argv.data());
            ::_exit(127);
        }
        return pid;
    }
    Outcome finish(pid_t pid) const {
        int wstatus = 0;
        ::waitpid(pid, &wstatus, 0);
        Outcome o;
        // A child ended by a signal has no exit code and is reported as -1, which no normal exit
        // can give.
        o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
        o.out = read(dir() / ".stdout");
        o.err = read(dir() / ".stderr");
        return o;
    }
    Outcome run(const std::vector<std::string>& args, rlim_t file_size_limit = RLIM_INFINITY) const {
        return finish(start(args, file_size_limit));
    }

    // Standard output without the log lines.
    static std::string printed(const std::string& out) {
        // Each kept line gets a newline, even a last one that had none, so the comparisons do not
        // show whether the program ended its output with one.
        std::string kept;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            if (line.find(" WARN ") == std::string::npos && line.find(" INFO ") == std::string::npos)
                kept += line + "\n";
        return kept;
    }

    // A source data dir "a" with a BFT chain of `blocks` blocks, its config and genesis.
    void make_source(std::size_t accounts, std::size_t blocks) {
        m_genesis = tessaril_node::testing::bft_genesis_json(accounts);
        write(dir() / "genesis.json", m_genesis);
        for (const char* name : {"a", "b", "c"})
            write(dir() / (std::string(name) + ".toml"),
                  "data_dir = \"" + std::string(name) + "\"\ngenesis = \"genesis.json\"\n");
        // The chain is a local, so its database is closed on return, before a child process opens
        // the same directory.
        BftChain chain(dir() / "a", m_genesis);
        chain.commit_blocks(blocks);
    }

    std::string m_genesis;
    tessaril::testing::ScratchDir m_dir{"snapproc"};
};

TEST_F(Process, SnapshotThenStateSyncThenAFreshImportIsRefused) {
    make_source(200, 3);
    const Outcome exported = run({"snapshot", "--config", "a.toml", "--out", "s.snap"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    const auto file = snapshot::read_file(dir() / "s.snap");
    ASSERT_TRUE(file) << file.error().report();
    const auto& h = file->header;
    EXPECT_EQ(printed(exported.out),
              tessaril_node::snapshot_line(h.height, h.block_hash.bytes, "s.snap", h.counts) + "\n");
    EXPECT_FALSE(fs::exists(dir() / "s.snap.part"));

    const std::string hash = tessaril::hex::encode_prefixed(h.block_hash.bytes);
    const std::string root = tessaril::hex::encode_prefixed(h.state_root.bytes);
    const Outcome synced = run({"state-sync", "--config", "b.toml", "--file", "s.snap", "--trusted-hash", hash});
    ASSERT_EQ(synced.status, 0) << synced.err;
    EXPECT_EQ(synced.err, "");
    // Block 3 is the source's head. A block's BFT data holds the certificate of its parent, hence
    // a commit for 2.
    EXPECT_EQ(printed(synced.out),
              "snapshot: block 3 " + hash + " (state root " + root + ")\n"
              "ok   block hash matches the trusted hash\n"
              "ok   genesis " + tessaril::hex::encode_prefixed(h.genesis_hash.bytes) + "\n"
              "ok   state root " + root + " (" + std::to_string(h.counts.at("accounts")) + " accounts, " +
                  std::to_string(h.counts.at("storage")) + " storage slots, " + std::to_string(h.counts.at("code")) +
                  " code)\n"
              "ok   block 3 carries a valid commit for 2 signed by more than 2/3 of the snapshot's validators\n"
              "done: the node starts at block 3; blocks before it are not stored here\n");

    // b/db now holds the whole import, so even the same file with the right hash is refused.
    const Outcome again = run({"state-sync", "--config", "b.toml", "--file", "s.snap", "--trusted-hash", hash});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "Error: b/db is not empty: state sync needs a fresh data dir (move the old db away first)\n");

    // The copy's database is the source's at block 3.
    auto copy = *tessaril_node::chain_parts::open_db(dir() / "b");
    EXPECT_EQ(*copy.blocks.head_number(), 3u);
    EXPECT_EQ(*copy.state.compute_state_root(), h.state_root);
}

// SIGKILL at random moments of `state-sync`: `db` is absent or complete, and
// a new `state-sync` then succeeds.
TEST_F(Process, KilledStateSyncLeavesNoHalfDatabase) {
    make_source(1500, 2);
    ASSERT_EQ(run({"snapshot", "--config", "a.toml", "--out", "s.snap"}).status, 0);
    const auto file = *snapshot::read_file(dir() / "s.snap");
    const std::string hash = tessaril::hex::encode_prefixed(file.header.block_hash.bytes);
    const auto seed = tessaril::testing::test_seed("KilledStateSync");
    // Puts the seed into the failure messages. The delays also depend on the import time measured
    // below, so the same seed alone does not repeat the same kill moments.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    // How long a whole import takes here, to spread the kills over it.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(run({"state-sync", "--config", "c.toml", "--file", "s.snap", "--trusted-hash", hash}).status, 0);
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    // state-sync refuses a db that is not empty, so the timing run's result has to go before the
    // kills start.
    fs::remove_all(dir() / "c" / "db");
    for (int i = 0; i < 20; ++i) {
        const pid_t pid = start({"state-sync", "--config", "c.toml", "--file", "s.snap", "--trusted-hash", hash});
        // Waits 0 to `whole` microseconds, both included; the + 1 also keeps the divisor from
        // being zero. With a measured 80,000 the delay is at most 80,000, by which time the child
        // may have ended. The kill is harmless then: the pid cannot be reused before finish reaps
        // it.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % static_cast<std::uint64_t>(whole.count() + 1)));
        ::kill(pid, SIGKILL);
        (void)finish(pid);
        ASSERT_FALSE(fs::exists(dir() / "c" / "db") && fs::is_empty(dir() / "c" / "db"));
        // A db that exists must be the complete import, so its head, recomputed state root and
        // earliest block are checked. If it is absent, whatever the killed child left beside it
        // stays for the next round, which has to cope with it.
        if (fs::exists(dir() / "c" / "db")) {
            auto db = *tessaril_node::chain_parts::open_db(dir() / "c");
            ASSERT_EQ(*db.blocks.head_number(), file.header.height);
            ASSERT_EQ(*db.state.compute_state_root(), file.header.state_root);
            ASSERT_EQ(*db.blocks.earliest_block(), file.header.height);
            // The next round needs a data dir without a db. The database is still open here, which
            // POSIX allows when its files are unlinked.
            fs::remove_all(dir() / "c" / "db");
        }
    }
    // A leftover staging directory does not stand in the way.
    const Outcome last = run({"state-sync", "--config", "c.toml", "--file", "s.snap", "--trusted-hash", hash});
    EXPECT_EQ(last.status, 0) << last.err;
    EXPECT_FALSE(fs::exists(dir() / "c" / "db.state-sync"));
}

// The world state written as a genesis file starts a chain whose genesis
// roots are the source head's.
TEST_F(Process, ExportGenesisThenInitOnIt) {
    make_source(120, 3);
    const Outcome o = run({"export-genesis", "--config", "a.toml", "--out", "g.json"});
    ASSERT_EQ(o.status, 0) << o.err;
    // Every tenth of the 120 generated accounts has code (i = 0, 10, up to 110), which gives the
    // 12 contracts. Five stakers are in the genesis, but the fifth is jailed and has no consensus
    // key, so 4 validators are counted.
    EXPECT_EQ(printed(o.out), "snapshot-genesis: 123 hesap (12 kontrat), 4 validator, chain_id 4242 @ head 3 -> g.json\n");
    EXPECT_FALSE(fs::exists(dir() / "g.json.part"));
    tessaril_types::block::Header head;
    {
        // The block closes the source database once the header is copied out.
        auto src = *tessaril_node::chain_parts::open_db(dir() / "a");
        head = (*src.blocks.get_block_by_number(3))->header;
    }
    write(dir() / "n.toml", "data_dir = \"n\"\ngenesis = \"g.json\"\n");
    ASSERT_EQ(run({"init", "--config", "n.toml"}).status, 0);
    auto copy = *tessaril_node::chain_parts::open_db(dir() / "n");
    const auto genesis = (*copy.blocks.get_block_by_number(0))->header;
    EXPECT_EQ(genesis.state_root, head.state_root);
    EXPECT_EQ(genesis.mix_hash, head.mix_hash);
}

TEST_F(Process, ExportGenesisOfAnEmptyDatabase) {
    // No none.toml is written, so the chain id and timestamps come from the program's defaults. An
    // absent chain is not an error: the export succeeds with head 0 and empty lists.
    const Outcome o = run({"export-genesis", "--config", "none.toml", "--out", "g.json"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(printed(o.out), "snapshot-genesis: 0 hesap (0 kontrat), 0 validator, chain_id 734861 @ head 0 -> g.json\n");
    EXPECT_EQ(read(dir() / "g.json"),
              "{\n"
              "  \"chain_id\": 734861,\n"
              "  \"timestamp\": 1704067200,\n"
              "  \"alloc\": {},\n"
              "  \"validators\": [],\n"
              "  \"stakes\": {},\n"
              "  \"extra_data\": \"0x546573736172696c2047656e65736973\",\n"
              "  \"emission_start\": 1704067200\n"
              "}");
}

// A write that fails part way (RLIMIT_FSIZE standing for a full disk) or a
// kill leaves the previous output whole and no ".part" behind the failure.
TEST_F(Process, FailedOrKilledExportsKeepThePreviousOutput) {
    make_source(3000, 2);
    write(dir() / "s.snap", "previous");
    write(dir() / "g.json", "previous");
    // The limit is 262,144 bytes per file. The source needs enough accounts for both exports to
    // outgrow it, or the writes would succeed and the checks on the errors fail; keep that in mind
    // when lowering the 3000.
    const Outcome snap = run({"snapshot", "--config", "a.toml", "--out", "s.snap"}, 256 * 1024);
    EXPECT_EQ(snap.status, 1);
    // Inside a table's scan a write error comes back as the scan's.
    EXPECT_EQ(snap.err, "Error: codec error: File too large (os error 27)\n");
    EXPECT_EQ(read(dir() / "s.snap"), "previous");
    EXPECT_FALSE(fs::exists(dir() / "s.snap.part"));
    const Outcome gen = run({"export-genesis", "--config", "a.toml", "--out", "g.json"}, 256 * 1024);
    EXPECT_EQ(gen.status, 1);
    EXPECT_EQ(gen.err, "Error: File too large (os error 27)\n");
    EXPECT_EQ(read(dir() / "g.json"), "previous");
    EXPECT_FALSE(fs::exists(dir() / "g.json.part"));

    const auto seed = tessaril::testing::test_seed("KilledExports");
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 20; ++i) {
        const bool genesis = i % 2 == 1;
        const fs::path out = dir() / (genesis ? "g.json" : "s.snap");
        // Not necessarily "previous": a round whose export finished in time leaves a whole new
        // file, which the next round of the same kind must then keep.
        const std::string before = read(out);
        const pid_t pid = genesis ? start({"export-genesis", "--config", "a.toml", "--out", "g.json"})
                                  : start({"snapshot", "--config", "a.toml", "--out", "s.snap"});
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300'000));
        ::kill(pid, SIGKILL);
        (void)finish(pid);
        const std::string after = read(out);
        // Equal bytes mean that the old output survived, or that a finished export wrote the same
        // content again. Just a changed file needs the check for being whole.
        if (after == before) continue;
        if (genesis) {
            EXPECT_TRUE(after.starts_with("{\n") && after.ends_with("\n}")) << "a whole genesis file";
        } else {
            EXPECT_TRUE(snapshot::read_file(out)) << "a whole snapshot file";
        }
    }
}

// A free TCP port on the loopback interface.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // sin_port stays zero, which asks the kernel to pick a free port at bind; getsockname then
    // reads the choice back. The socket is closed afterwards so that the node can bind the port
    // itself.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// One JSON-RPC call over HTTP; the whole response body.
std::string rpc(int port, const std::string& method, const std::string& params) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        // An empty answer matches none of the expected results, so a failed connection shows up as
        // a failed check in the caller.
        return "";
    }
    const std::string body = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"" + method + "\",\"params\":" + params + "}";
    const std::string req = "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nConnection: close\r\n"
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)::write(fd, req.data(), req.size());
    std::string resp;
    char buf[4096];
    // Reads until the server closes the connection, which the "Connection: close" header asks for;
    // on a connection kept alive this loop would go on waiting.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) resp.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    // The body starts after the first blank line, 4 bytes past the match. Without one the whole
    // response is returned, so that it appears in the failure message.
    const auto at = resp.find("\r\n\r\n");
    return at == std::string::npos ? resp : resp.substr(at + 4);
}

// `run` starts on the state-synced data dir and serves the snapshot's state:
// balances, code and storage equal the source's.
TEST_F(Process, RunServesTheStateSyncedState) {
    make_source(200, 3);
    ASSERT_EQ(run({"snapshot", "--config", "a.toml", "--out", "s.snap"}).status, 0);
    ASSERT_EQ(run({"state-sync", "--config", "b.toml", "--file", "s.snap", "--allow-untrusted"}).status, 0);
    const int port = free_port();
    // Rewritten after the import with the same data_dir, so the node starts on the synced
    // database; the validator role is off and both listeners get loopback ports.
    write(dir() / "b.toml", "data_dir = \"b\"\ngenesis = \"genesis.json\"\nvalidator = false\nrpc_addr = \"127.0.0.1:" +
                                std::to_string(port) + "\"\np2p_addr = \"/ip4/127.0.0.1/tcp/" +
                                std::to_string(free_port()) + "\"\n");
    const pid_t pid = start({"run", "--config", "b.toml"});
    bool up = false;
    // Waits up to 3000 times 20 ms, about a minute, for the startup line, since RPC calls made
    // earlier could find no listener.
    for (int i = 0; i < 3000 && !up; ++i) {
        up = read(dir() / ".stdout").find("Ctrl-C to stop.") != std::string::npos;
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(up) << read(dir() / ".stdout") << read(dir() / ".stderr");
    std::vector<std::string> answers;
    // Account n was generated with i = n - 1, so 1, 11 and 101 (i = 0, 10, 100) have code and
    // storage, while 2 and 200 are plain balances.
    for (std::uint32_t n : {1u, 2u, 11u, 101u, 200u}) {
        const std::string a = "\"" + tessaril_node::testing::hex_of(tessaril_node::testing::address(n, 0xA0).bytes) + "\"";
        answers.push_back(rpc(port, "eth_getBalance", "[" + a + ",\"latest\"]"));
        answers.push_back(rpc(port, "eth_getCode", "[" + a + ",\"latest\"]"));
        answers.push_back(rpc(port, "eth_getStorageAt", "[" + a + ",\"0x1\",\"latest\"]"));
    }
    const std::string number = rpc(port, "eth_blockNumber", "[]");
    ::kill(pid, SIGINT);
    // Waits for the node to exit; status 0 shows that SIGINT led to an orderly stop, as a death by
    // the signal would give -1.
    const Outcome o = finish(pid);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(number.find("\"result\":\"0x3\""), std::string::npos) << number;

    // The same answers from the source's database.
    auto src = *tessaril_node::chain_parts::open_db(dir() / "a");
    // Walks the answers in the order they were pushed: balance, code, storage for each address.
    // Both loops must keep the same addresses and order.
    std::size_t k = 0;
    for (std::uint32_t n : {1u, 2u, 11u, 101u, 200u}) {
        SCOPED_TRACE(n);
        const auto addr = tessaril_node::testing::address(n, 0xA0);
        const auto account = **src.state.get_account(addr);
        std::string balance;
        tessaril::json::Writer w(balance);
        // write_value produces the complete JSON value, so no quotes are added around it below,
        // unlike for code and storage.
        write_value(w, account.balance);
        EXPECT_NE(answers[k++].find("\"result\":" + balance), std::string::npos) << answers[k - 1];
        // Code is stored under its hash. A plain account has no entry there, and the expected
        // answer is then "0x".
        const auto code = *src.state.database().get("code", account.code_hash.bytes);
        const std::string code_hex = code ? tessaril_node::testing::hex_of(*code) : "0x";
        EXPECT_NE(answers[k++].find("\"result\":\"" + code_hex + "\""), std::string::npos) << answers[k - 1];
        // Compared as the full 32-byte word, leading zeros included.
        const auto word = *src.state.get_storage(addr, tessaril::Uint256(1));
        EXPECT_NE(answers[k++].find("\"result\":\"" + tessaril_node::testing::hex_of(word.to_be_bytes()) + "\""),
                  std::string::npos)
            << answers[k - 1];
    }
}

}  // namespace
