#pragma once
// The command grammar of the `tessaril` executable: one required subcommand,
// long options only, `--config` on every subcommand and nowhere else.
//
// Exit statuses: 0 for help and version (printed on standard output), 2 for
// every usage error and for a bare `tessaril` (top-level help on standard
// error). parse() only computes what to print; the caller prints it.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessaril_node::cli {

inline constexpr const char* VERSION = "0.1.0";
inline constexpr const char* DEFAULT_CONFIG = "./config.toml";
inline constexpr const char* DEFAULT_GENESIS_OUT = "./snapshot-genesis.json";

struct Init {
    std::filesystem::path config = DEFAULT_CONFIG;
    friend bool operator==(const Init&, const Init&) = default;
};
struct Run {
    std::filesystem::path config = DEFAULT_CONFIG;
    friend bool operator==(const Run&, const Run&) = default;
};
struct Address {
    std::filesystem::path config = DEFAULT_CONFIG;
    friend bool operator==(const Address&, const Address&) = default;
};
struct ConsensusKey {
    std::filesystem::path config = DEFAULT_CONFIG;
    friend bool operator==(const ConsensusKey&, const ConsensusKey&) = default;
};
struct Snapshot {
    std::filesystem::path config = DEFAULT_CONFIG;
    std::filesystem::path out;  ///< required
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
struct StateSync {
    std::filesystem::path config = DEFAULT_CONFIG;
    std::filesystem::path file;               ///< required
    std::optional<std::string> trusted_hash;  ///< checked by the command, not the parser
    bool allow_untrusted = false;
    friend bool operator==(const StateSync&, const StateSync&) = default;
};
struct ExportGenesis {
    std::filesystem::path config = DEFAULT_CONFIG;
    std::filesystem::path out = DEFAULT_GENESIS_OUT;
    friend bool operator==(const ExportGenesis&, const ExportGenesis&) = default;
};

/// The seven subcommands, in their order.
using Commands = std::variant<Init, Run, Address, ConsensusKey, Snapshot, StateSync, ExportGenesis>;

struct Cli {
    Commands command;
    friend bool operator==(const Cli&, const Cli&) = default;
};

/// The parser ends the process itself: print `out` on standard output and
/// `err` on standard error, then exit with `status`.
struct Exit {
    int status = 0;
    std::string out;
    std::string err;
    friend bool operator==(const Exit&, const Exit&) = default;
};

/// Parses the arguments after the program name. Paths are kept as typed.
[[nodiscard]] std::variant<Cli, Exit> parse(const std::vector<std::string>& args);

}  // namespace tessaril_node::cli
