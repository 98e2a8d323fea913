/*
 * Checks the command line from raw arguments to the parsed command or to an early exit, then the
 * helpers that decode a trusted hash and build the printed result lines. The parser returns a
 * variant: a Cli to carry out, or an Exit holding a status and the text for each stream. Nothing
 * here starts a node, since the tests look only at returned values and strings. Most checks run
 * over tables whose rows are independent of each other.
 */
#include <gtest/gtest.h>

#include "tessaril/node/cli.hpp"
#include "tessaril/node/commands.hpp"

namespace {

namespace cli = tessaril_node::cli;
using cli::Address;
using cli::Cli;
using cli::Commands;
using cli::ConsensusKey;
using cli::Exit;
using cli::ExportGenesis;
using cli::Init;
using cli::parse;
using cli::Snapshot;
using cli::StateSync;

// Compares whole command values, so a row also pins the defaults of the options it leaves out:
// plain "init" must give "./config.toml". The value "nothex" is accepted here because the parser
// keeps the hash as text, and decode_trusted_hash judges it separately.
TEST(CommandLine, ParsesEachSubcommand) {
    struct Case {
        std::vector<std::string> args;
        Commands want;
    };
    const Case cases[] = {
        {{"init"}, Init{"./config.toml"}},
        {{"init", "--config", "other.toml"}, Init{"other.toml"}},
        {{"init", "--config=eq.toml"}, Init{"eq.toml"}},
        {{"run"}, cli::Run{}},
        {{"address", "--config", "/abs/c.toml"}, Address{"/abs/c.toml"}},
        {{"consensus-key"}, ConsensusKey{}},
        {{"snapshot", "--out", "s.snap"}, Snapshot{"./config.toml", "s.snap"}},
        {{"state-sync", "--file", "f"}, StateSync{"./config.toml", "f", std::nullopt, false}},
        {{"state-sync", "--file", "f", "--allow-untrusted"}, StateSync{"./config.toml", "f", std::nullopt, true}},
        {{"state-sync", "--trusted-hash", "nothex", "--file", "f"}, StateSync{"./config.toml", "f", "nothex", false}},
        {{"export-genesis"}, ExportGenesis{"./config.toml", "./snapshot-genesis.json"}},
        {{"export-genesis", "--out", "g.json", "--config", "c"}, ExportGenesis{"c", "g.json"}},
    };
    for (const auto& c : cases) {
        // Names the row by its first two arguments at most. front() needs a non-empty list, which
        // every row of this table has.
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        auto r = parse(c.args);
        // The streamed message is evaluated only when the assertion fails, so the Exit is read
        // only when the result is not a Cli.
        ASSERT_TRUE(std::holds_alternative<Cli>(r)) << std::get<Exit>(r).err;
        EXPECT_EQ(std::get<Cli>(r).command, c.want);
    }
}

// Requested help and version text exits with 0 on standard output, while a usage error exits with
// 2 on standard error. An empty argument list counts as a usage error although it prints the
// usage.
TEST(CommandLine, ExitsWithoutRunning) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        bool to_stdout;
        // A fragment to find, not the full text, so the wording around it may change. For errors
        // it is mostly the offending argument, or the option that is missing.
        const char* contains;
    };
    const Case cases[] = {
        {"no arguments", {}, 2, false, "Usage: tessaril"},
        {"help", {"--help"}, 0, true, "Tessaril L1 node"},
        {"short help", {"-h"}, 0, true, "Subcommands:"},
        {"version", {"--version"}, 0, true, "tessaril 0.1.0\n"},
        {"short version", {"-V"}, 0, true, "tessaril 0.1.0\n"},
        {"subcommand help", {"snapshot", "--help"}, 0, true, "Write a state snapshot"},
        {"help subcommand", {"help"}, 0, true, "Subcommands:"},
        {"help of a subcommand", {"help", "state-sync"}, 0, true, "The snapshot file"},
        {"help of no subcommand", {"help", "nosuch"}, 2, false, "nosuch"},
        {"config before the subcommand", {"--config", "x", "init"}, 2, false, "--config"},
        {"unknown subcommand", {"nosuch"}, 2, false, "nosuch"},
        {"unknown option", {"init", "--nope"}, 2, false, "--nope"},
        {"short config", {"init", "-c", "x"}, 2, false, "-c"},
        {"missing required out", {"snapshot"}, 2, false, "--out"},
        {"missing value", {"init", "--config"}, 2, false, "--config"},
        {"positional argument", {"export-genesis", "out.json"}, 2, false, "out.json"},
        {"version on a subcommand", {"init", "--version"}, 2, false, "--version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse(c.args);
        ASSERT_TRUE(std::holds_alternative<Exit>(r));
        const Exit& e = std::get<Exit>(r);
        EXPECT_EQ(e.status, c.status);
        const std::string& shown = c.to_stdout ? e.out : e.err;
        // The other stream must stay empty, so that a caller piping the output never gets error
        // text mixed in.
        const std::string& silent = c.to_stdout ? e.err : e.out;
        EXPECT_NE(shown.find(c.contains), std::string::npos) << shown;
        EXPECT_TRUE(silent.empty()) << silent;
    }
}

