// Runs the built `tessaril` binary and checks what a user sees: exit
// statuses, standard output and standard error, and the key files left
// behind. Key answers are judged by the fixture of tools/oracles/node_keys.mjs
// (ethers and @noble/curves), the default genesis hash by that of
// tools/oracles/node_genesis.mjs (@ethereumjs/block).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tessaril/storage/blockstore.hpp"
#include "tessaril/storage/database.hpp"
#include "tessaril/testing/files.hpp"
#include "tessaril/testing/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;

// What one finished run of the binary left behind. A status of -1 means the process did not exit
// by itself but was ended by a signal, so it matches none of the statuses 0, 1 and 2 the tests
// expect.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

using tessaril::testing::read;
using tessaril::testing::write;
// A key file as an operator should keep it: its owner's alone.
void write_key(const fs::path& p, std::string_view text) {
    // The mode is set after the write, so the result does not depend on the umask. A wider mode
    // would make the binary log a warning to standard output, which would break the tests that
    // compare that output exactly.
    write(p, text);
    ::chmod(p.c_str(), 0600);
}
using tessaril::testing::mode_of;

// A fresh working directory for one test, removed at its end.
class Shell : public ::testing::Test {
protected:
    const fs::path& dir() const { return m_dir; }

    // Runs the binary in the working directory, without colours.
    Outcome run(const std::vector<std::string>& args) const { return finish(start(args)); }

    // Starts the binary in the working directory, without colours; its
    // output goes to two files in that directory.
    pid_t start(const std::vector<std::string>& args) const {
        // The two names are fixed and finish() reads and deletes the same files, so each start()
        // needs its finish() before the next start() in the same test.
        const fs::path out = m_dir / ".stdout";
        const fs::path err = m_dir / ".stderr";
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The child moves into the scratch directory first, so relative names in the arguments
            // and the configuration, such as config.toml or tessaril-data, resolve there. It
            // leaves through _exit() on failure, because a normal exit in the forked copy would
            // run the test program's exit handlers and flush its buffered output a second time.
            if (::chdir(m_dir.c_str()) != 0) ::_exit(127);
            // Opened by the child before the exec, and truncated, so an earlier run's text cannot
            // be taken for this one's.
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(o, 1);
            ::dup2(e, 2);
            ::setenv("NO_COLOR", "1", 1);
            ::unsetenv("TESSARIL_LOG");
            // execv() wants mutable pointers but does not change the strings. They point into
            // `args`, which stays alive in the child until the new program replaces it.
            std::vector<char*> argv{const_cast<char*>(TESSARIL_BIN)};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            // execv() finds the end of the argument list by this null pointer.
            argv.push_back(nullptr);
            ::execv(TESSARIL_BIN, argv.data());
            ::_exit(127);
        }
        return pid;
    }

    // Starts the binary, presses Ctrl-C (or sends `signo`) once the start
    // line is out, and collects what it wrote.
    Outcome run_until_interrupt(const std::vector<std::string>& args, int signo = SIGINT) const {
        // The start line serves as the ready signal: the output file is polled every 20 ms until
        // the line appears, and only then is the signal sent. Sent earlier, it could arrive before
        // the node has set up its handling and kill it outright, which finish() would report as
        // -1.
        const pid_t pid = start(args);
        // The steady clock keeps the 60-second limit right even when the system time is changed
        // during the test.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool up = false;
        while (!up && std::chrono::steady_clock::now() < limit) {
            // The whole file is read again on each pass, so a start line that was only half
            // written at one look is found complete at a later one.
            up = read(m_dir / ".stdout").find("Ctrl-C to stop.") != std::string::npos;
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // A non-fatal check: after a timeout the signal is still sent and the process still waited
        // for, so no node outlives the test by this path.
        EXPECT_TRUE(up) << "the node never came up";
        ::kill(pid, signo);
        return finish(pid);
    }

    // Waits for the process of start() and collects its output.
    Outcome finish(pid_t pid) const {
        // Must be called once per start(). The wait comes before the reads, since only an ended
        // process has written all of its output.
        const fs::path out = m_dir / ".stdout";
        const fs::path err = m_dir / ".stderr";
        int wstatus = 0;
        ::waitpid(pid, &wstatus, 0);
        Outcome o;
        // A process that exits with 0 gives 0, and a failed chdir or exec in start() gives 127.
        // One killed by SIGINT or SIGTERM gives -1, so a status of 0 after such a signal shows
        // that the program handled it and returned normally.
        o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
        o.out = read(out);
        o.err = read(err);
        // With the capture files gone, the directory holds just what the test and the binary put
        // there, which the check for an empty directory in ExitStatusesAndParserTexts relies on.
        fs::remove(out);
        fs::remove(err);
        return o;
    }

    // Standard output without the log lines (those carry a level name).
    static std::vector<std::string> printed_lines(const std::string& out) {
        // Only WARN and INFO lines are dropped. A log line of another level stays in the result,
        // so the checks that expect no printed lines would fail on it.
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            if (line.find(" WARN ") == std::string::npos && line.find(" INFO ") == std::string::npos)
                lines.push_back(line);
        return lines;
    }

    // The shell's log messages (what follows " tessaril: "), with their
    // level, in order.
    static std::vector<std::string> log_messages(const std::string& out) {
        // Lines without the marker are skipped, including those a command prints as its answer.
        // The time is cut off because it differs from run to run, which leaves texts that can be
        // compared exactly.
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find(" tessaril: ");
            if (at == std::string::npos) continue;
            const std::string head = line.substr(0, at);  // "{time}  {LEVEL}"
            // The marker " tessaril: " is 11 characters long and the level is the last word before
            // it. A line "T  INFO tessaril: shutting down" has the head "T  INFO" and becomes
            // "INFO shutting down".
            lines.push_back(head.substr(head.find_last_of(' ') + 1) + " " + line.substr(at + 11));
        }
        return lines;
    }

