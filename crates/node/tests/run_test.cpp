// The run command's start-up order, its failures, and both shutdowns, with
// the subsystems it starts replaced by a recording fake. The Ctrl-C cases
// send a real SIGINT to this process once the start line is out.
#include <gtest/gtest.h>

#include "tessaril/libp2p/multiaddr.hpp"
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/node/chain_parts.hpp"
#include "tessaril/node/run.hpp"
#include "tessaril/testing/scratch_dir.hpp"
#include "tessaril/types/constants.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessaril_node;
using tessaril::Err;
using tessaril::Error;
using tessaril::Result;
namespace runtime = tessaril::runtime;
using tessaril::runtime::Task;

// Spliced whole into the exact log comparisons below, after the key address line and before the
// peer id line. Because those comparisons are exact, a change to an activation height or to the
// wording must be repeated here.
const std::vector<std::string> FORK_LINES = {
    "INFO hard fork PQ-1 (ML-DSA precompiles 0x0d01, EIP-8355 0x12-0x14) activates at block 1070000",
    "INFO hard fork FAIR-1 (stake-weighted proposer, 1,000-block downtime window) activates at block 1100000",
    "INFO hard fork FUND-1 (protocol pools paid to the founder wallets) activates at block 1117000",
};

// A chain with nothing to do: its head stays at block zero and no account is the proposer of any
// round. Block production is therefore not expected, and produce_block answers with an error
// instead of an invented block.
class IdleChain final : public producer::ProducerChain {
public:
    std::uint64_t pending_gas() override { return 0; }
    Result<std::uint64_t, Error> head_number() override { return std::uint64_t{0}; }
    Result<std::uint64_t, Error> head_timestamp() override { return std::uint64_t{0}; }
    Result<std::optional<tessaril_types::AccountAddress>, Error> proposer_at_round(std::uint64_t) override {
        return std::optional<tessaril_types::AccountAddress>{};
    }
    Task<Result<tessaril_types::block::Block, Error>> produce_block(const keystore::ValidatorKey&, std::uint64_t,
                                                                    std::uint64_t) override {
        co_return Error("unexpected");
    }
    // Nothing in this class signals the notifier, so a task that waits on it gets no wake-up from
    // the chain.
    runtime::Notifier& work() override { return m_work; }

private:
    runtime::Notifier m_work;
};

// Keeps the dialled addresses in order and accepts everything else without effect. Addresses are
// stored unparsed, so an entry such as "junk" shows up in the list too.
class RecordingCommands final : public tasks::GossipCommands {
public:
    Task<void> dial(std::string address) override {
        note(std::move(address));
        co_return;
    }
    Task<void> request_all_heads() override { co_return; }
    Task<void> publish_block(tessaril_types::block::Block) override { co_return; }
    Task<void> publish_transaction(tessaril_types::Transaction) override { co_return; }
    // Returns a copy made under the lock, so the caller can walk the list while tasks of the run
    // may still be dialling.
    std::vector<std::string> dials() const {
        std::lock_guard lock(m_mutex);
        return m_dials;
    }

private:
    void note(std::string s) {
        std::lock_guard lock(m_mutex);
        m_dials.push_back(std::move(s));
    }
    mutable std::mutex m_mutex;
    std::vector<std::string> m_dials;
};

// The three answers has_genesis can give: a genesis is stored, none is, or the lookup itself
// fails.
enum class Stored { Yes, No, Fails };
// How the fake bft_node finishes: with a value, with an error result, or by an exception leaving
// the coroutine.
enum class BftEnd { Succeeds, Fails, Throws };

// Records every call made from the run's own task, in order; a call named in
// `fail_at` fails with `failure`.
class FakeParts final : public run::NodeParts {
public:
    std::string fail_at;
    Error failure{"boom"};
    Stored stored = Stored::No;
    BftEnd bft_end = BftEnd::Fails;
    bool disk_fills = false;  // the database reports a failed write once the node runs
    std::shared_ptr<RecordingCommands> commands = std::make_shared<RecordingCommands>();
    // Atomic because the snapshot job sets both flags on a blocking thread while the test thread
    // polls job_started.
    std::atomic<bool> job_started{false};
    std::atomic<bool> job_done{false};
    // A copy of job_done taken inside release(). Reading job_done after the run would not show
    // whether the job ended before or after the release.
    bool job_done_at_release = false;

