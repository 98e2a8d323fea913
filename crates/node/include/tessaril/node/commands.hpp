#pragma once
// The seven commands of the executable and the start-up steps they share.
// Each returns success or one generic error, which the process entry
// reports; none ends the process itself. Log lines have the target
// "tessaril"; printed lines go to standard output.
//
// The snapshot commands (`snapshot`, `state-sync`, `export-genesis`) hand
// their work to the snapshot module once the configuration and genesis are
// read.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tessaril/error.hpp"
#include "tessaril/node/cli.hpp"
#include "tessaril/node/config.hpp"
#include "tessaril/result.hpp"

namespace tessaril_node {

/// The log target of the shell.
inline constexpr const char* LOG_TARGET = "tessaril";

/// Reads the configuration at `path`. When the operating system reports no
/// metadata for it, logs the warning "config {} not found, using defaults"
/// and returns the defaults; a file that cannot be read (a directory, no
/// permission, not UTF-8) fails with the operating system's text, and a bad
/// document with the TOML reader's message.
[[nodiscard]] tessaril::Result<config::NodeConfig, tessaril::Error> load_config(const std::filesystem::path& path);

/// The 32 bytes of a `--trusted-hash` text: an odd length is refused first,
/// then one "0x" or "0X" is dropped and exactly 64 hex digits of either case
/// must remain. Fails with "--trusted-hash must be a 32-byte hex hash" over
/// the decoder's reason.
[[nodiscard]] tessaril::Result<std::array<std::uint8_t, 32>, tessaril::Error> decode_trusted_hash(std::string_view text);

/// The line `snapshot` prints (without its line end):
/// "snapshot of block {height} (0x{hash}) written to {out}: {"kind": n, ...}",
/// the counts in ascending byte order of their names.
[[nodiscard]] std::string snapshot_line(std::uint64_t height, const std::array<std::uint8_t, 32>& block_hash,
                                        const std::filesystem::path& out,
                                        const std::map<std::string, std::uint64_t>& counts);

/// The line `consensus-key` prints (without its line end): compact JSON with
/// "address" (40 upper-case digits), "key_file" and "pubkey" ("0x" and 64
/// lower-case digits), in that order.
[[nodiscard]] std::string consensus_key_line(const std::array<std::uint8_t, 20>& address,
                                             const std::filesystem::path& key_file,
                                             const std::array<std::uint8_t, 32>& public_key);

[[nodiscard]] tessaril::Result<void, tessaril::Error> cmd_init(const std::filesystem::path& config);
[[nodiscard]] tessaril::Result<void, tessaril::Error> cmd_run(const std::filesystem::path& config);
[[nodiscard]] tessaril::Result<void, tessaril::Error> cmd_address(const std::filesystem::path& config);
[[nodiscard]] tessaril::Result<void, tessaril::Error> cmd_consensus_key(const std::filesystem::path& config);
[[nodiscard]] tessaril::Result<void, tessaril::Error> cmd_snapshot(const std::filesystem::path& config,
                                                                   const std::filesystem::path& out);
[[nodiscard]] tessaril::Result<void, tessaril::Error> cmd_state_sync(const std::filesystem::path& config,
                                                                     const std::filesystem::path& file,
                                                                     const std::optional<std::string>& trusted_hash,
                                                                     bool allow_untrusted);
[[nodiscard]] tessaril::Result<void, tessaril::Error> cmd_export_genesis(const std::filesystem::path& config,
                                                                         const std::filesystem::path& out);

/// Runs one parsed command on the calling thread.
[[nodiscard]] tessaril::Result<void, tessaril::Error> dispatch(cli::Commands command);

/// The process entry: logging first, then the command line, one command,
/// and the exit status (0 success, 1 a failed command with its "Error: "
/// report on standard error, 2 a usage error).
[[nodiscard]] int run_main(int argc, const char* const* argv);

}  // namespace tessaril_node