private:
    // Declared before m_dir because members are initialised in order of declaration and m_dir
    // takes its value from this object. It also has to live as long as the test, since the
    // directory belongs to it.
    tessaril::testing::ScratchDir m_scratch{"tessaril-shell"};
    fs::path m_dir = m_scratch.path();
};

// The JSON-RPC server's line, between the fork banner and the start line.
const std::vector<std::string> RPC_LINES = {"INFO JSON-RPC listening on 127.0.0.1:0"};

// Parsing a missing or broken fixture throws, and GoogleTest reports that as a failure of the
// calling test, so no test goes on with empty data.
nlohmann::json fixture() {
    std::ifstream in(std::string(TESSARIL_TEST_DATA_DIR) + "/node_keys.json");
    return nlohmann::json::parse(in);
}

// Separates the parser's exits by stream and status: help and version that were asked for go to
// standard output with 0, while usage errors, and the help shown when no argument is given, go to
// standard error with 2. Failures of a command that did start use status 1, see ErrorReports.
TEST_F(Shell, ExitStatusesAndParserTexts) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string out;  // exact, or "*" for any non-empty text
        std::string err;
    };
    const Case cases[] = {
        {"no arguments: help on standard error", {}, 2, "", "*"},
        {"version", {"--version"}, 0, "tessaril 0.1.0\n", ""},
        {"short version", {"-V"}, 0, "tessaril 0.1.0\n", ""},
        {"help", {"--help"}, 0, "*", ""},
        {"subcommand help", {"state-sync", "-h"}, 0, "*", ""},
        {"help subcommand", {"help", "init"}, 0, "*", ""},
        {"usage error", {"init", "--bogus"}, 2, "", "*"},
        {"option before the subcommand", {"--config", "c.toml", "address"}, 2, "", "*"},
        {"missing required option", {"state-sync"}, 2, "", "*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = run(c.args);
        EXPECT_EQ(o.status, c.status);
        if (c.out == "*") EXPECT_FALSE(o.out.empty()); else EXPECT_EQ(o.out, c.out);
        if (c.err == "*") EXPECT_FALSE(o.err.empty()); else EXPECT_EQ(o.err, c.err);
    }
    // The table only asks for some text on standard error here; this second run pins that it is
    // the program's own help.
    const Outcome bare = run({});
    EXPECT_NE(bare.err.find("Usage: tessaril"), std::string::npos);
    EXPECT_NE(bare.err.find("Tessaril L1 node"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(dir())) << "no command may run on a parser exit";
}

// Failures after parsing: each case must exit with 1, put its whole report on standard error and
// print no answer. The cases run in order in one directory, so what one leaves behind is there for
// the next, and the checks after the loop look at what all of them left together.
TEST_F(Shell, ErrorReports) {
    fs::create_directory(dir() / "adir");
    // The expected report follows from this text: `consensus = ` takes 12 characters, so the value
    // starts at column 13, and the five carets cover BFT with its two quotes. The variants are
    // lower case, hence the refusal.
    write(dir() / "bad.toml", "data_dir = \"d\"\nconsensus = \"BFT\"\n");
    write(dir() / "dirkey.toml", "data_dir = \"dk\"\n");
    // A directory in the place of the key file makes the read fail with "Is a directory", a
    // different error from a file that is absent, which would lead to a new key.
    fs::create_directories(dir() / "dk" / "validator.key");
    write(dir() / "sync.toml", "data_dir = \"s\"\n");
    write(dir() / "bad.json", "{\"chain_id\": 5,\n");
    write(dir() / "badgen.toml", "data_dir = \"b\"\ngenesis = \"bad.json\"\n");
    write(dir() / "g.toml", "data_dir = \"gd\"\ngenesis = \"adir\"\n");
    write(dir() / "locked.toml", "data_dir = \"l\"\n");
    // A complete init creates the database with its LOCK file, and its exit releases RocksDB's own
    // lock, so the test can take it next.
    ASSERT_EQ(run({"init", "--config", "locked.toml"}).status, 0);
    const int lock_fd = ::open((dir() / "l" / "db" / "LOCK").c_str(), O_RDWR);
    ASSERT_GE(lock_fd, 0);
    // Start and length stay zero, which for a record lock means the whole file, however long it
    // is. Such locks belong to a process and are not inherited across fork(), so the binary
    // started by run() meets a foreign lock. Closing the descriptor drops the lock, so it stays
    // open until the loop is done.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(lock_fd, F_SETLK, &fl), 0) << "a stand-in for a running node";
    // 64 digits are 32 bytes, the right length. The cases vary it to 66 digits, to 63, and to 63
    // followed by a 'q'.
    const std::string h64(64, 'a');
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string err;
    };
    // f.snap does not exist, yet the three bad hashes are reported as such, so the hash is checked
    // before the file is opened; only the good one gets as far as the missing file. Position 63
    // for the 'q' counts from zero after the prefix, which may be 0x or 0X.
    const Case cases[] = {
        {"configuration path names a directory", {"address", "--config", "adir"},
         "Error: Is a directory (os error 21)\n"},
        {"configuration conversion error",
         {"address", "--config", "bad.toml"},
         "Error: TOML parse error at line 2, column 13\n"
         "  |\n"
         "2 | consensus = \"BFT\"\n"
         "  |             ^^^^^\n"
         "unknown variant `BFT`, expected `pos` or `bft`\n"},
        {"validator key path names a directory", {"address", "--config", "dirkey.toml"},
         "Error: io error: Is a directory (os error 21)\n\nCaused by:\n    Is a directory (os error 21)\n"},
        {"trusted hash of the wrong length",
         {"state-sync", "--config", "sync.toml", "--file", "f.snap", "--trusted-hash", h64 + "aa"},
         "Error: --trusted-hash must be a 32-byte hex hash\n\nCaused by:\n    invalid string length\n"},
        {"trusted hash with an odd length",
         {"state-sync", "--config", "sync.toml", "--file", "f.snap", "--trusted-hash", "0x" + h64.substr(1)},
         "Error: --trusted-hash must be a 32-byte hex hash\n\nCaused by:\n    odd number of digits\n"},
        {"trusted hash with a bad digit",
         {"state-sync", "--config", "sync.toml", "--file", "f.snap", "--trusted-hash", "0X" + h64.substr(1) + "q"},
         "Error: --trusted-hash must be a 32-byte hex hash\n\nCaused by:\n    invalid character 'q' at position 63\n"},
        {"good trusted hash reaches the import",
         {"state-sync", "--config", "sync.toml", "--file", "f.snap", "--trusted-hash", "0x" + h64},
         "Error: No such file or directory (os error 2)\n"},
        {"snapshot reaches the export with the default genesis", {"snapshot", "--config", "sync.toml", "--out", "o"},
         "Error: database has no head\n"},
        {"export-genesis while another process holds the database", {"export-genesis", "--config", "locked.toml"},
         "*"},
        {"init with a genesis that is not JSON", {"init", "--config", "badgen.toml"},
         "Error: EOF while parsing a value at line 2 column 0\n"},
        {"run with a genesis that is not JSON", {"run", "--config", "badgen.toml"},
         "Error: EOF while parsing a value at line 2 column 0\n"},
        {"run with the genesis path naming a directory", {"run", "--config", "g.toml"},
         "Error: Is a directory (os error 21)\n"},
        {"snapshot with the genesis path naming a directory", {"snapshot", "--config", "g.toml", "--out", "o"},
         "Error: Is a directory (os error 21)\n"},
        {"run while another process holds the database", {"run", "--config", "locked.toml"}, "*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = run(c.args);
        EXPECT_EQ(o.status, 1);
        // Only the start is compared for a held lock, because the rest of the message comes from
        // RocksDB.
        if (c.err == "*")
            EXPECT_TRUE(o.err.starts_with("Error: opening database\n\nCaused by:\n    rocksdb error: ")) << o.err;
        else
            EXPECT_EQ(o.err, c.err);
        EXPECT_TRUE(printed_lines(o.out).empty()) << o.out;
    }
    ::close(lock_fd);
    // The key is there although both commands on badgen.toml ended with a parse error: it is
    // created before the genesis is read and not taken back.
    EXPECT_TRUE(fs::exists(dir() / "b" / "validator.key")) << "what a failed init did stays done";
    EXPECT_TRUE(fs::exists(dir() / "s" / "db")) << "the export opens, and so creates, an empty database";
    // The refused exports must leave neither the target file nor a partly written one beside it.
    EXPECT_FALSE(fs::exists(dir() / "o") || fs::exists(dir() / "o.part"));
}

// A configuration file named on the command line but absent is not an error: the command succeeds,
// warns on standard output and works in the default data directory, tessaril-data.
TEST_F(Shell, MissingConfigWarnsAndUsesDefaults) {
    const Outcome o = run({"address", "--config", "nope.toml"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_NE(o.out.find(" WARN tessaril: config nope.toml not found, using defaults\n"), std::string::npos) << o.out;
    EXPECT_TRUE(fs::exists(dir() / "tessaril-data" / "validator.key"));

    // Without --config the binary reads config.toml in the working directory. An empty one sets
    // nothing, so the defaults apply as before, but without the warning.
    write(dir() / "config.toml", "");
    const Outcome empty = run({"address"});
    EXPECT_EQ(empty.out.find("WARN"), std::string::npos) << "an empty file is no missing file";
}

TEST_F(Shell, AddressMatchesEthers) {
    const auto fx = fixture();
    // With a configuration file present there is no warning about a missing one, so the whole
    // standard output can be compared with the address and its line end.
    write(dir() / "config.toml", "data_dir = \"d\"\n");
    fs::create_directory(dir() / "d");
    for (const auto& k : fx["validator"]) {
        const std::string secret = k["secret"];
        SCOPED_TRACE(secret);
        fs::remove(dir() / "d" / "validator.key");
        write_key(dir() / "d" / "validator.key", secret);
        const Outcome o = run({"address"});
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out, k["address"].get<std::string>() + "\n");
    }
}

// Pins what the validator key reader forgives: blanks and line ends around the digits, repeated 0x
// or 0X prefixes and upper case. It does not forgive a wrong length. ConsensusKeyStrictLength
// shows the narrower rules of the other key file.
TEST_F(Shell, ValidatorKeyLeniency) {
    const auto fx = fixture();
    // Because the first byte is zero, dropping it leaves the same number in 31 bytes. A reader
    // that padded short input would load the right key; the case below expects a refusal.
    const std::string secret = fx["validator"][0]["secret"];  // starts with a zero byte
    const std::string address = fx["validator"][0]["address"];
    std::string upper = secret;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF, and plain char may be signed.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* name;
        std::string text;
        std::string err;  // "" when the key loads to the fixture's address
    };
    // Replacing the third character keeps the length at 64, so the report is about the character,
    // at position 2 counted from zero. The empty text decodes without a digit error and fails only
    // as a key, as does zero, which is not a valid private key.
    const Case cases[] = {
        {"as written", secret, ""},
        {"line end", secret + "\n", ""},
        {"blanks around", "  " + secret + "\t\r\n", ""},
        {"0x", "0x" + secret, ""},
        {"0X", "0X" + secret, ""},
        {"0x0x", "0x0x" + secret, ""},
        {"upper case", upper, ""},
        {"leading zero byte dropped", secret.substr(2), "Error: invalid key material: signature error\n"},
        {"63 digits", secret.substr(1), "Error: invalid key material: odd number of digits\n"},
        {"bad third character", secret.substr(0, 2) + "?" + secret.substr(3),
         "Error: invalid key material: invalid character '?' at position 2\n"},
        {"empty", "", "Error: invalid key material: signature error\n"},
        {"zero", std::string(64, '0'), "Error: invalid key material: signature error\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing a file that is not there, even in a directory not yet made, returns false and
        // does not throw, so the first round needs no special case.
        fs::remove(dir() / "tessaril-data" / "validator.key");
        fs::create_directories(dir() / "tessaril-data");
        write_key(dir() / "tessaril-data" / "validator.key", c.text);
        const Outcome o = run({"address"});
        if (c.err.empty()) {
            EXPECT_EQ(o.status, 0) << o.err;
            // This test writes no config.toml, so log lines may stand beside the address;
            // printed_lines() takes them out before the comparison.
            EXPECT_EQ(printed_lines(o.out), std::vector<std::string>{address});
        } else {
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.err, c.err);
        }
        EXPECT_EQ(read(dir() / "tessaril-data" / "validator.key"), c.text) << "the file is never rewritten";
    }
}

TEST_F(Shell, KeyFileReadableByOthersIsLoadedWithAWarning) {
    const auto fx = fixture();
    fs::create_directories(dir() / "tessaril-data");
    const fs::path key = dir() / "tessaril-data" / "validator.key";
    // Uses write() and not write_key(), because the wide mode is the point here. The chmod that
    // follows sets it exactly, so the "mode 644" in the warning does not depend on the umask.
    write(key, fx["validator"][0]["secret"].get<std::string>());
    ::chmod(key.c_str(), 0644);
    const Outcome o = run({"address"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(printed_lines(o.out), std::vector<std::string>{fx["validator"][0]["address"].get<std::string>()});
    EXPECT_NE(o.out.find(" WARN tessaril: key file ./tessaril-data/validator.key is readable by others than its "
                         "owner (mode 644); restrict it to 0600\n"),
              std::string::npos)
        << o.out;
    ::chmod(key.c_str(), 0600);
    // The same key with mode 0600 must load without the warning, which ties the warning to the
    // mode and not to the file's content.
    EXPECT_EQ(run({"address"}).out.find("readable by others"), std::string::npos);
}

TEST_F(Shell, ConsensusKeyMatchesNoble) {
    const auto fx = fixture();
    // A key_file in the bft section takes the place of the default consensus.key in the data
    // directory, and the answer repeats the path as it is written here.
    write(dir() / "config.toml", "[bft]\nkey_file = \"keys/c.key\"\n");
    fs::create_directory(dir() / "keys");
    for (const auto& k : fx["consensus"]) {
        const std::string seed = k["seed"];
        SCOPED_TRACE(seed);
        fs::remove(dir() / "keys" / "c.key");
        // The doubled prefix and the line end are there on purpose: both must be stripped without
        // changing the key.
        write_key(dir() / "keys" / "c.key", "0x0x" + seed + "\n");
        const Outcome o = run({"consensus-key"});
        ASSERT_EQ(o.status, 0) << o.err;
        // Compared as text and not as parsed JSON, so the order of the members and the absence of
        // blanks are part of what is checked.
        EXPECT_EQ(o.out, "{\"address\":\"" + k["address"].get<std::string>() + "\",\"key_file\":\"keys/c.key\"," +
                             "\"pubkey\":\"" + k["pubkey"].get<std::string>() + "\"}\n");
    }
}

// The consensus key must decode to exactly 32 bytes, and only the lower-case 0x counts as a
// prefix. Upper-case digits and a line end are still accepted.
TEST_F(Shell, ConsensusKeyStrictLength) {
    const auto fx = fixture();
    const std::string seed = fx["consensus"][0]["seed"];
    std::string upper = seed;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const fs::path key = dir() / "tessaril-data" / "consensus.key";
    struct Case {
        const char* name;
        std::string text;
        std::string err;  // "" when the key loads to the fixture's key
    };
    // With "0X" in front nothing is stripped: the 0 passes as a digit and the X fails at position
    // 1. 62 and 66 digits are valid hex for 31 and 33 bytes, so they get as far as the length
    // check, while 63 digits cannot be decoded at all.
    const Case cases[] = {
        {"upper case with line end", upper + "\n", ""},
        {"62 digits", seed.substr(2), "Error: consensus key ./tessaril-data/consensus.key is not 32 bytes\n"},
        {"66 digits", seed + "00", "Error: consensus key ./tessaril-data/consensus.key is not 32 bytes\n"},
        {"0X prefix", "0X" + seed, "Error: invalid character 'X' at position 1\n"},
        {"63 digits", seed.substr(1), "Error: odd number of digits\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(key);
        fs::create_directories(key.parent_path());
        write_key(key, c.text);
        const Outcome o = run({"consensus-key"});
        if (c.err.empty()) {
            EXPECT_EQ(o.status, 0) << o.err;
            ASSERT_EQ(printed_lines(o.out).size(), 1u);
            // The printed line is a JSON object with the address and the path in it too, so the
            // public key is searched for within it.
            EXPECT_NE(printed_lines(o.out)[0].find(fx["consensus"][0]["pubkey"].get<std::string>()), std::string::npos);
        } else {
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.err, c.err);
        }
        EXPECT_EQ(read(key), c.text);
    }
}

TEST_F(Shell, FreshKeysAreCreatedOnceWithOwnerOnlyAccess) {
    // Neither directory exists yet, so the first command has to create the nested path as well as
    // the key.
    write(dir() / "config.toml", "data_dir = \"new/data\"\n");
    const Outcome a1 = run({"address"});
    const Outcome a2 = run({"address"});
    ASSERT_EQ(a1.status, 0) << a1.err;
    // Equal answers from two runs show that the second one loaded the stored key and did not make
    // another.
    EXPECT_EQ(a1.out, a2.out);
    // "0x", 40 hex digits and the line end make 43 characters, so no log line stands beside the
    // address.
    EXPECT_EQ(a1.out.size(), 43u);
    const Outcome c1 = run({"consensus-key"});
    const Outcome c2 = run({"consensus-key"});
    ASSERT_EQ(c1.status, 0) << c1.err;
    EXPECT_EQ(c1.out, c2.out);
    EXPECT_NE(c1.out.find("\"key_file\":\"new/data/consensus.key\""), std::string::npos) << c1.out;
    for (const char* name : {"validator.key", "consensus.key"}) {
        SCOPED_TRACE(name);
        const fs::path p = dir() / "new" / "data" / name;
        const std::string text = read(p);
        // A new key is written as 64 lower-case digits, without a prefix or a line end.
        EXPECT_EQ(text.size(), 64u);
        EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(mode_of(p), 0600u);
        EXPECT_EQ(a1.out.find(text), std::string::npos);
        EXPECT_EQ(c1.out.find(text), std::string::npos) << "a key file's content is never printed";
    }
    // Exactly the two key files may be there, so this also shows that neither command creates a
    // database.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir() / "new" / "data"), fs::directory_iterator()), 2)
        << "no temporary file stays behind";
}

TEST_F(Shell, InitIsIdempotent) {
    write(dir() / "config.toml", "data_dir = \"d\"\n");
    const Outcome first = run({"init"});
    ASSERT_EQ(first.status, 0) << first.err;
    const Outcome address = run({"address"});
    ASSERT_EQ(address.status, 0) << address.err;
    // Cuts the line end off, so the address can be joined to the log text.
    const std::string addr = address.out.substr(0, address.out.size() - 1);
    const auto lines = log_messages(first.out);
    ASSERT_EQ(lines.size(), 3u) << first.out;
    // The address command ran after init, so the match shows that it loaded the key init had
    // created.
    EXPECT_EQ(lines[0], "INFO validator address: " + addr);
    EXPECT_EQ(lines[1], "WARN genesis file not found, using empty default genesis");
    // The built-in default genesis, hashed by @ethereumjs/block.
    std::ifstream in(std::string(TESSARIL_TEST_DATA_DIR) + "/node_genesis.json");
    const auto genesis = nlohmann::json::parse(in)["default_genesis"];
    EXPECT_EQ(lines[2], "INFO genesis initialized, hash = " + genesis["hash"].get<std::string>());
    EXPECT_TRUE(printed_lines(first.out).empty()) << "init reports through log lines only";
    EXPECT_EQ(first.err, "");
    EXPECT_TRUE(fs::is_directory(dir() / "d" / "db"));
    EXPECT_EQ(mode_of(dir() / "d" / "validator.key"), 0600u);

    const Outcome second = run({"init"});
    ASSERT_EQ(second.status, 0) << second.err;
    // The repeated run names the same validator and warns again about the missing genesis file,
    // but finds the stored genesis and does not write it a second time.
    EXPECT_EQ(log_messages(second.out),
              (std::vector<std::string>{lines[0], lines[1], "INFO genesis already initialized"}));
}

TEST_F(Shell, RunLogsItsStartLinesAndStopsOnCtrlC) {
    // Port 0 lets the system choose free ports, so tests can run side by side. The RPC line in
    // RPC_LINES shows the configured 0, while the peer line shows a chosen port and is therefore
    // matched by its beginning only.
    write(dir() / "config.toml",
          "data_dir = \"d\"\nvalidator = true\nrpc_addr = \"127.0.0.1:0\"\n"
          "p2p_addr = \"/ip4/127.0.0.1/tcp/0\"\n");
    const std::vector<std::string> args{"run"};
    const Outcome first = run_until_interrupt(args);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "") << "no sanitizer report, no error";
    const Outcome address = run({"address"});
    const std::vector<std::string> banner = {
        "INFO hard fork PQ-1 (ML-DSA precompiles 0x0d01, EIP-8355 0x12-0x14) activates at block 1070000",
        "INFO hard fork FAIR-1 (stake-weighted proposer, 1,000-block downtime window) activates at block 1100000",
        "INFO hard fork FUND-1 (protocol pools paid to the founder wallets) activates at block 1117000",
    };
    // Built in the order in which the node logs its steps. The first entry appears only when the
    // chain is new, which is why it is put first and can be dropped for the second run.
    std::vector<std::string> expected = {"INFO genesis initialized at startup",
                                         "INFO node validator address: " + address.out.substr(0, 42)};
    expected.insert(expected.end(), banner.begin(), banner.end());
    // The peer id of node.key, the same in both runs; the listening line
    // comes from the peer loop, so its place among the others varies.
    const auto lines_of = [](const std::string& out, std::string& peer) {
        std::vector<std::string> kept;
        std::size_t listening = 0;
        for (auto& l : log_messages(out)) {
            if (l.rfind("INFO p2p listening on /ip4/127.0.0.1/tcp/", 0) == 0) {
                ++listening;
                continue;
            }
            // The line is copied into `peer` before the next statement moves it away. Nothing is
            // assigned when no such line exists, so an empty `peer` means the id was not logged.
            if (l.rfind("INFO local peer id: 12D3KooW", 0) == 0) peer = l;
            kept.push_back(std::move(l));
        }
        EXPECT_EQ(listening, 1u) << out;
        return kept;
    };
    std::string peer;
    // The peer id is random for a new node, so it has to be taken from the first run's output
    // before the list of expected lines can be completed.
    const std::vector<std::string> first_lines = lines_of(first.out, peer);
    ASSERT_FALSE(peer.empty()) << first.out;
    expected.push_back(peer);
    expected.insert(expected.end(), RPC_LINES.begin(), RPC_LINES.end());
    expected.insert(expected.end(),
                    {"INFO Tessaril node running (Pos consensus). Ctrl-C to stop.", "INFO shutting down"});
    EXPECT_EQ(first_lines, expected);

    // The second run finds the stored chain: no genesis is written again.
    const Outcome second = run_until_interrupt(args);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.err, "");
    expected.erase(expected.begin());
    std::string peer_again;
    // `expected` still holds the peer line of the first run, so this comparison already requires
    // the same id, and thus the stored node key, at the same place.
    EXPECT_EQ(lines_of(second.out, peer_again), expected);
    EXPECT_EQ(peer_again, peer);
}

TEST_F(Shell, RunRefusesADatabaseOfAnotherGenesis) {
    write(dir() / "config.toml",
          "data_dir = \"d\"\ngenesis = \"g.json\"\nrpc_addr = \"127.0.0.1:0\"\n"
          "p2p_addr = \"/ip4/127.0.0.1/tcp/0\"\n");
    // A genesis other than the default, so that deleting the file later changes the hash the node
    // computes.
    write(dir() / "g.json", R"({"chain_id": 7, "timestamp": 1700000000})");
    const Outcome init = run({"init"});
    ASSERT_EQ(init.status, 0) << init.err;
    const std::string prefix = "INFO genesis initialized, hash = ";
    std::string stored;
    for (const auto& line : log_messages(init.out))
        if (line.starts_with(prefix)) stored = line.substr(prefix.size());
    // "0x" and 64 digits make 66 characters; the same length is used below to cut the loaded hash
    // out of the error text.
    ASSERT_EQ(stored.size(), 66u) << init.out;
    std::ifstream in(std::string(TESSARIL_TEST_DATA_DIR) + "/node_genesis.json");
    const std::string builtin = nlohmann::json::parse(in)["default_genesis"]["hash"];

    struct Case {
        const char* name;
        std::string file;  // "" removes the genesis file
        std::string source;
        std::string loaded;  // "" when computed from `file`
    };
    const Case cases[] = {
        {"the file deleted", "", "the built-in default genesis (no file at g.json)", builtin},
        {"the start time edited", R"({"chain_id": 7, "timestamp": 1700000001})", "the genesis file g.json", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.file.empty()) fs::remove(dir() / "g.json");
        else write(dir() / "g.json", c.file);
        // run() is right here because a refused start ends by itself, without a signal.
        const Outcome o = run({"run"});
        EXPECT_EQ(o.status, 1);
        const std::string head = "Error: genesis mismatch: this database holds the chain of genesis " + stored +
                                 ", but " + c.source + " gives genesis ";
        ASSERT_TRUE(o.err.starts_with(head)) << o.err;
        // The hash stands between two fixed pieces of text. It is cut out by length, so the
        // wording after it can be compared exactly even when the test does not know the hash in
        // advance, as for the edited start time.
        const std::string loaded = o.err.substr(head.size(), 66);
        if (!c.loaded.empty()) {
            EXPECT_EQ(loaded, c.loaded);
        }
        EXPECT_NE(loaded, stored);
        EXPECT_EQ(o.err.substr(head.size() + 66),
                  "; start with the genesis file this database was initialized from, or another data directory\n");
        EXPECT_EQ(o.out.find("Ctrl-C to stop."), std::string::npos) << "nothing is served";
    }
    // The original file again: the node starts.
    write(dir() / "g.json", R"({"chain_id": 7, "timestamp": 1700000000})");
    // A normal start after two refusals shows that they left the stored chain usable.
    const Outcome back = run_until_interrupt({"run"});
    EXPECT_EQ(back.status, 0) << back.err;
}

// The genesis hash does not cover the chain id: the id stored at init does.
TEST_F(Shell, RunRefusesAnEditedChainId) {
    write(dir() / "config.toml",
          "data_dir = \"d\"\ngenesis = \"g.json\"\nrpc_addr = \"127.0.0.1:0\"\n"
          "p2p_addr = \"/ip4/127.0.0.1/tcp/0\"\n");
    // The two files differ only in the chain id, so their genesis hashes are equal and the hash
    // check alone would let the edited one pass.
    const std::string original = R"({"chain_id": 7, "timestamp": 1700000000})";
    const std::string edited = R"({"chain_id": 8, "timestamp": 1700000000})";
    const std::string refusal =
        "Error: chain id mismatch: this database holds the chain of chain id 7, but the genesis file g.json gives "
        "chain id 8; start with the genesis file this database was initialized from, or another data directory\n";
    write(dir() / "g.json", original);
    ASSERT_EQ(run({"init"}).status, 0);

    write(dir() / "g.json", edited);
    const Outcome o = run({"run"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, refusal);
    EXPECT_EQ(o.out.find("Ctrl-C to stop."), std::string::npos) << "nothing is served";

    // A database initialised before the chain id was stored: it starts, and
    // keeps the id it started with from then on.
    write(dir() / "g.json", original);
    {
        // RocksDB allows one process at a time to open a database for writing, so the handle lives
        // in its own block and is closed before the node starts below.
        auto db = tessaril_storage::db::Database::open(dir() / "d" / "db");
        ASSERT_TRUE(db);
        const std::string_view key = tessaril_storage::blockstore::CHAIN_ID_KEY;
        // Deleting the stored id recreates the state of an older database. The read that follows
        // checks two things apart: that the lookup succeeded, and that it found no value.
        ASSERT_TRUE(db->delete_(tessaril_storage::blockstore::META_CF, tessaril::as_bytes(key)));
        auto id = tessaril_storage::blockstore::BlockStore(*db).chain_id();
        ASSERT_TRUE(id);
        ASSERT_FALSE(id->has_value());
    }
    // With no id to compare, the node accepts the one from the genesis file, 7, and has to store
    // it. The edited file is then refused with the same words as at first, which would not happen
    // if the id were still absent.
    const Outcome legacy = run_until_interrupt({"run"});
    EXPECT_EQ(legacy.status, 0) << legacy.err;
    write(dir() / "g.json", edited);
    const Outcome again = run({"run"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, refusal);
}

TEST_F(Shell, RunStopsGracefullyOnSigterm) {
    write(dir() / "config.toml",
          "data_dir = \"d\"\nvalidator = true\nrpc_addr = \"127.0.0.1:0\"\n"
          "p2p_addr = \"/ip4/127.0.0.1/tcp/0\"\n");
    // Without a handler SIGTERM would end the process at once, and the status would be -1 instead
    // of 0.
    const Outcome o = run_until_interrupt({"run"}, SIGTERM);
    EXPECT_EQ(o.status, 0) << "a service manager's stop request takes the graceful road";
    EXPECT_EQ(o.err, "");
    const auto lines = log_messages(o.out);
    ASSERT_FALSE(lines.empty());
    // The message has to come last: nothing may be logged once the shutdown has begun.
    EXPECT_EQ(lines.back(), "INFO shutting down");
}

TEST_F(Shell, RunFailsWhenTheRpcAddressIsTaken) {
    // The test keeps a listening socket on a port of its own until the node has ended, so the
    // address is certain to be in use when the node asks for it.
    const int busy = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(busy, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(busy, 1), 0);
    socklen_t len = sizeof addr;
    // The bind asked for port 0, and only this call tells which port the system gave. It comes in
    // network byte order, hence the ntohs() when it is written into the configuration.
    ASSERT_EQ(::getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    write(dir() / "config.toml",
          "data_dir = \"d\"\nrpc_addr = \"127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
              "\"\np2p_addr = \"/ip4/127.0.0.1/tcp/0\"\n");
    const Outcome o = run({"run"});
    ::close(busy);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: starting rpc server\n\nCaused by:\n    Address already in use\n");
    const auto lines = log_messages(o.out);
    ASSERT_GE(lines.size(), 2u);
    // Counted from the end, because the earlier lines are not the point: the hard fork banner and
    // then the peer id must be the last things logged, with no RPC or start line after them.
    EXPECT_EQ(lines[lines.size() - 2],
              "INFO hard fork FUND-1 (protocol pools paid to the founder wallets) activates at block 1117000");
    EXPECT_EQ(lines.back().rfind("INFO local peer id: ", 0), 0u)
        << "the listener is the first step after the gossip network's start";
}

}  // namespace
