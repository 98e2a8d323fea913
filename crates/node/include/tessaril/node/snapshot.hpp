#pragma once
// State snapshot files: the world state of a database at its head block, with
// that block, its commit certificate and the validator snapshots of the last
// heights, in one self-checking file.
//
//   TESSNAP1 | u32 N | header JSON (N bytes) | records... | TESSEND1 | SHA-256
//   record := tag (1) | u32 K | key | u32 V | value        (integers big-endian)
//
// The digest covers everything before the end marker. `export_` writes a
// file of a database nobody else has open (published under its name only
// once complete and synced); `import` fills the empty database of a fresh
// data directory from one, after checking its integrity, chain, trust,
// consistency, world state and finality; `make_periodic` snapshots a live
// chain through a RocksDB checkpoint; `periodic_task` is the run command's
// loop around it.
//
// The import builds the database in a staging directory beside `db` and
// renames it into place only when everything checked out, so a failure or a
// kill leaves `db` as it was. It reads the file twice and keeps no more than
// one write batch of records in memory.
//
// Thread safety: the functions share no state; the export and import block
// the calling thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessaril/bytes.hpp"
#include "tessaril/consensus/chain.hpp"
#include "tessaril/consensus/genesis.hpp"
#include "tessaril/error.hpp"
#include "tessaril/fs/fs.hpp"
#include "tessaril/hashes/sha2.hpp"
#include "tessaril/result.hpp"
#include "tessaril/runtime/runtime.hpp"
#include "tessaril/types/value.hpp"

namespace tessaril_node::snapshot {

using tessaril::Error;
using tessaril::Result;
using tessaril_types::Bytes32;

inline constexpr std::string_view MAGIC = "TESSNAP1";
inline constexpr std::string_view END_MARKER = "TESSEND1";
/// End marker and digest.
inline constexpr std::uint64_t TRAILER_BYTES = 40;
/// Magic, header length and trailer: the shortest possible file.
inline constexpr std::uint64_t MIN_FILE_BYTES = 52;
inline constexpr std::uint32_t VERSION = 1;
/// Validator snapshots from head - 64 on are exported.
inline constexpr std::uint64_t VSET_WINDOW = 64;
/// State records per write batch of the import.
inline constexpr std::size_t BATCH_RECORDS = 20'000;
/// The writer's buffer.
inline constexpr std::size_t WRITE_BUFFER_BYTES = 8192;

/// A record's table: the one-byte tag and the column its records come from.
enum class Table : std::uint8_t {
    Accounts = 1,
    Storage = 2,
    Code = 3,
    Staking = 4,
    Vsets = 5,
    Block = 6,
    Certificate = 7,
};

/// The table of a tag; none outside 1..=7.
[[nodiscard]] std::optional<Table> table_of(std::uint8_t tag) noexcept;
/// "accounts", "storage", "code", "staking", "vsets", "block", "certificate".
[[nodiscard]] std::string_view name_of(Table table) noexcept;
/// "accounts", "storage", "code", "staking", "vsets", "blocks", "bft".
[[nodiscard]] std::string_view column_of(Table table) noexcept;

struct Header {
    std::uint32_t version = VERSION;
    std::uint64_t chain_id = 0;
    Bytes32 genesis_hash{};
    std::uint64_t height = 0;
    Bytes32 block_hash{};
    Bytes32 state_root{};
    std::uint64_t created_unix = 0;
    /// Records per bulk table, by table name.
    std::map<std::string, std::uint64_t> counts;

    /// Compact JSON, keys in declaration order, hashes "0x" and 64 lower-case digits.
    [[nodiscard]] std::string to_json() const;
    /// A whole text: all eight fields required, only whitespace after the
    /// object; failures are the JSON reader's message ("... struct Header ...").
    [[nodiscard]] static Result<Header, Error> from_json(std::string_view text);

    friend bool operator==(const Header&, const Header&) = default;
};

/// The streaming writer of a file's magic, header and records: every byte
/// `put` writes is also hashed. `finish` adds the end marker and the digest
/// (neither hashed), flushes, syncs and closes. A writer that failed is not
/// used further.
class Writer {
public:
    /// Creates or truncates `path`.
    [[nodiscard]] static Result<Writer, tessaril::fs::IoError> create(const std::filesystem::path& path);
    Writer(Writer&&) noexcept;
    Writer& operator=(Writer&&) noexcept;
    ~Writer();