    std::vector<std::string> calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

    // The handle is kept for periodic_snapshots, which spawns its blocking job through it, so this
    // call has to come before that task runs.
    void use_runtime(runtime::Handle handle) override {
        note("use_runtime");
        m_handle = handle;
    }
    Result<void, Error> open_database(const fs::path&) override { return step("open_database"); }
    Result<run::GenesisValues, Error> use_genesis(std::optional<std::string> text) override {
        TESSARIL_TRY(step(text ? "use_genesis file" : "use_genesis default"));
        // The 4242 is read back through runtime_chain_id() in the start-up test, which shows that
        // the run applied the values returned here.
        return run::GenesisValues{4242, 1'700'000'000, std::nullopt};
    }
    Result<bool, Error> has_genesis() override {
        // The call is recorded before either kind of failure. A fail_at match returns `failure`,
        // while Stored::Fails returns its own error, so the two can be told apart.
        TESSARIL_TRY(step("has_genesis"));
        if (stored == Stored::Fails) return Error("storage error");
        return stored == Stored::Yes;
    }
    Result<void, Error> initialize_genesis() override { return step("initialize_genesis"); }
    Result<void, Error> build_chain() override { return step("build_chain"); }
    Result<void, Error> rebuild_validator_set() override { return step("rebuild_validator_set"); }
    std::shared_ptr<producer::ProducerChain> producer_chain() override {
        note("producer_chain");
        return m_chain;
    }
    void set_tx_sender(runtime::mpsc::UnboundedSender<tessaril_types::Transaction>) override {
        note("set_tx_sender");
    }
    Result<void, Error> parse_listen_address(const std::string& text) override {
        return step("parse_listen_address " + text);
    }
    Result<std::optional<std::string>, Error> start_gossip(const fs::path& node_key) override {
        // Just the file name is recorded, because the directory is a scratch path that the
        // expected call lists cannot spell out.
        TESSARIL_TRY(step("start_gossip " + node_key.filename().string()));
        return std::optional<std::string>("12D3KooWtest");
    }
    std::shared_ptr<tasks::GossipCommands> gossip_commands() override {
        note("gossip_commands");
        return commands;
    }
    // This is a coroutine, where a plain return is not allowed, so a failed step is handed on with
    // co_return.
    Task<Result<bool, Error>> start_rpc(config::SocketAddr addr) override {
        auto r = step("start_rpc " + addr.to_string());
        if (!r) co_return r.error();
        co_return true;
    }
    void stop_rpc() override { note("stop_rpc"); }

    // Without disk_fills this waits at pending(), so that other tests see no storage failure. With
    // it, the error comes after 50 ms, which leaves the run time to finish its start-up first.
    Task<Error> storage_failure() override {
        if (!disk_fills) co_await runtime::pending();
        co_await runtime::sleep_for(std::chrono::milliseconds(50));
        co_return Error("rocksdb error: IO error: No space left on device: While appending to file: 000009.log");
    }

    // A snapshot file being written on the blocking pool when Ctrl-C comes.
    Task<void> periodic_snapshots(fs::path, std::uint64_t, std::uint64_t) override {
        // The job captures `this`, so the parts must outlive it. Its 300 ms are long against the 5
        // ms polling of run_until_interrupt, so the signal arrives while the job is still busy.
        // job_done is set last and marks a finished write.
        auto job = m_handle.spawn_blocking([this] {
            job_started = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            job_done = true;
        });
        (void)co_await job.join();
    }
    // Ends by itself after 20 ms in the way bft_end selects. Like storage_failure and
    // periodic_snapshots it records nothing, since its timing against the run's own calls is not
    // fixed and would make the exact call lists vary.
    Task<Result<void, Error>> bft_node(bft::BftConfig, fs::path) override {
        co_await runtime::sleep_for(std::chrono::milliseconds(20));
        switch (bft_end) {
        case BftEnd::Succeeds: co_return Result<void, Error>{};
        case BftEnd::Fails: co_return Error("engine halted");
        // The text "boom" has to reappear in the run's report, after the prefix for a task that
        // panicked.
        case BftEnd::Throws: throw std::runtime_error("boom");
        }
        co_return Result<void, Error>{};
    }
    // Samples job_done at the moment of release and then drops the fake's own reference to the
    // chain.
    void release() override {
        note("release");
        job_done_at_release = job_done;
        m_chain.reset();
    }

private:
    Result<void, Error> step(std::string name) {
        // Worked out before the name is moved into note(). The check for an empty fail_at is
        // needed because every string starts with the empty string, which would make each step
        // fail.
        const bool fails = name.starts_with(fail_at) && !fail_at.empty();
        // Recorded before the failure is returned, so the failing step is itself in the list. The
        // failure tests rely on this when they look for it just before "release".
        note(std::move(name));
        if (fails) return Err{failure};
        return {};
    }
    void note(std::string s) {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(s));
    }
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
    runtime::Handle m_handle;
    std::shared_ptr<IdleChain> m_chain = std::make_shared<IdleChain>();
};

