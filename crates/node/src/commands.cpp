/*
 * Carries out the node's subcommands, one function each, and builds the text that some of them
 * print. Apart from running the node, which passes the config path on, every command starts with
 * load_config and takes the paths it works on from the result. Failures travel back to the caller
 * as Error values. Results meant for the user go to stdout through print_line once the work has
 * succeeded, while progress notes go to the log.
 */
#include "tessaril/node/commands.hpp"

#include <cstdio>

#include "fs.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/json/writer.hpp"
#include "tessaril/log.hpp"
#include "tessaril/consensus_bft/types.hpp"
#include "tessaril/node/chain_parts.hpp"
#include "tessaril/node/keystore.hpp"
#include "tessaril/node/run.hpp"
#include "tessaril/node/snapshot.hpp"
#include "tessaril/types/constants.hpp"
#include "text.hpp"

namespace tessaril_node {

using tessaril::Error;
using tessaril::Err;
using tessaril::Result;
using chain_parts::GenesisConfig;

namespace {

// Text and newline go out in one write, and the flush hands the line over at once even when stdout
// is a pipe and therefore fully buffered.
void print_line(const std::string& line) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// The process-wide chain id and emission start, before anything reads them.
void set_chain_values(const GenesisConfig& genesis) {
    tessaril_types::constants::set_runtime_chain_id(genesis.chain_id);
    // Without an explicit emission start the genesis timestamp serves: timestamp 1000 alone gives
    // 1000, and with an emission start of 5000 it gives 5000.
    tessaril_types::constants::set_genesis_timestamp(genesis.emission_start.value_or(genesis.timestamp));
}

// The key file is validator.key directly under data_dir, so cmd_init and cmd_address reach the
// same key when given the same config.
Result<keystore::ValidatorKey, Error> validator_key(const config::NodeConfig& cfg) {
    auto key = keystore::ValidatorKey::load_or_create(cfg.data_dir / "validator.key");
    if (!key) return key.error().to_error();
    return std::move(*key);
}

}  // namespace

// A missing file is no error: it yields a default NodeConfig, and the log warning is the only sign
// of it. A file that exists but cannot be read or parsed does fail.
Result<config::NodeConfig, Error> load_config(const std::filesystem::path& path) {
    if (!detail::has_metadata(path)) {
        TESSARIL_WARN(LOG_TARGET, "config {} not found, using defaults", detail::display_path(path));
        return config::NodeConfig{};
    }
    auto text = detail::read_text_file(path);
    if (!text) return Error::from(text.error());
    auto cfg = config::parse_config(*text);
    if (!cfg) return Error::from(cfg.error());
    return std::move(*cfg);
}

Result<std::array<std::uint8_t, 32>, Error> decode_trusted_hash(std::string_view text) {
    std::array<std::uint8_t, 32> out{};
    // Parity is tested before the prefix is stripped; a two-character prefix such as 0x does not
    // change it. So 63 digits stop here with or without 0x, while 62 pass and are left to
    // decode_into, which has a 32-byte array to fill.
    if (text.size() % 2 != 0)
        return Err{Error("odd number of digits").context("--trusted-hash must be a 32-byte hex hash")};
    if (auto r = tessaril::hex::decode_into(tessaril::hex::strip_prefix(text), out); !r)
        return Err{Error::from(r.error()).context("--trusted-hash must be a 32-byte hex hash")};
    return out;
}

// Only formats; print_line adds the newline. Counts of 2 for "a" and 5 for "b" end the line with
// {"a": 2, "b": 5}, and an empty map gives {}. Names are inserted without escaping, so they must
// not contain quotes.
std::string snapshot_line(std::uint64_t height, const std::array<std::uint8_t, 32>& block_hash,
                          const std::filesystem::path& out, const std::map<std::string, std::uint64_t>& counts) {
    std::string line = "snapshot of block " + std::to_string(height) + " (" + tessaril::hex::encode_prefixed(block_hash) +
                       ") written to " + detail::display_path(out) + ": {";
    bool first = true;
    for (const auto& [name, count] : counts) {  // std::map keeps byte order of the names
        if (!first) line += ", ";
        first = false;
        line += "\"" + name + "\": " + std::to_string(count);
    }
    return line + "}";
}

// Builds one JSON object with the keys in the order written here. The writer fills line through
// the reference it was given, so line is complete only after end_object.
std::string consensus_key_line(const std::array<std::uint8_t, 20>& address, const std::filesystem::path& key_file,
                               const std::array<std::uint8_t, 32>& public_key) {
    std::string line;
    tessaril::json::Writer w(line);
    w.begin_object();
    w.key("address");
    w.string(tessaril_bft::Address{address}.to_string());
    w.key("key_file");
    w.string(detail::display_path(key_file));
    w.key("pubkey");
    w.string(tessaril::hex::encode_prefixed(public_key));
    w.end_object();
    return line;
}

Result<void, Error> cmd_init(const std::filesystem::path& config_path) {
    const config::NodeConfig cfg = TESSARIL_TRY(load_config(config_path));
    // The directory has to exist before the next two steps, since the database and the validator
    // key are both placed under it.
    if (auto r = detail::create_dir_all(cfg.data_dir); !r) return Error::from(r.error());
    const chain_parts::Storage storage = TESSARIL_TRY(chain_parts::open_db(cfg.data_dir));
    const keystore::ValidatorKey key = TESSARIL_TRY(validator_key(cfg));
    TESSARIL_INFO(LOG_TARGET, "validator address: {}", key.address_text());

    // The database and key are dealt with before the genesis is read, so a genesis file that fails
    // to parse ends the command with those already in place.
    GenesisConfig genesis;
    if (detail::has_metadata(cfg.genesis)) {
        auto text = detail::read_text_file(cfg.genesis);
        if (!text) return Error::from(text.error());
        genesis = TESSARIL_TRY(chain_parts::parse_genesis(*text));
    } else {
        TESSARIL_WARN(LOG_TARGET, "genesis file not found, using empty default genesis");
        genesis = chain_parts::default_genesis();
    }
    auto block = genesis.initialize(storage.state, storage.blocks);
    if (block) {
        TESSARIL_INFO(LOG_TARGET, "genesis initialized, hash = {}",
                      tessaril::hex::encode_prefixed(block->header.hash().bytes));
        return {};
    }
    // A repeated init is no failure: the database keeps what it holds.
    if (block.error().kind == tessaril_consensus::ConsensusError::Kind::GenesisExists) {
        TESSARIL_INFO(LOG_TARGET, "genesis already initialized");
        return {};
    }
    // Any error other than an existing genesis is a real failure and reaches the caller.
    return Error::from(block.error());
}

Result<void, Error> cmd_run(const std::filesystem::path& config_path) {
    // This function owns the parts and run_node only borrows them, so the pointer has to live
    // until run_node returns.
    const std::unique_ptr<run::NodeParts> parts = run::make_default_parts();
    return run::run_node(config_path, *parts);
}

Result<void, Error> cmd_address(const std::filesystem::path& config_path) {
    const config::NodeConfig cfg = TESSARIL_TRY(load_config(config_path));
    const keystore::ValidatorKey key = TESSARIL_TRY(validator_key(cfg));
    print_line(key.address_text());
    return {};
}

Result<void, Error> cmd_consensus_key(const std::filesystem::path& config_path) {
    const config::NodeConfig cfg = TESSARIL_TRY(load_config(config_path));
    // The path is worked out once and used both for loading the key and for the key_file entry, so
    // the printed path is the one actually used.
    const std::filesystem::path path = bft::consensus_key_path(cfg.bft, cfg.data_dir);
    auto key = bft::load_or_create_consensus_key(path);
    if (!key) return Error(key.error().message());
    const auto& pub = key->public_key();
    print_line(consensus_key_line(tessaril_bft::Address::from_public_key(pub).bytes, path, pub.as_bytes()));
    return {};
}

Result<void, Error> cmd_snapshot(const std::filesystem::path& config_path, const std::filesystem::path& out) {
    const config::NodeConfig cfg = TESSARIL_TRY(load_config(config_path));
    const GenesisConfig genesis = TESSARIL_TRY(chain_parts::load_genesis(cfg.genesis));
    // The snapshot header takes its chain id from the process-wide value.
    set_chain_values(genesis);
    // The line below is built from the header that the export returns, so it describes the block
    // really written and appears only on success.
    const snapshot::Header header = TESSARIL_TRY(snapshot::export_(cfg.data_dir / "db", out));
    print_line(snapshot_line(header.height, header.block_hash.bytes, out, header.counts));
    return {};
}

Result<void, Error> cmd_state_sync(const std::filesystem::path& config_path, const std::filesystem::path& file,
                                   const std::optional<std::string>& trusted_hash, bool allow_untrusted) {
    const config::NodeConfig cfg = TESSARIL_TRY(load_config(config_path));
    const GenesisConfig genesis = TESSARIL_TRY(chain_parts::load_genesis(cfg.genesis));
    std::optional<std::array<std::uint8_t, 32>> trusted;
    // Decoded before the import starts, so a malformed hash fails without touching the database.
    // An absent option stays nullopt, and the import sees that no hash was given.
    if (trusted_hash) trusted = TESSARIL_TRY(decode_trusted_hash(*trusted_hash));
    // The import sets the chain values from the genesis itself, applies the
    // trust rule and prints its own lines.
    auto imported = snapshot::import(cfg.data_dir / "db", genesis, file, trusted, allow_untrusted);
    if (!imported) return std::move(imported).error();
    return {};
}

Result<void, Error> cmd_export_genesis(const std::filesystem::path& config_path, const std::filesystem::path& out) {
    const config::NodeConfig cfg = TESSARIL_TRY(load_config(config_path));
    // Takes the data dir itself, unlike the snapshot commands, which pass its db subdirectory.
    return snapshot::export_genesis(cfg.data_dir, cfg.genesis, out);
}

}  // namespace tessaril_node
