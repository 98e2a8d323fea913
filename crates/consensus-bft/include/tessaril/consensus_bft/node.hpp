#pragma once
// What the BFT node needs before it starts: the `bft` table of the node's
// configuration and the consensus key file.
//
// The consensus key is an Ed25519 key made from a 32-byte seed; its file
// holds the seed as 64 lower-case hex digits, no prefix, no line end, mode
// 0600. Its validator address is `Address::from_public_key` (the first 20
// bytes of `signing::Hashable::hash`).
//
// Thread safety: all values here are immutable once made; the functions
// share no state.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessaril/consensus_bft/report.hpp"
#include "tessaril/result.hpp"
#include "tessaril/signing_ed25519/ed25519.hpp"

namespace tessaril_bft::node {

inline constexpr const char* LOG_TARGET = "tessaril_bft::node";

/// The `bft` table. A key missing from the table takes its default; the whole
/// table missing gives all defaults.
struct BftConfig {
    std::string listen_addr = "/ip4/0.0.0.0/tcp/27000";  ///< Default "/ip4/0.0.0.0/tcp/27000"; parsed when the BFT node starts.
    std::vector<std::string> persistent_peers;           ///< Default empty; multiaddress texts.
    std::uint64_t max_idle_secs = 60;                    ///< Default 60: longest idle wait before an empty height.
    std::optional<std::string> moniker;                  ///< Default absent: the consensus address stands in.
    std::optional<std::filesystem::path> key_file;       ///< Default absent: "consensus.key" in the data directory.
    bool validator = true;                               ///< Default true: the node signs votes.
    std::uint64_t finalize_wait_ms = 2000;               ///< Default 2000; 0 gives heights without a target time.
    friend bool operator==(const BftConfig&, const BftConfig&) = default;
};

/// `key_file` when set (used as written), else `data_dir` / "consensus.key".
[[nodiscard]] std::filesystem::path consensus_key_path(const BftConfig& bft, const std::filesystem::path& data_dir);

/// Loads the key at `path`, or creates it when the operating system reports
/// no metadata for the path (a directory at the path is a read error, never
/// a reason to create). Loading: the whole file as UTF-8 text (at most 4096
/// bytes), trimmed of Unicode white space, every leading "0x" removed, hex
/// digits of either case, exactly 32 bytes. Creating: 32 random bytes from
/// the operating system, the parent directories created, the file written
/// atomically with mode 0600; an existing file is never replaced.
/// The error is one text: the operating system's, the hex decoder's reason,
/// or "consensus key {} is not 32 bytes".
[[nodiscard]] tessaril::Result<qor_rarodadezuva_signing_ed25519::PrivateKey, Report> load_or_create_consensus_key(
    const std::filesystem::path& path);

/// The key of a key file's text by the loading rules; `path` names the file
/// in the length error.
[[nodiscard]] tessaril::Result<qor_rarodadezuva_signing_ed25519::PrivateKey, Report> parse_consensus_key(
    std::string_view text, const std::filesystem::path& path);

}  // namespace tessaril_bft::node