// Gives a test its own scratch directory and configuration, plus two ways to run the node: run()
// blocks until the node ends by itself, and run_until_interrupt() ends it with a signal.
class RunCommand : public ::testing::Test {
protected:
    // The captured log is shared by the whole process, so lines from an earlier test would break
    // the exact comparisons. Tests that run the node several times clear it again between runs.
    void SetUp() override { test_support::log_capture().clear(); }

    fs::path data() const { return m_dir / "data"; }

    // A configuration in the test directory; `extra` is appended.
    fs::path config(const std::string& extra) const {
        // Each call overwrites the same file, so a test can write a new configuration per case.
        // `extra` follows the top-level keys and may open a table, after which its keys belong to
        // that table. The stream is a temporary and is closed before the path is returned. The
        // genesis path is written even when no such file exists, and the run then takes the
        // default genesis.
        const fs::path path = m_dir / "config.toml";
        std::ofstream(path) << "data_dir = \"" << data().string() << "\"\n"
                            << "genesis = \"" << (m_dir / "genesis.json").string() << "\"\n"
                            << "rpc_addr = \"127.0.0.1:0\"\n"
                            << "p2p_addr = \"/ip4/127.0.0.1/tcp/0\"\n"
                            << extra;
        return path;
    }

    static Result<void, Error> run(const fs::path& cfg, run::NodeParts& parts) {
        return run::run_node(cfg, parts, run::RunOptions{.worker_threads = 2});
    }

    // Runs the node on another thread and presses Ctrl-C once the start
    // line is out (and `ready` holds).
    static Result<void, Error> run_until_interrupt(const fs::path& cfg, run::NodeParts& parts,
                                                   const std::function<bool()>& ready = [] { return true; }) {
        // Written by the node thread before `ended` is set and read after join(), so it needs no
        // lock of its own.
        std::optional<Result<void, Error>> result;
        std::atomic<bool> ended{false};
        std::thread node([&] {
            result = run(cfg, parts);
            ended = true;
        });
        // Bounds the wait for the start line. After 30 seconds the loop gives up, the signal is
        // sent anyway and the check on `up` fails.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool up = false;
        while (!ended && std::chrono::steady_clock::now() < limit) {
            // The start line is the run's last; a task it started may log
            // after it.
            const auto lines = test_support::shell_lines();
            // `ready` is called once the start line has been found, because && stops at the first
            // false. Both must hold in the same pass.
            up = std::any_of(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.find("Ctrl-C to stop.") != std::string::npos; }) &&
                 ready();
            if (up) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Sent even when the node never came up, so that a failed start
        // fails the test instead of hanging it.
        if (!ended) ::kill(::getpid(), SIGINT);
        node.join();
        // An EXPECT, since a gtest ASSERT returns without a value and cannot be used in a function
        // that returns a result.
        EXPECT_TRUE(up) << "the node never came up";
        return *result;
    }