// Each text is searched for as one unbroken string, so wrapping the long descriptions in the help
// would fail this test.
TEST(CommandLine, AboutTexts) {
    auto r = parse({"--help"});
    const std::string& help = std::get<Exit>(r).out;
    for (const char* about : {
             "Initialize the data dir and genesis state",
             "Run the node",
             "Print this node's validator address",
             "Print this node's BFT consensus key (Ed25519 pubkey + Orbentine address), creating it if absent. The "
             "pubkey is what a staker registers in its stake transaction",
             "Write a state snapshot of a stopped node's database (or a copy of one) to a file",
             "Start a fresh node from a state snapshot (made with `snapshot` or downloaded), instead of replaying the "
             "chain from genesis. The data dir's db must be empty",
             "Export the full current world state as a snapshot genesis (BFT migration)",
         }) {
        EXPECT_NE(help.find(about), std::string::npos) << about;
    }
}

// The digit count is tested for oddness before the characters are looked at: "zzz" is reported as
// odd, not as non-hex. An even count that is not 64 gives the length error instead. Positions
// count from after the prefix, so "0x", ten digits and then 'g' reports position 10, not 12.
TEST(TrustedHash, Decoding) {
    const std::string h64(64, 'a');
    struct Case {
        const char* name;
        std::string text;
        const char* cause;  // nullptr: accepted
    };
    const Case cases[] = {
        {"64 digits", h64, nullptr},
        {"0x prefix", "0x" + h64, nullptr},
        {"0X prefix upper case", "0X" + std::string(64, 'F'), nullptr},
        {"63 digits", h64.substr(1), "odd number of digits"},
        {"65 digits", h64 + "a", "odd number of digits"},
        {"66 digits without prefix", h64 + "aa", "invalid string length"},
        {"0x and 62 digits", "0x" + h64.substr(2), "invalid string length"},
        {"non-hex", "0x" + h64.substr(0, 10) + "g" + h64.substr(11), "invalid character 'g' at position 10"},
        {"odd before anything else", "zzz", "odd number of digits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = tessaril_node::decode_trusted_hash(c.text);
        if (c.cause == nullptr) {
            // Accepted rows check only that decoding succeeds, not the resulting bytes.
            ASSERT_TRUE(r);
            continue;
        }
        ASSERT_FALSE(r);
        // The outer message is the same for every refusal and names the option; the specific
        // reason is the single cause beneath it.
        EXPECT_EQ(r.error().message(), "--trusted-hash must be a 32-byte hex hash");
        ASSERT_EQ(r.error().causes().size(), 1u);
        EXPECT_EQ(r.error().causes()[0], c.cause);
    }
}

TEST(PrintedLines, SnapshotAndConsensusKey) {
    std::array<std::uint8_t, 32> hash{};
    // Setting only the last byte shows that the hash prints in storage order and keeps its leading
    // zeros.
    hash[31] = 0xab;
    // The counts go in as storage, accounts, code and must come out sorted by name. A zero count
    // is still printed.
    EXPECT_EQ(tessaril_node::snapshot_line(42, hash, "out dir/s.snap", {{"storage", 7}, {"accounts", 3}, {"code", 0}}),
              "snapshot of block 42 (0x00000000000000000000000000000000000000000000000000000000000000ab) written "
              "to out dir/s.snap: {\"accounts\": 3, \"code\": 0, \"storage\": 7}");
    // Without any counts the line still ends in an empty pair of braces.
    EXPECT_TRUE(tessaril_node::snapshot_line(0, hash, "s", {}).ends_with("ab) written to s: {}"));

    std::array<std::uint8_t, 20> addr{};
    addr[0] = 0xab;
    std::array<std::uint8_t, 32> pub{};
    pub[0] = 0xcd;
    // The address prints in upper case without a prefix, the public key in lower case with 0x. The
    // path holds backslashes and quotes because both must be escaped for the line to remain valid
    // JSON.
    EXPECT_EQ(tessaril_node::consensus_key_line(addr, "C:\\keys\\\"q\".key", pub),
              "{\"address\":\"AB00000000000000000000000000000000000000\",\"key_file\":\"C:\\\\keys\\\\\\\"q\\\".key\","
              "\"pubkey\":\"0xcd00000000000000000000000000000000000000000000000000000000000000\"}");
}

}  // namespace
