// The genesis reader, initialization, and initialization killed at random
// moments (the database must come out untouched or complete).

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <fmt/format.h>
#include <csignal>
#include <fstream>
#include <random>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include "support.hpp"
#include "tessaril/consensus/genesis.hpp"
#include "tessaril/consensus/header.hpp"
#include "tessaril/consensus/stake.hpp"
#include "tessaril/keccak.hpp"
#include "tessaril/testing/seed.hpp"

// Genesis JSON goes through from_json into a GenesisConfig, initialize writes that config to a
// database, and the tests read the outcome back through the state and block stores. The in-process
// tests build their own TestDb, because initialize works only once per database. The crash test
// instead runs initialization in a spawned program, so that SIGKILL ends that process and not the
// test runner. It needs one undisturbed run first, which supplies both the expected hash and the
// time span for the kills. POSIX leaves it to the program to declare environ, which is handed on
// to the spawned child.
extern char** environ;

namespace tessaril_consensus::genesis {
namespace {

using namespace tessaril_consensus::testing;

// A reading failure is recorded without stopping the test: the caller goes on with a default
// config. The error text is streamed only when the expectation fails, so error() is not called on
// a good result.
GenesisConfig parse(std::string_view text) {
    auto g = GenesisConfig::from_json(text);
    EXPECT_TRUE(g) << g.error().to_string();
    return g ? *g : GenesisConfig{};
}

TEST(GenesisReader, RefusesMalformedFiles) {
    struct Case {
        const char* name;
        const char* text;
        const char* message_start;
    };
    // An array is taken as the struct's fields in order, so `[1]` fails on its length, 1 of 8, and
    // not on its type. The repeated-key rows cover the top level and the bft section; repeated
    // alloc addresses are accepted, as ReadsEveryForm shows.
    const Case cases[] = {
        {"missing chain id", R"({"timestamp":1})", "missing field `chain_id`"},
        {"missing timestamp", R"({"chain_id":1})", "missing field `timestamp`"},
        {"a repeated top-level key", R"({"chain_id":1,"timestamp":1,"chain_id":2})", "duplicate field `chain_id`"},
        {"not an object", R"([1])", "invalid length 1, expected struct GenesisConfig with 8 elements"},
        {"an alloc value of neither form",
         R"({"chain_id":1,"timestamp":1,"alloc":{"0x0000000000000000000000000000000000000001":true}})",
         "data did not match any variant of untagged enum GenesisAccount"},
        {"an account state without balance",
         R"({"chain_id":1,"timestamp":1,"alloc":{"0x0000000000000000000000000000000000000001":{"nonce":1}}})",
         "data did not match any variant of untagged enum GenesisAccount"},
        {"a validator without stake",
         R"({"chain_id":1,"timestamp":1,"validators":[{"address":"0x0000000000000000000000000000000000000001"}]})",
         "missing field `stake`"},
        {"a repeated key in the BFT section", R"({"chain_id":1,"timestamp":1,"bft":{"validators":[],"validators":[]}})",
         "duplicate field `validators`"},
        {"a BFT validator of the wrong type", R"({"chain_id":1,"timestamp":1,"bft":{"validators":[7]}})",
         "invalid type: integer `7`, expected struct BftGenesisValidator"},
        {"a bad address key", R"({"chain_id":1,"timestamp":1,"alloc":{"0x12":1}})", "invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto g = GenesisConfig::from_json(c.text);
        ASSERT_FALSE(g);
        // rfind with position 0 can match only at the start, so this is a prefix test. Whatever
        // the reader appends after the expected words does not matter here.
        EXPECT_EQ(g.error().message.rfind(c.message_start, 0), 0u) << g.error().message;
    }
}

TEST(GenesisReader, ReadsEveryForm) {
    // Address 0x…aa occurs twice, first as hex 0x10 (16) and then as decimal 17, so four alloc
    // entries give three accounts. The keys `unknown` and `extra` must be skipped without an
    // error, and a null emission_start must read as absent.
    const GenesisConfig g = parse(R"({
      "chain_id": 7, "timestamp": 1704067200, "unknown": {"deep": [1]},
      "alloc": {
        "0x00000000000000000000000000000000000000aa": "0x10",
        "0x00000000000000000000000000000000000000bb": {"balance": 16},
        "0x00000000000000000000000000000000000000cc": {"balance": "16", "nonce": 3, "code": "0x6000",
            "storage": {"0x1": "2", "1": "3"}, "extra": 1},
        "0x00000000000000000000000000000000000000aa": "17"
      },
      "validators": [{"address": "0x00000000000000000000000000000000000000dd", "stake": "1000"}],
      "emission_start": null,
      "extra_data": "0x0102",
      "bft": {"staking": {"max_validators": 0}}
    })");
    EXPECT_EQ(g.chain_id, 7u);
    ASSERT_EQ(g.alloc.size(), 3u);
    // Comparing whole variants checks the form as well as the number: a bare balance has to stay a
    // Uint256 and not become an account state with balance 17.
    EXPECT_EQ(g.alloc.at(addr(0xaa)).value, (std::variant<Uint256, GenesisAccountState>(Uint256(17))));
    EXPECT_EQ(std::get<GenesisAccountState>(g.alloc.at(addr(0xbb)).value).balance, Uint256(16));
    const auto& state = std::get<GenesisAccountState>(g.alloc.at(addr(0xcc)).value);
    EXPECT_EQ(state.nonce, 3u);
    ASSERT_EQ(state.storage.size(), 1u) << "slot 0x1 and 1 are one key; the last wins";
    EXPECT_EQ(state.storage.at(1), Uint256(3));
    EXPECT_FALSE(g.emission_start);
    ASSERT_TRUE(g.bft);
    // An explicit cap of 0 must survive as 0 and not fall back to the default of 20, which applies
    // when there is no bft section. A staking section that sets only the cap keeps the default
    // liveness_window.
    EXPECT_EQ(g.max_validators(), 0u);
    EXPECT_EQ(g.bft->staking.liveness_window, 10'000u);
    EXPECT_EQ(GenesisConfig{}.max_validators(), 20u);
}

TEST(GenesisInit, MinimalGenesisWritesEmptyState) {
    TestDb t;
    const GenesisConfig g = parse(R"({"chain_id":1,"timestamp":5})");
    auto block = g.initialize(t.state, t.blocks);
    ASSERT_TRUE(block) << block.error().message();
    EXPECT_EQ(block->header.state_root, chain::EMPTY_ROOT);
    EXPECT_EQ(block->header.mix_hash, chain::EMPTY_ROOT);
    EXPECT_EQ(block->header.gas_limit, 30'000'000u);
    EXPECT_EQ(chain::u128_text(block->header.base_fee_per_gas), "1000000000");
    EXPECT_EQ(block->header.timestamp, 5u);
    const Bytes32 hash = block->header.hash();
    // The first dereference unwraps the result of the database read, the second the optional value
    // inside it. A single one, as for head_number, means that the read yields a plain value.
    EXPECT_EQ(**t.blocks.genesis_hash(), hash);
    EXPECT_EQ(**t.blocks.head_hash(), hash);
    EXPECT_EQ(*t.blocks.head_number(), 0u);
    EXPECT_EQ(**t.blocks.canonical_hash(0), hash);
    EXPECT_EQ(**t.blocks.get_block_by_hash(hash), *block);
    // Snapshots for heights 1 and 2 must exist even without validators. An empty snapshot is
    // different from a missing one, which is what height 3 gives.
    for (std::uint64_t h : {1, 2}) EXPECT_TRUE((*t.state.get_validator_snapshot(h))->empty());
    EXPECT_FALSE(*t.state.get_validator_snapshot(3));
    EXPECT_TRUE(t.state.all_stakes()->empty());
}

TEST(GenesisInit, WritesAccountsStakesAndSnapshots) {
    TestDb t;
    // The input mixes edge cases: 40 bytes of extra data that must be kept whole, a zero storage
    // value, code given as an empty `0x`, balances as strings and as numbers, and validator 0x…dd
    // listed twice with different stakes.
    const GenesisConfig g = parse(R"({
      "chain_id": 1, "timestamp": 9,
      "extra_data": "0x000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021222324252627",
      "alloc": {
        "0x00000000000000000000000000000000000000aa": "100",
        "0x00000000000000000000000000000000000000bb": {"balance": "5", "nonce": 2, "code": "0x6001",
            "storage": {"1": "7", "2": "0"}},
        "0x00000000000000000000000000000000000000cc": {"balance": "5", "code": "0x"},
        "0x00000000000000000000000000000000000000a1": 5,
        "0x00000000000000000000000000000000000000a2": {"balance": 5}
      },
      "validators": [
        {"address": "0x00000000000000000000000000000000000000dd", "stake": "1000000000000000000000"},
        {"address": "0x00000000000000000000000000000000000000ee", "stake": "1"},
        {"address": "0x00000000000000000000000000000000000000dd", "stake": "2000000000000000000000"}
      ]
    })");
    auto block = g.initialize(t.state, t.blocks);
    ASSERT_TRUE(block) << block.error().message();
    EXPECT_EQ(block->header.extra_data.size(), 40u);
    // Both roots are computed again from the stored state, so the header must describe what was
    // really written. The staking root travels in mix_hash.
    EXPECT_EQ(block->header.state_root, *t.state.compute_state_root());
    EXPECT_EQ(block->header.mix_hash, *t.state.compute_staking_root());
    const auto bb = **t.state.get_account(addr(0xbb));
    EXPECT_EQ(bb.nonce, 2u);
    EXPECT_EQ(bb.storage_root, chain::EMPTY_ROOT) << "not recomputed from the genesis storage";
    EXPECT_EQ(*t.state.get_storage(addr(0xbb), 1), Uint256(7));
    const tessaril::Bytes code{0x60, 0x01};
    EXPECT_EQ(bb.code_hash, Bytes32{tessaril::keccak::keccak256(code)});
    EXPECT_EQ(**t.db.get("code", bb.code_hash.bytes), code);
    EXPECT_EQ((**t.state.get_account(addr(0xcc))).code_hash, tessaril_types::receipt::empty_code_hash());
    EXPECT_EQ(**t.state.get_account(addr(0xa1)), **t.state.get_account(addr(0xa2))) << "bare number and object alike";
    EXPECT_EQ((**t.state.get_stake(addr(0xdd))).staked, ether(2000)) << "a later entry overwrites";
    // No consensus keys: in the legacy set, in no snapshot.
    EXPECT_TRUE((*t.state.get_validator_snapshot(1))->empty());
    // This set is computed from the stored stakes, not read from a snapshot. Of the two stakers
    // only 0x…dd with 2000 ether gets in; the stake of 1 held by 0x…ee is not enough.
    const auto set = *chain::compute_validator_set(t.state);
    EXPECT_EQ(set.size(), 1u);
    EXPECT_TRUE(set.stakes().contains(addr(0xdd)));

    // A second call on the same database must be refused and must leave the head where the first
    // call put it.
    auto again = g.initialize(t.state, t.blocks);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "genesis already initialized");
    EXPECT_EQ(**t.blocks.head_hash(), block->header.hash());
}

TEST(GenesisInit, StakesWinOverValidatorsAndCapTheSnapshot) {
    // This fragment has no outer braces, and each bft text below starts with its own comma, so the
    // pieces join into one object. Validator 9 has the largest stake, 5000 ether, so it would
    // stand out if the validators list were used beside stakes.
    const char* stakes = R"("stakes": {
        "0x0000000000000000000000000000000000000001": {"staked": "2000000000000000000000", "jailed": false,
            "unbonding_amount": "0", "unbonding_at": 0, "consensus_pubkey": [1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]},
        "0x0000000000000000000000000000000000000002": {"staked": "3000000000000000000000", "jailed": false,
            "unbonding_amount": "0", "unbonding_at": 0, "consensus_pubkey": [2,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}
      },
      "validators": [{"address": "0x0000000000000000000000000000000000000009", "stake": "5000000000000000000000"}])";
    struct Case {
        const char* name;
        std::string bft;
        std::size_t snapshot_size;
    };
    const Case cases[] = {
        {"no bft section: cap 20", "", 2},
        {"cap 1 keeps the strongest", R"(, "bft": {"staking": {"max_validators": 1}})", 1},
        {"cap 0 keeps everyone", R"(, "bft": {"staking": {"max_validators": 0}})", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestDb t;
        const GenesisConfig g = parse(std::string(R"({"chain_id":1,"timestamp":1,)") + stakes + c.bft + "}");
        ASSERT_TRUE(g.initialize(t.state, t.blocks));
        EXPECT_FALSE(*t.state.get_stake(addr(9)));
        const auto snap = **t.state.get_validator_snapshot(2);
        ASSERT_EQ(snap.size(), c.snapshot_size);
        // With a cap of 1, staker 2 with 3000 ether must displace staker 1 with 2000, although
        // staker 1 comes first in the file.
        if (c.snapshot_size == 1) {
            EXPECT_EQ(snap[0].staker, addr(2));
        }
        EXPECT_EQ(**t.state.get_validator_snapshot(1), snap);
    }
}

TEST(GenesisInit, JoinsACallersStage) {
    TestDb t;
    // Both stores are built on the same staged handle, so state and block writes wait in one
    // stage. t.blocks reads through the plain handle and therefore sees the genesis hash only
    // after commit_staged.
    const auto staged = t.db.staged_handle();
    const GenesisConfig g = parse(R"({"chain_id":1,"timestamp":1,"alloc":{"0x00000000000000000000000000000000000000aa":"1"}})");
    ASSERT_TRUE(g.initialize(StateDb(staged), BlockStore(staged)));
    EXPECT_FALSE(*t.blocks.genesis_hash()) << "nothing lands before the caller commits";
    ASSERT_TRUE(staged.commit_staged());
    EXPECT_TRUE(*t.blocks.genesis_hash());
}

// --- crash injection -------------------------------------------------------------

std::string big_genesis() {
    std::string text = R"({"chain_id":1,"timestamp":1,"alloc":{)";
    for (int i = 0; i < 1500; ++i) {
        if (i) text += ",";
        // Doubled braces are fmt's escape for literal ones, and `:040x` pads the address to 40 hex
        // digits. For i = 9 this gives an address ending in 0a with the balance "10". Starting
        // from i + 1 keeps the zero address out.
        text += fmt::format(R"("0x{:040x}":{{"balance":"{}","storage":{{"1":"2","3":"4"}}}})", i + 1, i + 1);
    }
    text += R"(},"validators":[{"address":"0x00000000000000000000000000000000000000dd","stake":"1"}]})";
    return text;
}

pid_t spawn_child(const std::string& db_dir, const std::string& genesis_path) {
    std::string program = TESSARIL_GENESIS_CHILD;
    // posix_spawn wants pointers to non-const char, hence the casts and the local copy of the
    // program path. The program name and two paths make up the argc of 3 that the child insists
    // on, and the null pointer ends the list.
    char* argv[] = {program.data(), const_cast<char*>(db_dir.c_str()), const_cast<char*>(genesis_path.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 is the child's standard output, so its progress lines do not mix with the test
    // output. Standard error is left as inherited.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

TEST(GenesisCrash, KilledChildLeavesUntouchedOrComplete) {
    TempDir dir;
    const std::string genesis_path = (dir.path() / "genesis.json").string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a child can read it.
    std::ofstream(genesis_path) << big_genesis();
    // A clean run gives the expected block and how long a run takes.
    Bytes32 expected_hash;
    std::chrono::microseconds run_time{};
    {
        const std::string db_dir = (dir.path() / "clean").string();
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = spawn_child(db_dir, genesis_path);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // The time covers process start, opening the database and initialization, the same stretch
        // that the random delays below start from.
        run_time = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        const Database db = TestDb::open(db_dir);
        expected_hash = **BlockStore(db).genesis_hash();
    }
    std::mt19937_64 rng(tessaril::testing::test_seed("GenesisCrash"));
    int untouched = 0, complete = 0;
    for (int i = 0; i < 24; ++i) {
        SCOPED_TRACE(i);
        // Every run has its own directory, so what a killed child leaves behind cannot affect the
        // next run.
        const std::string db_dir = (dir.path() / ("run" + std::to_string(i))).string();
        const pid_t pid = spawn_child(db_dir, genesis_path);
        // The delay reaches about a tenth past a normal run: for 100000 us the modulus is 110001,
        // giving 0 to 110000 us. Kills can thus fall before, during or after the writes. The + 1
        // keeps the modulus from being zero.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % (run_time.count() * 11 / 10 + 1)));
        ::kill(pid, SIGKILL);
        int status = 0;
        // Waiting makes sure that the child is gone before its database is opened here. The status
        // is not checked, since the child may have been killed or may already have finished; until
        // this call its pid stays reserved, so the signal cannot hit another process.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A child killed before it created the directory has written nothing. This must be checked
        // before the open below.
        if (!std::filesystem::exists(db_dir)) {
            ++untouched;
            continue;
        }
        const Database db = TestDb::open(db_dir);
        const BlockStore blocks(db);
        const auto genesis = *blocks.genesis_hash();
        // The genesis hash decides which promise is tested. Without it every column family must be
        // empty, so a single leftover record counts as a partial write.
        if (!genesis) {
            for (const auto cf : tessaril_storage::db::COLUMN_FAMILIES) {
                EXPECT_TRUE(db.iter_cf(cf)->empty()) << "a partial write in " << cf;
            }
            ++untouched;
            continue;
        }
        ++complete;
        // With the hash present, the rest must be there too: the head, the block itself, the
        // accounts and storage behind its state root, and the snapshot for height 2.
        EXPECT_EQ(*genesis, expected_hash);
        EXPECT_EQ(**blocks.head_hash(), expected_hash);
        const auto block = **blocks.get_block_by_hash(expected_hash);
        EXPECT_EQ(block.header.state_root, *StateDb(db).compute_state_root());
        EXPECT_TRUE(*StateDb(db).get_validator_snapshot(2));
    }
    // The split is printed and not asserted, because it depends on timing and may differ between
    // machines.
    std::printf("crash runs: %d untouched, %d complete (run %lld us)\n", untouched, complete,
                static_cast<long long>(run_time.count()));
}

}  // namespace
}  // namespace tessaril_consensus::genesis