    // Must stay above m_dir: members are initialised in declaration order, and m_dir takes its
    // path from this one.
    tessaril::testing::ScratchDir m_scratch{"tessaril-run"};
    fs::path m_dir = m_scratch.path();
};

// The full proof-of-stake start with validator, bootnodes and snapshots turned on. Waiting for
// job_started makes Ctrl-C land while the snapshot job is running, which the check on
// job_done_at_release depends on.
TEST_F(RunCommand, StartsInOrderAndStopsOnCtrlC) {
    const fs::path cfg = config(
        "validator = true\n"
        "bootnodes = [\"/ip4/10.0.0.1/tcp/1\", \"junk\"]\n"
        "snapshot_dir = \"snaps\"\nsnapshot_interval = 100\n");
    FakeParts parts;
    const auto r = run_until_interrupt(cfg, parts, [&] { return parts.job_started.load(); });
    ASSERT_TRUE(r) << r.error().report();

    // Loads the key file the run left behind. If the run had not written it, a new key would be
    // made here and its address would not match the logged one.
    const auto key = keystore::ValidatorKey::load_or_create(data() / "validator.key");
    ASSERT_TRUE(key);
    std::vector<std::string> lines = {"INFO genesis initialized at startup",
                                      "INFO node validator address: " + key->address_text()};
    lines.insert(lines.end(), FORK_LINES.begin(), FORK_LINES.end());
    lines.insert(lines.end(), {"INFO local peer id: 12D3KooWtest", "INFO JSON-RPC listening on 127.0.0.1:0",
                               "INFO Tessaril node running (Pos consensus). Ctrl-C to stop.", "INFO shutting down"});
    EXPECT_EQ(test_support::shell_lines(), lines);

    EXPECT_EQ(parts.calls(), (std::vector<std::string>{
                                 "use_runtime", "open_database", "use_genesis default", "has_genesis",
                                 "initialize_genesis", "build_chain", "rebuild_validator_set",
                                 "parse_listen_address /ip4/127.0.0.1/tcp/0", "start_gossip node.key",
                                 "gossip_commands", "start_rpc 127.0.0.1:0", "set_tx_sender", "producer_chain",
                                 "stop_rpc", "release"}));
    // The run's own dials, then the re-dial task's first round: every
    // entry goes to the network, which skips what does not parse.
    const auto dials = parts.commands->dials();
    // The re-dial task may have dialled more by the time the run ends, so the count is a lower
    // bound and just the first four are compared: two from the run itself, two from the first
    // round.
    ASSERT_GE(dials.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(dials.begin(), dials.begin() + 4),
              (std::vector<std::string>{"/ip4/10.0.0.1/tcp/1", "junk", "/ip4/10.0.0.1/tcp/1", "junk"}));
    EXPECT_TRUE(parts.job_done_at_release) << "the chain went before the blocking job ended";
    // The chain id is a process-wide setting; 4242 comes from the fake's use_genesis, not from the
    // configuration.
    EXPECT_EQ(tessaril_types::constants::runtime_chain_id(), 4242u);
}