    [[nodiscard]] Result<void, tessaril::fs::IoError> put(tessaril::ByteView bytes);
    /// Tag, key length, key, value length, value. A key or value of 2^32
    /// bytes or more cannot be framed and fails before anything is written.
    [[nodiscard]] Result<void, tessaril::fs::IoError> record(Table table, tessaril::ByteView key,
                                                            tessaril::ByteView value);
    /// The magic, the header length and the header text.
    [[nodiscard]] Result<void, tessaril::fs::IoError> begin(const Header& header);
    [[nodiscard]] Result<void, tessaril::fs::IoError> finish();

private:
    explicit Writer(int fd);
    [[nodiscard]] Result<void, tessaril::fs::IoError> write_out(tessaril::ByteView bytes);
    [[nodiscard]] Result<void, tessaril::fs::IoError> flush();

    int m_fd = -1;
    std::vector<std::uint8_t> m_buffer;
    tessaril::hashes::Sha256 m_hasher;
};

/// Set from another thread to stop an export between two records; the export
/// then fails with STOPPED and removes its ".part" file.
using StopFlag = std::atomic<bool>;
inline constexpr std::string_view STOPPED = "snapshot stopped: the node is shutting down";

/// Writes a snapshot of the database in `db_dir` to `out` through
/// "{out}.part" (removed on failure), then renames it into place and syncs
/// the directory. Returns the header written.
[[nodiscard]] Result<Header, Error> export_(const std::filesystem::path& db_dir, const std::filesystem::path& out,
                                           const StopFlag* stop = nullptr);

/// What the first reading of a file found: its header, size and digest.
struct FileCheck {
    Header header;
    std::uint64_t size = 0;
    tessaril::hashes::Sha256Digest digest{};
};

/// The first reading: the digest and the framing, in one pass that keeps no
/// record. A framing failure is reported only once the digest has matched.
[[nodiscard]] Result<FileCheck, Error> read_file(const std::filesystem::path& path);

/// The same checks over bytes in memory (the fuzz target's entry).
[[nodiscard]] Result<FileCheck, Error> read_bytes(tessaril::ByteView bytes);

/// Fills the database `db_path` (absent or empty) from the snapshot `file`
/// and prints its progress lines to `out` (standard output when null).
[[nodiscard]] Result<Header, Error> import(const std::filesystem::path& db_path,
                                          const tessaril_consensus::genesis::GenesisConfig& genesis,
                                          const std::filesystem::path& file,
                                          const std::optional<std::array<std::uint8_t, 32>>& trusted_hash,
                                          bool allow_untrusted, std::string* out = nullptr);

/// The height key of a periodic file name: the stem's part after its last
/// "-", as a decimal u64 (one leading "+" allowed); anything else 0.
[[nodiscard]] std::uint64_t height_key(const std::filesystem::path& path);
/// latest.json's text (sorted keys, two-space indent, no final newline).
[[nodiscard]] std::string latest_json(const Header& header, std::uint64_t bytes, std::string_view file);
/// The `height` of a latest.json text; 0 for anything else.
[[nodiscard]] std::uint64_t latest_height(std::string_view text);

/// One periodic snapshot of `chain` into `dir`, keeping the newest
/// max(keep, 1) "*.snap" files.
[[nodiscard]] Result<Header, Error> make_periodic(const tessaril_consensus::chain::Chain& chain,
                                                  const std::filesystem::path& dir, std::uint64_t keep,
                                                  const StopFlag* stop = nullptr);

/// What the periodic task needs of its surroundings (tests replace each).
struct PeriodicDeps {
    /// The head number.
    std::function<Result<std::uint64_t, Error>()> head_number;
    /// One snapshot; runs on the blocking pool.
    std::function<Result<Header, Error>(const StopFlag* stop)> make;
    /// The wait between checks.
    std::function<tessaril::runtime::Task<void>(tessaril::runtime::Duration)> sleep;
};
inline constexpr std::chrono::seconds PERIODIC_CHECK{60};

/// The loop of the periodic snapshots: reads latest.json once, then every
/// 60 s snapshots when the head has advanced `interval` past the last
/// attempt. Never ends on its own; when cancelled while a job runs, the job
/// is told to stop between records.
[[nodiscard]] tessaril::runtime::Task<void> periodic_task(tessaril::runtime::Handle handle, PeriodicDeps deps,
                                                          std::filesystem::path dir, std::uint64_t interval);

/// The `export-genesis` command from its second step: the world state of
/// the database `data_dir`/"db" as a genesis file at `out`, combined with
/// the base genesis at `genesis_path` (the built-in default when absent).
/// Prints the summary line to `out_lines` (standard output when null).
[[nodiscard]] Result<void, Error> export_genesis(const std::filesystem::path& data_dir,
                                                 const std::filesystem::path& genesis_path,
                                                 const std::filesystem::path& out, std::string* out_lines = nullptr);

}  // namespace tessaril_node::snapshot
