#pragma once
// The genesis file: the JSON document a chain starts from (chain id, start
// time, initial accounts with code and storage, initial stakes, and the BFT
// section with the staking parameters), and the one-time initialization of an
// empty database from it.
//
// Reader rules: unknown keys are ignored at every level; a key given twice in
// a structured object is an error, while in the maps `alloc`, `stakes` and
// `storage` the last value wins. Reader failures carry the JSON reader's
// message and position; nothing is written on a failed read.
//
// Plain values; the functions are pure except `initialize`, which writes.

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "tessaril/consensus/error.hpp"
#include "tessaril/consensus/validator.hpp"
#include "tessaril/result.hpp"
#include "tessaril/storage/blockstore.hpp"
#include "tessaril/storage/state.hpp"
#include "tessaril/types/block.hpp"
#include "tessaril/types/staking.hpp"
#include "tessaril/types/value.hpp"

namespace tessaril_consensus::genesis {

using tessaril::Uint256;
using tessaril_types::AccountAddress;
using tessaril_types::ByteString;
using tessaril_types::Bytes32;
using tessaril_types::StakingParams;
using tessaril_types::block::Block;

inline constexpr std::string_view GENESIS_CONFIG_EXPECTED = "struct GenesisConfig";
inline constexpr std::string_view GENESIS_ACCOUNT_STATE_EXPECTED = "struct GenesisAccountState";
inline constexpr std::string_view BFT_GENESIS_EXPECTED = "struct BftGenesis";
inline constexpr std::string_view BFT_GENESIS_VALIDATOR_EXPECTED = "struct BftGenesisValidator";
inline constexpr std::string_view VALIDATOR_EXPECTED = "struct Validator";
inline constexpr std::string_view FIELD_IDENTIFIER_EXPECTED = "field identifier";
inline constexpr std::string_view NO_ACCOUNT_VARIANT = "data did not match any variant of untagged enum GenesisAccount";

/// Snapshot cap when the genesis has no `bft` section.
inline constexpr std::uint64_t DEFAULT_MAX_VALIDATORS = 20;
/// Gas limit and base fee of the genesis header.
inline constexpr std::uint64_t GENESIS_GAS_LIMIT = 30'000'000;
inline constexpr unsigned __int128 GENESIS_BASE_FEE = 1'000'000'000;

struct GenesisAccountState {
    Uint256 balance;                      ///< required
    std::uint64_t nonce = 0;
    ByteString code;
    std::map<Uint256, Uint256> storage;  ///< slot to value, ascending slot order
    friend bool operator==(const GenesisAccountState&, const GenesisAccountState&) = default;
};

/// One `alloc` entry: a bare balance, or a full account state.
struct GenesisAccount {
    std::variant<Uint256, GenesisAccountState> value;  ///< Balance, then State, tried in that order
    friend bool operator==(const GenesisAccount&, const GenesisAccount&) = default;
};

struct BftGenesisValidator {
    Bytes32 pubkey;  ///< Ed25519 consensus key
    std::uint64_t power = 0;
    AccountAddress staker;
    friend bool operator==(const BftGenesisValidator&, const BftGenesisValidator&) = default;
};

struct BftGenesis {
    std::uint64_t activation_height = 0;
    std::vector<BftGenesisValidator> validators;
    StakingParams staking;  ///< each member defaults by itself
    friend bool operator==(const BftGenesis&, const BftGenesis&) = default;
};

struct GenesisConfig {
    std::uint64_t chain_id = 0;  ///< required
    std::uint64_t timestamp = 0;  ///< required; also the emission start when `emission_start` is absent
    std::map<AccountAddress, GenesisAccount> alloc;
    std::vector<validator::Validator> validators;  ///< used only when `stakes` is empty
    tessaril_types::staking::StakesMap stakes;
    ByteString extra_data;  ///< copied into the genesis header unchecked
    std::optional<BftGenesis> bft;
    std::optional<std::uint64_t> emission_start;

    /// Reads a whole genesis text (see the file comment).
    [[nodiscard]] static tessaril_types::json::Result<GenesisConfig> from_json(std::string_view text);

    /// Writes the genesis accounts, code, storage and stake records through
    /// `state` and returns the genesis block (roots over what `state` now sees).
    [[nodiscard]] tessaril::Result<Block, ConsensusError> build_genesis_block(
        const tessaril_storage::state::StateDb& state) const;

    /// Initializes an empty database: the genesis state and stakes, the
    /// validator snapshots of heights 1 and 2, the genesis block, canonical
    /// entry 0, "genesis_hash", "chain_id" and the head. `GenesisExists` when
    /// "genesis_hash" is already stored (nothing written).
    ///
    /// With direct handles everything is staged and committed as one atomic
    /// batch, so a crash leaves the database either untouched or complete: a
    /// partial write would otherwise carry "genesis_hash" without a head and
    /// never be initialized again. With staged handles the writes join their
    /// stage and the caller commits.
    [[nodiscard]] tessaril::Result<Block, ConsensusError> initialize(
        const tessaril_storage::state::StateDb& state, const tessaril_storage::blockstore::BlockStore& blocks) const;

    /// The snapshot cap: `max_validators` of the `bft` staking values, else 20.
    [[nodiscard]] std::uint64_t max_validators() const noexcept {
        return bft ? bft->staking.max_validators : DEFAULT_MAX_VALIDATORS;
    }

    friend bool operator==(const GenesisConfig&, const GenesisConfig&) = default;
};

/// Stores "chain_id" (8 bytes big-endian) in the `meta` family through
/// `blocks`: the genesis hash does not cover the chain id, so the stored id
/// is what a start compares a changed genesis file's id with.
[[nodiscard]] tessaril::Result<void, tessaril_storage::db::StorageError> put_chain_id(
    const tessaril_storage::blockstore::BlockStore& blocks, std::uint64_t chain_id);

[[nodiscard]] tessaril_types::json::Status read_value(tessaril_types::json::Reader& r, GenesisAccountState& out);
[[nodiscard]] tessaril_types::json::Status read_value(tessaril_types::json::Reader& r, GenesisAccount& out);
[[nodiscard]] tessaril_types::json::Status read_value(tessaril_types::json::Reader& r, BftGenesisValidator& out);
[[nodiscard]] tessaril_types::json::Status read_value(tessaril_types::json::Reader& r, BftGenesis& out);
[[nodiscard]] tessaril_types::json::Status read_value(tessaril_types::json::Reader& r, GenesisConfig& out);

}  // namespace tessaril_consensus::genesis

namespace tessaril_consensus::validator {
/// A `validators` entry: {"address": …, "stake": …}, both required.
[[nodiscard]] tessaril_types::json::Status read_value(tessaril_types::json::Reader& r, Validator& out);
}  // namespace tessaril_consensus::validator