TEST_F(RunCommand, FailuresEndTheRunWithTheirContext) {
    struct Case {
        const char* name;
        std::string fail_at;
        std::string report;
    };
    // The first three errors reach the caller unchanged. The other four gain a line of context,
    // with the original as the cause: "boom" from start_gossip is reported as "starting p2p", then
    // "Caused by", then "boom".
    const Case cases[] = {
        {"database: its own error", "open_database", "boom"},
        {"genesis document: the JSON error", "use_genesis", "boom"},
        {"writing the genesis", "initialize_genesis", "boom"},
        {"stake records", "rebuild_validator_set",
         "rebuilding validator set from staking records\n\nCaused by:\n    boom"},
        {"listen address", "parse_listen_address", "parsing p2p listen address\n\nCaused by:\n    boom"},
        {"gossip network", "start_gossip", "starting p2p\n\nCaused by:\n    boom"},
        {"JSON-RPC listener", "start_rpc", "starting rpc server\n\nCaused by:\n    boom"},
    };
    const fs::path cfg = config("");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeParts parts;
        parts.fail_at = c.fail_at;
        const auto r = run(cfg, parts);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().report(), c.report);
        const auto calls = parts.calls();
        // Guards the index below: with fewer than two calls, size() - 2 would wrap around to a
        // huge unsigned number.
        ASSERT_GE(calls.size(), 2u);
        // The last call is "release", so the one before it must be the step that failed. It is
        // compared by prefix because the record may hold an argument, as in "use_genesis default".
        EXPECT_TRUE(calls[calls.size() - 2].starts_with(c.fail_at)) << "nothing after the failing step";
        EXPECT_EQ(calls.back(), "release");
    }
}

TEST_F(RunCommand, FileFailuresAreTheOperatingSystemsText) {
    struct Case {
        const char* name;
        fs::path make_directory;  // turns this file into a directory
        std::string report_prefix;
        std::string last_call;
    };
    // The last call shows where the run stopped. A bad genesis path is met after the database is
    // open and before use_genesis; a bad validator key after the genesis is written and before
    // build_chain. The empty prefix matches any message, so the first case checks the failure and
    // its place, not the wording.
    const Case cases[] = {
        {"genesis path names a directory", "genesis.json", "", "open_database"},
        {"validator key path names a directory", "data/validator.key", "io error: ", "initialize_genesis"},
    };
    const fs::path cfg = config("");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(m_dir / c.make_directory);
        FakeParts parts;
        const auto r = run(cfg, parts);
        // Removed before the assertions, so that the next case starts from a clean path. With
        // genesis.json still a directory, the second case would stop there and not reach the
        // validator key.
        fs::remove_all(m_dir / c.make_directory);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with(c.report_prefix)) << r.error().report();
        const auto calls = parts.calls();
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[calls.size() - 2], c.last_call);
    }
}

TEST_F(RunCommand, WritesTheGenesisOnlyWhenNoneIsStored) {
    struct Case {
        const char* name;
        Stored stored;
        bool written;
    };
    // A failed lookup counts as no genesis: the run writes one and goes on instead of stopping
    // with the storage error.
    const Case cases[] = {
        {"stored: left as it is", Stored::Yes, false},
        {"none stored: written", Stored::No, true},
        {"the stored hash cannot be read: written", Stored::Fails, true},
    };
    const fs::path cfg = config("");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::log_capture().clear();
        FakeParts parts;
        parts.stored = c.stored;
        // build_chain comes right after the genesis step, so the run has made its choice by then
        // and ends without a signal. The error is expected and its result is dropped.
        parts.fail_at = "build_chain";  // end the run soon after
        (void)run(cfg, parts);
        const auto calls = parts.calls();
        EXPECT_EQ(std::find(calls.begin(), calls.end(), "initialize_genesis") != calls.end(), c.written);
        const auto lines = test_support::shell_lines();
        EXPECT_EQ(std::find(lines.begin(), lines.end(), "INFO genesis initialized at startup") != lines.end(),
                  c.written);
    }
}

