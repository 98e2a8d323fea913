#pragma once
// The node's TOML configuration file. Every key is optional; a missing file
// gives the defaults (load_config in tessaril/node/commands.hpp logs a
// warning then). Keys that the reader does not name are ignored silently,
// at the top level and in the `bft` table alike.
//
// Thread safety: NodeConfig is a plain value; parse_config shares no state.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessaril/consensus_bft/node.hpp"
#include "tessaril/result.hpp"

namespace tessaril_node {
/// The BFT node's `bft` table and consensus key file, which the shell reads
/// and uses for its `consensus-key` command.
namespace bft = tessaril_bft::node;
}  // namespace tessaril_node

namespace tessaril_node::config {

/// The consensus mode, written "pos" or "bft" in the file.
enum class ConsensusMode : std::uint8_t {
    Pos,  ///< the legacy proof-of-stake mode (default)
    Bft,  ///< the round-based BFT mode
};
/// "Pos" or "Bft", as the start banner prints it.
[[nodiscard]] std::string_view display_name(ConsensusMode mode) noexcept;

/// An IPv4 or IPv6 address with a port. Host names are not resolved.
struct SocketAddr {
    std::array<std::uint8_t, 16> ip{};  ///< IPv4 in the first four bytes
    bool v6 = false;
    std::uint16_t port = 0;

    /// "a.b.c.d:port" or "[v6]:port"; anything else fails with
    /// "invalid socket address syntax".
    [[nodiscard]] static tessaril::Result<SocketAddr, std::string> parse(std::string_view text);
    /// The same forms, IPv6 in its RFC 5952 short form.
    [[nodiscard]] std::string to_string() const;
    friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

struct NodeConfig {
    std::filesystem::path data_dir = "./tessaril-data";        ///< Default "./tessaril-data"; database, key files, WAL.
    SocketAddr rpc_addr = SocketAddr{{127, 0, 0, 1}, false, 8545};  ///< Default 127.0.0.1:8545; JSON-RPC (HTTP and WebSocket).
    std::string rpc_addr_text = "127.0.0.1:8545";               ///< `rpc_addr` as written in the file, for the start line.
    std::string p2p_addr = "/ip4/0.0.0.0/tcp/30303";            ///< Default "/ip4/0.0.0.0/tcp/30303"; parsed by `run`.
    std::vector<std::string> bootnodes;                         ///< Default empty; not validated here.
    bool validator = false;                                     ///< Default false: produce legacy-mode blocks.
    std::filesystem::path genesis = "./genesis.json";           ///< Default "./genesis.json".
    ConsensusMode consensus = ConsensusMode::Pos;               ///< Default Pos.
    bft::BftConfig bft;                                         ///< Default: every BftConfig default.
    std::uint64_t snapshot_interval = 0;                        ///< Default 0: no periodic snapshots.
    std::optional<std::filesystem::path> snapshot_dir;          ///< Default absent: no periodic snapshots.
    std::uint64_t snapshot_keep = 2;                            ///< Default 2 snapshot files kept.
    friend bool operator==(const NodeConfig&, const NodeConfig&) = default;
};

/// A TOML syntax error, or a value of the wrong type or one that does not
/// convert. message() is the text the user sees:
///
///   TOML parse error at line 3, column 13
///     |
///   3 | consensus = "BFT"
///     |             ^^^^^
///   unknown variant `BFT`, expected `pos` or `bft`
///
/// line and column count from 1, the column in characters.
struct ConfigError {
    std::size_t line = 1;
    std::size_t column = 1;
    std::size_t width = 1;    ///< carets under the span, at least one
    std::string source_line;  ///< the offending line, without its line end
    std::string reason;       ///< the last line: the reader's or a conversion's message

    [[nodiscard]] std::string message() const;
    friend bool operator==(const ConfigError&, const ConfigError&) = default;
};

/// The record of a configuration text (UTF-8; a leading byte-order mark is
/// skipped). No partial record is ever returned.
[[nodiscard]] tessaril::Result<NodeConfig, ConfigError> parse_config(std::string_view text);

}  // namespace tessaril_node::config
