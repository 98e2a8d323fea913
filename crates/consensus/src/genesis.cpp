/*
 * Reads a genesis configuration from JSON and turns it into block zero. The read_value overloads
 * describe records as field tables for json::read_record, with hand-written readers for maps and
 * for an account given in either of two shapes. build_genesis_block writes accounts and stakes
 * into the state, then computes the roots and fills in the header from them. initialize calls it
 * after checking that no genesis exists, adds validator snapshots, the block and its metadata, and
 * commits if it opened the stage itself.
 */
#include "tessaril/consensus/genesis.hpp"

#include <array>
#include <string>

#include "tessaril/consensus/header.hpp"
#include "tessaril/consensus/stake.hpp"
#include "tessaril/json/writer.hpp"
#include "tessaril/keccak.hpp"

namespace tessaril_consensus::validator {

tessaril_types::json::Status read_value(tessaril_types::json::Reader& r, Validator& out) {
    namespace json = tessaril::json;
    static constexpr std::array<json::Field<Validator>, 2> FIELDS = {
        json::field<&Validator::address>("address"),
        json::field<&Validator::stake>("stake"),
    };
    return json::read_record(r, genesis::VALIDATOR_EXPECTED, FIELDS, out);
}

}  // namespace tessaril_consensus::validator

namespace tessaril_consensus::genesis {

namespace json = tessaril::json;
using tessaril_storage::blockstore::BlockStore;
using tessaril_storage::db::Database;
using tessaril_storage::db::StorageError;
using tessaril_storage::state::StateDb;

namespace {

// Only the message text is carried over, so callers see a consensus error of kind Storage and not
// the storage error itself.
ConsensusError storage_error(const StorageError& e) { return ConsensusError::storage(e.message()); }

// Map keys are JSON strings holding a value of K: read them with K's own
// reader (so the texts are the usual ones), reported where the key ended.
template <class K>
json::Status read_key_as(json::Reader& r, K& out) {
    auto key = r.read_key();
    if (!key) return std::move(key).error();
    std::string quoted;
    // The key arrives decoded, so it is turned back into JSON string text that K's ordinary reader
    // can parse.
    json::append_escaped(quoted, *key);
    json::Reader key_reader(quoted);
    if (auto s = read_value(key_reader, out); !s) {
        json::Error e = std::move(s).error();
        // The position refers to the temporary key text and not to the document, so it is cleared
        // before read_map passes the error to r.place.
        e.line = 0;
        e.column = 0;
        return e;
    }
    return {};
}

// An object whose entries overwrite earlier ones with the same key.
template <class K, class V>
json::Status read_map(json::Reader& r, std::map<K, V>& out) {
    // Entries left from an earlier use of `out` must not mix with the ones read here.
    out.clear();
    if (auto s = r.begin_object(); !s) return s;
    json::Status inner;
    // Failures leave the loop with break instead of return, so that end_object below still runs
    // for an object that was begun.
    for (;;) {
        auto more = r.has_next_key();
        if (!more) {
            inner = std::move(more).error();
            break;
        }
        if (!*more) break;
        K key{};
        if (inner = read_key_as(r, key); !inner) break;
        if (inner = r.read_colon(); !inner) break;
        V value{};
        if (inner = read_value(r, value); !inner) break;
        // Duplicates are judged on the parsed key, not on its spelling, and the last one wins:
        // values 1 and then 2 under equal keys leave 2.
        out.insert_or_assign(key, std::move(value));
    }
    // An error from inside the object takes precedence over the result of end_object, because it
    // came first and says what went wrong.
    json::Status end = r.end_object();
    if (!inner) return r.place(std::move(inner).error());
    return end;
}

json::Status read_storage(json::Reader& r, std::map<Uint256, Uint256>& out) { return read_map(r, out); }
json::Status read_alloc(json::Reader& r, std::map<AccountAddress, GenesisAccount>& out) { return read_map(r, out); }

}  // namespace

// Only the balance is not marked Defaulted. Storage goes through a lambda so that read_map handles
// its typed keys and duplicates.
json::Status read_value(json::Reader& r, GenesisAccountState& out) {
    static constexpr std::array<json::Field<GenesisAccountState>, 4> FIELDS = {
        json::field<&GenesisAccountState::balance>("balance"),
        json::field<&GenesisAccountState::nonce>("nonce", json::Presence::Defaulted),
        json::field<&GenesisAccountState::code>("code", json::Presence::Defaulted),
        json::Field<GenesisAccountState>{
            "storage", [](json::Reader& rr, GenesisAccountState& o) { return read_storage(rr, o.storage); },
            json::Presence::Defaulted},
    };
    return json::read_record(r, GENESIS_ACCOUNT_STATE_EXPECTED, FIELDS, out);
}

json::Status read_value(json::Reader& r, GenesisAccount& out) {
    // Untagged: the value is taken whole, then tried as a bare balance and as
    // an account state; a value that fits neither names neither attempt.
    if (r.peek_byte() == -1) return r.error_at_peek(json::messages::EOF_VALUE);
    const std::size_t start = r.offset();
    if (auto s = r.skip_value(); !s) return s;
    // This slice of the input ends where the skipped value ended, so both attempts below parse the
    // same text while `r` already stands past it.
    const std::string_view text = r.input().substr(start, r.offset() - start);
    // The bare balance is tried first, and the account state is parsed only when that fails. The
    // errors of both attempts are dropped.
    if (auto balance = tessaril_types::from_json<Uint256>(text)) {
        out.value = *balance;
        return {};
    }
    if (auto state = tessaril_types::from_json<GenesisAccountState>(text)) {
        out.value = std::move(*state);
        return {};
    }
    return r.error_here(NO_ACCOUNT_VARIANT);
}

json::Status read_value(json::Reader& r, BftGenesisValidator& out) {
    static constexpr std::array<json::Field<BftGenesisValidator>, 3> FIELDS = {
        json::field<&BftGenesisValidator::pubkey>("pubkey"),
        json::field<&BftGenesisValidator::power>("power"),
        json::field<&BftGenesisValidator::staker>("staker"),
    };
    return json::read_record(r, BFT_GENESIS_VALIDATOR_EXPECTED, FIELDS, out);
}

json::Status read_value(json::Reader& r, BftGenesis& out) {
    static constexpr std::array<json::Field<BftGenesis>, 3> FIELDS = {
        json::field<&BftGenesis::activation_height>("activation_height", json::Presence::Defaulted),
        json::field<&BftGenesis::validators>("validators", json::Presence::Defaulted),
        json::field<&BftGenesis::staking>("staking", json::Presence::Defaulted),
    };
    return json::read_record(r, BFT_GENESIS_EXPECTED, FIELDS, out);
}

// The chain id and timestamp are the two fields not marked Defaulted; `alloc` needs its own reader
// because its keys are typed addresses.
json::Status read_value(json::Reader& r, GenesisConfig& out) {
    static constexpr std::array<json::Field<GenesisConfig>, 8> FIELDS = {
        json::field<&GenesisConfig::chain_id>("chain_id"),
        json::field<&GenesisConfig::timestamp>("timestamp"),
        json::Field<GenesisConfig>{"alloc", [](json::Reader& rr, GenesisConfig& o) { return read_alloc(rr, o.alloc); },
                                   json::Presence::Defaulted},
        json::field<&GenesisConfig::validators>("validators", json::Presence::Defaulted),
        json::field<&GenesisConfig::stakes>("stakes", json::Presence::Defaulted),
        json::field<&GenesisConfig::extra_data>("extra_data", json::Presence::Defaulted),
        json::field<&GenesisConfig::bft>("bft", json::Presence::Defaulted),
        json::field<&GenesisConfig::emission_start>("emission_start", json::Presence::Defaulted),
    };
    return json::read_record(r, GENESIS_CONFIG_EXPECTED, FIELDS, out);
}

json::Result<GenesisConfig> GenesisConfig::from_json(std::string_view text) {
    return tessaril_types::from_json<GenesisConfig>(text);
}

// Writes straight into the given state and returns at the first storage error without undoing
// earlier writes. Calling it on a staged handle, as initialize does, keeps a failed build from
// being committed.
tessaril::Result<Block, ConsensusError> GenesisConfig::build_genesis_block(const StateDb& state) const {
    for (const auto& [address, entry] : alloc) {
        tessaril_types::Account account = tessaril_types::Account::empty();
        // A bare balance sets nothing else, so the nonce and code hash stay as Account::empty()
        // gives them.
        if (const Uint256* balance = std::get_if<Uint256>(&entry.value)) {
            account.balance = *balance;
        } else {
            const auto& s = std::get<GenesisAccountState>(entry.value);
            account.balance = s.balance;
            account.nonce = s.nonce;
            for (const auto& [slot, word] : s.storage) {
                if (auto w = state.set_storage(address, slot, word); !w) return storage_error(w.error());
            }
            // The code bytes are stored under their Keccak-256 hash and the account keeps only
            // that hash. Without code, the hash from Account::empty() remains.
            if (!s.code.empty()) {
                const Bytes32 code_hash{tessaril::keccak::keccak256(s.code.view())};
                if (auto w = state.database().put("code", code_hash.bytes, s.code.view()); !w) {
                    return storage_error(w.error());
                }
                account.code_hash = code_hash;
            }
        }
        // The storage root stays the empty root: it is not derived from the
        // genesis storage (the state root computes storage roots itself).
        if (auto w = state.set_account(address, account); !w) return storage_error(w.error());
    }
    // Explicit stakes replace the validator list entirely here. With one entry in `stakes` and
    // three in `validators`, just one stake record is written; the list counts only when `stakes`
    // is empty.
    if (!stakes.empty()) {
        for (const auto& [address, info] : stakes) {
            if (auto w = state.set_stake(address, info); !w) return storage_error(w.error());
        }
    } else {
        for (const validator::Validator& v : validators) {
            // Only the staked amount comes from the configuration; the other fields keep their
            // StakeInfo defaults.
            tessaril_types::StakeInfo info;
            info.staked = v.stake;
            if (auto w = state.set_stake(v.address, info); !w) return storage_error(w.error());
        }
    }
    // Both roots must be computed after the writes above, or the header would commit to a state
    // lacking some accounts or stakes.
    auto state_root = state.compute_state_root();
    if (!state_root) return storage_error(state_root.error());
    auto staking_root = state.compute_staking_root();
    if (!staking_root) return storage_error(staking_root.error());

    Block block;
    tessaril_types::block::Header& h = block.header;
    h.beneficiary = AccountAddress{};
    h.state_root = *state_root;
    // No transactions are added to this block, so the transaction and receipt roots are both the
    // empty root.
    h.transactions_root = chain::EMPTY_ROOT;
    h.receipts_root = chain::EMPTY_ROOT;
    h.number = 0;
    h.gas_limit = GENESIS_GAS_LIMIT;
    h.gas_used = 0;
    h.timestamp = timestamp;
    h.extra_data = extra_data;
    // The header's mix_hash field carries the staking root, so the block hash also depends on the
    // genesis stakes.
    h.mix_hash = *staking_root;
    h.nonce = 0;
    h.base_fee_per_gas = GENESIS_BASE_FEE;
    return block;
}

// The chain id is stored as a value in the encoding that number_key also gives to block number
// keys. The write goes through the handle inside `blocks`, so it joins a stage only if that handle
// is staged.
tessaril::Result<void, tessaril_storage::db::StorageError> put_chain_id(const BlockStore& blocks,
                                                                        std::uint64_t chain_id) {
    const std::string_view key = tessaril_storage::blockstore::CHAIN_ID_KEY;
    return blocks.database().put(tessaril_storage::blockstore::META_CF,
                                 tessaril::ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                                 tessaril_storage::blockstore::number_key(chain_id));
}

tessaril::Result<Block, ConsensusError> GenesisConfig::initialize(const StateDb& state,
                                                                  const BlockStore& blocks) const {
    // This check precedes every write, so a repeated call returns an error and leaves the stored
    // chain as it was.
    auto existing = blocks.genesis_hash();
    if (!existing) return storage_error(existing.error());
    if (*existing) return ConsensusError::genesis_exists();

    // Direct handles: stage everything here and commit once. Staged handles:
    // join the caller's stage, which the caller commits.
    const bool own_stage = !state.database().is_staged();
    const Database staged_db = own_stage ? state.database().staged_handle() : state.database();
    const StateDb staged_state = own_stage ? StateDb(staged_db) : state;
    // With its own stage, the block store is rebuilt on the same staged database as the state, so
    // one commit covers both. Otherwise `blocks` is used as passed, and it should share the stage
    // of `state`.
    const BlockStore staged_blocks = own_stage ? BlockStore(staged_db) : blocks;

    // On failure the macro returns the error from here, before the commit at the end is reached.
    Block block = TESSARIL_TRY(build_genesis_block(staged_state));
    const Bytes32 hash = block.header.hash();
    // The snapshot is taken from the staged state, so it has to follow the build, which writes the
    // stakes it reads.
    const auto snapshot = TESSARIL_TRY(chain::staking_snapshot(staged_state, max_validators()));
    // Entries 1 and 2 get the same snapshot. Both are written after the state root was computed
    // for the header.
    if (auto w = staged_state.set_validator_snapshot(1, snapshot); !w) return storage_error(w.error());
    if (auto w = staged_state.set_validator_snapshot(2, snapshot); !w) return storage_error(w.error());
    if (auto w = staged_blocks.put_block(block); !w) return storage_error(w.error());
    // Block number 0, matching the header's number, is mapped to the genesis hash in the canonical
    // table.
    const auto zero = tessaril_storage::blockstore::number_key(0);
    if (auto w = staged_blocks.database().put(tessaril_storage::blockstore::CANONICAL_CF, zero, hash.bytes); !w) {
        return storage_error(w.error());
    }
    const std::string_view key = tessaril_storage::blockstore::GENESIS_HASH_KEY;
    if (auto w = staged_blocks.database().put(
            tessaril_storage::blockstore::META_CF,
            tessaril::ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()), hash.bytes);
        !w) {
        return storage_error(w.error());
    }
    if (auto w = put_chain_id(staged_blocks, chain_id); !w) return storage_error(w.error());
    if (auto w = staged_blocks.set_head(0, hash); !w) return storage_error(w.error());
    // Committing last makes the writes take effect together. When the caller owns the stage, the
    // returned block is still only staged until the caller commits.
    if (own_stage) {
        if (auto w = staged_db.commit_staged(); !w) return storage_error(w.error());
    }
    return block;
}

}  // namespace tessaril_consensus::genesis