// No signal is sent here: the end of the BFT node alone must end the run, and with an error even
// when the node returns normally.
TEST_F(RunCommand, BftNodeEndEndsTheRun) {
    struct Case {
        const char* name;
        BftEnd end;
        std::string extra;
        std::string report;
        std::string role_line;  // "{}" stands for the consensus public key
    };
    const Case cases[] = {
        {"the node returns", BftEnd::Succeeds, "", "BFT consensus stopped",
         "INFO BFT role: validator, signing with consensus key {} (votes count once this key is registered with a "
         "stake)"},
        {"the node fails", BftEnd::Fails, "validator = false\n", "BFT consensus failed: engine halted",
         "INFO BFT role: full node (not signing); consensus key {}"},
        {"the node throws", BftEnd::Throws, "", "BFT consensus task panicked: task panicked: boom",
         "INFO BFT role: validator, signing with consensus key {} (votes count once this key is registered with a "
         "stake)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::log_capture().clear();
        // `extra` lands inside the [bft] table. In the second case "validator = false" is thus the
        // BFT setting and makes the node a full node, although the top-level validator stays true.
        // With an empty `extra` the node signs.
        const fs::path cfg = config("validator = true\nconsensus = \"bft\"\n[bft]\n" + c.extra);
        FakeParts parts;
        parts.bft_end = c.end;
        const auto r = run(cfg, parts);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().report(), c.report);

        // Both keys are read back from the files the run wrote. The cases share one data
        // directory, so the later ones run with the keys of the first.
        const auto key = keystore::ValidatorKey::load_or_create(data() / "validator.key");
        const auto ck = bft::load_or_create_consensus_key(data() / "consensus.key");
        ASSERT_TRUE(key && ck);
        std::string role = c.role_line;
        // Replaces the two characters of "{}" with the prefixed hex of the public key, which is
        // not known until the key file exists.
        role.replace(role.find("{}"), 2, tessaril::hex::encode_prefixed(ck->public_key().as_bytes()));
        std::vector<std::string> lines = {"INFO genesis initialized at startup",
                                          "DEBUG legacy PoS key address (unused under BFT): " + key->address_text()};
        lines.insert(lines.end(), FORK_LINES.begin(), FORK_LINES.end());
        lines.insert(lines.end(), {"INFO local peer id: 12D3KooWtest", "INFO JSON-RPC listening on 127.0.0.1:0", role,
                                   "INFO Tessaril node running (Bft consensus). Ctrl-C to stop."});
        // The list ends at the start line: "INFO shutting down" belongs to the Ctrl-C path and
        // must not appear when the BFT node ends the run.
        EXPECT_EQ(test_support::shell_lines(), lines);
        const auto calls = parts.calls();
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[calls.size() - 2], "stop_rpc");
    }
}

// The run is called directly, with no signal and no time limit, so it returns just because the
// storage failure reaches it. The order of the last calls shows that it then takes the same way
// out as Ctrl-C: stop_rpc, then release.
TEST_F(RunCommand, AFailedWriteStopsTheNodeThroughTheNormalShutdown) {
    const fs::path cfg = config("validator = true\n");
    FakeParts parts;
    parts.disk_fills = true;
    const auto r = run(cfg, parts);
    ASSERT_FALSE(r) << "the run ends with an error, so the process exits with status 1";
    EXPECT_EQ(r.error().report(),
              "storage write failed\n\nCaused by:\n    rocksdb error: IO error: No space left on device: While "
              "appending to file: 000009.log");
    const auto lines = test_support::shell_lines();
    ASSERT_FALSE(lines.empty());
    // Being the last line, this also shows that "INFO shutting down" is not logged after it.
    EXPECT_EQ(lines.back(), "ERROR storage write failed; stopping");
    const auto calls = parts.calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "stop_rpc") << "production and the server stopped before release";
    EXPECT_EQ(calls.back(), "release");
}

// The key path names a directory, so no key can be read from it. "engine halted" is the fake BFT
// node's own error, so seeing it proves that the node was started in spite of the warning.
TEST_F(RunCommand, UnreadableConsensusKeyWarnsAndTheBftNodeStillStarts) {
    fs::create_directories(m_dir / "ck");
    const fs::path cfg = config("consensus = \"bft\"\n[bft]\nkey_file = \"" + (m_dir / "ck").string() + "\"\n");
    FakeParts parts;
    const auto r = run(cfg, parts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().report(), "BFT consensus failed: engine halted");
    const auto lines = test_support::shell_lines();
    // Matched as a prefix, because the reason after the colon is not fixed here. The count of one
    // also catches a warning that is logged twice.
    const std::string warn = "WARN consensus key " + (m_dir / "ck").string() + ": ";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(warn); }), 1);
}

TEST_F(RunCommand, CtrlCInBftModeLeavesTheBftNodeToTheRuntime) {
    const fs::path cfg = config("consensus = \"bft\"\n");
    FakeParts parts;
    parts.bft_end = BftEnd::Succeeds;
    // The fake BFT node ends after 20 ms; a Ctrl-C before that wins, and
    // either way the run must end cleanly.
    std::optional<Result<void, Error>> r;
    r = run_until_interrupt(cfg, parts);
    if (*r) {
        EXPECT_EQ(test_support::shell_lines().back(), "INFO shutting down");
    } else {
        EXPECT_EQ(r->error().report(), "BFT consensus stopped");
    }
    EXPECT_EQ(parts.calls().back(), "release");
}

TEST_F(RunCommand, ThisBuildRunsOnARealChainAndReleasesItAfterTheRuntime) {
    // The two times differ by 500 seconds, so the check on genesis_timestamp() can tell which one
    // was used.
    std::ofstream(m_dir / "genesis.json")
        << R"({"chain_id": 99, "timestamp": 1700000000, "emission_start": 1700000500})";
    const fs::path cfg = config("");
    // Both runs use the same data directory. The first finds no genesis and writes one; the second
    // must find it stored, so the start-up line is expected once and then not at all. The second
    // run can also open the database only if the first has let go of it.
    for (const bool first : {true, false}) {
        SCOPED_TRACE(first ? "first run" : "second run");
        test_support::log_capture().clear();
        const auto parts = run::make_default_parts();
        // The producer logs its role from a task of its own.
        const auto r = run_until_interrupt(cfg, *parts, [] {
            // Without this wait, Ctrl-C could come before the producer task has logged its line,
            // and the count of one checked after the run would fail by chance.
            const auto lines = test_support::shell_lines();
            return std::count(lines.begin(), lines.end(), "INFO node is not a validator; not producing blocks") > 0;
        });
        ASSERT_TRUE(r) << r.error().report();
        const auto lines = test_support::shell_lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO genesis initialized at startup"), first ? 1 : 0);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO node is not a validator; not producing blocks"), 1);
        EXPECT_EQ(lines.back(), "INFO shutting down");
    }
    EXPECT_EQ(tessaril_types::constants::runtime_chain_id(), 99u);
    EXPECT_EQ(tessaril_types::constants::genesis_timestamp(), 1700000500u) << "the emission start wins";
    // RocksDB refuses a second open in one process: this open proves the
    // run let the database go.
    auto storage = chain_parts::open_db(data());
    ASSERT_TRUE(storage) << storage.error().report();
    auto hash = storage->blocks.genesis_hash();
    // Two checks in one: the read succeeded, and it found a stored hash.
    ASSERT_TRUE(hash && *hash);
}

// The listen address is read by the network stack's parser: its text is the
// cause under the run's "parsing p2p listen address".
TEST_F(RunCommand, ListenAddressIsAMultiaddress) {
    // No node is started; the parts are made just to reach the parser.
    const auto parts = run::make_default_parts();
    EXPECT_TRUE(parts->parse_listen_address("/ip4/0.0.0.0/tcp/30303"));
    EXPECT_TRUE(parts->parse_listen_address("/ip6/::1/tcp/0"));
    // Three ways to be wrong: a plain host and port without the leading slash, a port that is not
    // a number, and an unknown protocol name.
    for (const std::string bad : {"0.0.0.0:30303", "/ip4/0.0.0.0/tcp/notaport", "/ip4/0.0.0.0/tcpx/1"}) {
        auto r = parts->parse_listen_address(bad);
        ASSERT_FALSE(r) << bad;
        // Compared with the parser's own message, so its wording is not repeated here and the test
        // holds if that wording changes.
        EXPECT_EQ(r.error().message(), tessaril::libp2p::Multiaddr::parse(bad).error().message()) << bad;
    }
}

}  // namespace
