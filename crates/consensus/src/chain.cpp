/*
 * Extends the chain by one block at a time: it builds a block from pooled transactions or
 * re-executes a received one, then commits it with its side records as one batch. Both paths open
 * a stage over the database, execute into an overlay, persist that into the stage, apply staking
 * events and then consensus effects, and take the roots last; the order must stay identical in
 * both, or nodes would compute different roots for the same block. commit_block adds block,
 * receipts, head and next validators to the same stage, and finalize writes it before touching the
 * in-memory validator set and the pool. A stage dropped before finalize leaves the database
 * unchanged. Producing, checking and committing hold production_lock from reading the head to the
 * end, so the parent cannot change underneath them.
 */
#include "tessaril/consensus/chain.hpp"

#include <mutex>
#include <set>
#include <shared_mutex>

#include "tessaril/evm/statedb_store.hpp"
#include "tessaril/json/writer.hpp"
#include "tessaril/log.hpp"

namespace tessaril_consensus::chain {

namespace {

ConsensusError storage_error(const StorageError& e) { return ConsensusError::storage(e.message()); }

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Answers the pool's nonce and balance lookups from its own copy of the state handle, so it does
// not depend on a Chain being alive.
class StateAccounts final : public tessaril_mempool::AccountSource {
public:
    explicit StateAccounts(StateDb state) : m_state(std::move(state)) {}
    tessaril::Result<tessaril_mempool::AccountView, std::string> account(const AccountAddress& address) const override {
        auto r = m_state.get_account(address);
        if (!r) return tessaril::Err{r.error().message()};
        // An account that does not exist yields a default view; only a storage failure is reported
        // as an error.
        if (!*r) return tessaril_mempool::AccountView{};
        return tessaril_mempool::AccountView{(*r)->nonce, (*r)->balance};
    }

private:
    StateDb m_state;
};

/// Counts the bytes a JSON writer emits without keeping them.
std::size_t json_size(const auto& value) {
    std::string text;
    tessaril::json::Writer w(text);
    write_value(w, value);
    return text.size();
}

/// How many of `candidates`, from the front, fit a block whose JSON may take
/// `max_bytes`. The header is measured with the widest gas figure it can
/// carry, so the estimate never falls short of the built block. A prefix,
/// not a selection: a sender's later nonce without its earlier one would be
/// refused and dropped from the pool.
std::size_t fitting_prefix(const Block& shell, const std::vector<Transaction>& candidates, std::size_t max_bytes) {
    // The probe carries everything except the transactions, so their sizes can be added one at a
    // time below.
    Block probe;
    probe.header = shell.header;
    probe.header.gas_used = U64_MAX;
    probe.seal = shell.seal;
    probe.bft = shell.bft;
    std::size_t total = json_size(probe);  // with an empty list "[]"
    // When even the empty block is too large the answer is 0, and the caller goes on with an empty
    // block instead of failing.
    if (total > max_bytes) return 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        // Every transaction after the first costs one more byte for the comma. With max_bytes
        // 1000, an empty block of 700 bytes and transactions of 150, 149 and 10 bytes, the total
        // goes to 850, then to exactly 1000, and the third does not fit, so the result is 2.
        const std::size_t add = json_size(candidates[i]) + (i == 0 ? 0 : 1);
        // The comparison subtracts because total never exceeds max_bytes at this point; adding
        // first could overflow.
        if (add > max_bytes - total) return i;
        total += add;
    }
    return candidates.size();
}

}  // namespace

// One prefix byte, then the eight bytes of the block number key. Writing in bft_commit_block and
// reading in commit_certificate both go through here, so changing the layout would make
// certificates already stored impossible to find.
std::array<std::uint8_t, 9> certificate_key(std::uint64_t height) noexcept {
    std::array<std::uint8_t, 9> key{};
    key[0] = 'c';
    const auto be = tessaril_storage::blockstore::number_key(height);
    std::copy(be.begin(), be.end(), key.begin() + 1);
    return key;
}

std::shared_ptr<const tessaril_mempool::AccountSource> account_source(const StateDb& state) {
    return std::make_shared<StateAccounts>(state);
}

// Where locks nest, production_lock is taken before validators_lock. finalize takes
// validators_lock exclusively, so no path may still hold it, even shared, when it gets there.
struct Chain::Inner {
    Inner(StateDb state_, BlockStore blocks_, StakingParams params_)
        : state(std::move(state_)), blocks(std::move(blocks_)), params(params_) {}

    tessaril_evm::Executor executor;
    StateDb state;
    BlockStore blocks;
    std::shared_ptr<Mempool> mempool;
    mutable std::shared_mutex validators_lock;
    validator::ValidatorSet validators;
    // Signalled by submit_transaction and awaited through wait_for_work.
    mutable tessaril::runtime::Notifier work;
    mutable std::mutex tx_out_lock;
    std::optional<tessaril::runtime::mpsc::UnboundedSender<Transaction>> tx_out;
    const StakingParams params;  // set once here: no setter, so no lock
    // Serializes everything that reads the head in order to build, check or commit its child, and
    // checkpoints as well.
    mutable std::mutex production_lock;
    // When set, finalize calls this with the staged database handle in place of commit_staged.
    std::function<tessaril::Result<void, StorageError>(const Database&)> write_batch;
};

Chain::Chain(StateDb state, BlockStore blocks, std::shared_ptr<Mempool> mempool, validator::ValidatorSet validators,
             StakingParams params, Options options)
    : m_inner(std::make_shared<Inner>(std::move(state), std::move(blocks), params)) {
    m_inner->executor = options.executor;
    m_inner->mempool = std::move(mempool);
    m_inner->validators = std::move(validators);
    m_inner->write_batch = std::move(options.write_batch);
}

// --- queries -----------------------------------------------------------------

tessaril::Result<Block, ConsensusError> Chain::head_block() const {
    auto hash = m_inner->blocks.head_hash();
    if (!hash) return storage_error(hash.error());
    if (!*hash) return ConsensusError::not_initialized();
    auto block = m_inner->blocks.get_block_by_hash(**hash);
    if (!block) return storage_error(block.error());
    // A head hash whose block cannot be found gives the same error as a database without a head.
    if (!*block) return ConsensusError::not_initialized();
    return std::move(**block);
}

tessaril::Result<std::uint64_t, ConsensusError> Chain::head_number() const {
    auto n = m_inner->blocks.head_number();
    if (!n) return storage_error(n.error());
    return *n;
}

tessaril::Result<std::uint64_t, ConsensusError> Chain::head_timestamp() const {
    const Block head = TESSARIL_TRY(head_block());
    return head.header.timestamp;
}

// Returns a copy, so callers such as commit_block can run many draws without holding the lock.
validator::ValidatorSet Chain::validators() const {
    std::shared_lock lock(m_inner->validators_lock);
    return m_inner->validators;
}

tessaril::Result<std::optional<std::vector<ValidatorSnapshotEntry>>, ConsensusError> Chain::validator_snapshot(
    std::uint64_t height) const {
    auto r = m_inner->state.get_validator_snapshot(height);
    if (!r) return storage_error(r.error());
    return std::move(*r);
}

// Stops at the first number without a block, so asking for 5 to 9 with a head at 7 gives blocks 5,
// 6 and 7. A storage error ends the range in the same way, and from greater than to gives an empty
// list.
std::vector<Block> Chain::blocks_in_range(std::uint64_t from, std::uint64_t to) const {
    std::vector<Block> out;
    for (std::uint64_t n = from; n <= to; ++n) {
        auto block = m_inner->blocks.get_block_by_number(n);
        if (!block || !*block) break;
        out.push_back(std::move(**block));
        // With to at 2^64 - 1 the condition n <= to always holds, and the increment would wrap to
        // 0 and start over.
        if (n == U64_MAX) break;
    }
    return out;
}

tessaril::Result<std::optional<tessaril::Bytes>, ConsensusError> Chain::commit_certificate(std::uint64_t height) const {
    auto r = m_inner->blocks.database().get("bft", certificate_key(height));
    if (!r) return storage_error(r.error());
    return std::move(*r);
}

// Draws for the child of the current head, so the answer holds only while that head stands. An
// empty validator set gives no proposer.
tessaril::Result<std::optional<AccountAddress>, ConsensusError> Chain::proposer_at_round(std::uint64_t round) const {
    const Block head = TESSARIL_TRY(head_block());
    const Bytes32 hash = head.header.hash();
    std::shared_lock lock(m_inner->validators_lock);
    if (m_inner->validators.empty()) return std::optional<AccountAddress>{};
    return m_inner->validators.proposer_for(head.header.number + 1, hash, round);
}

// --- handle operations ----------------------------------------------------------

Stage Chain::stage() const {
    // State and block store are built on the same staged handle, so account changes and block
    // records end up in one batch and are committed or dropped together.
    Database staged = m_inner->state.database().staged_handle();
    return Stage{staged, StateDb(staged), BlockStore(staged)};
}

tessaril::Result<Bytes32, PoolError> Chain::submit_transaction(Transaction tx) const {
    // The pool takes ownership of tx, so the copy to forward has to be made beforehand.
    Transaction copy = tx;
    auto hash = m_inner->mempool->add_transaction(std::move(tx));
    if (!hash) return hash.error();
    // Waiters are woken only if the pool has something ready, since accepting a transaction does
    // not by itself mean that it can be executed now.
    if (m_inner->mempool->has_ready()) m_inner->work.notify_one();
    // Only accepted transactions get this far; a refused one has already returned with the pool's
    // error and is not forwarded.
    std::lock_guard lock(m_inner->tx_out_lock);
    if (m_inner->tx_out) (void)m_inner->tx_out->send(std::move(copy));  // a closed forwarder is not our failure
    return *hash;
}

void Chain::set_tx_sender(tessaril::runtime::mpsc::UnboundedSender<Transaction> sender) const {
    std::lock_guard lock(m_inner->tx_out_lock);
    // The first sender stays for good; a later call has no effect.
    if (!m_inner->tx_out) m_inner->tx_out.emplace(std::move(sender));
}

tessaril::runtime::Task<void> Chain::wait_for_work() const {
    const std::shared_ptr<Inner> inner = m_inner;  // kept alive across the suspension
    co_await inner->work.notified();
}

tessaril::runtime::Notifier& Chain::work() const noexcept { return m_inner->work; }

tessaril::Result<std::uint64_t, ConsensusError> Chain::checkpoint(const std::filesystem::path& dir) const {
    // No block can be committed between reading the number and making the checkpoint, so the
    // returned number matches the copied data.
    std::lock_guard lock(m_inner->production_lock);
    const std::uint64_t number = TESSARIL_TRY(head_number());
    if (auto r = m_inner->state.database().create_checkpoint(dir); !r) return storage_error(r.error());
    return number;
}

void Chain::set_validators(validator::ValidatorSet set) const {
    std::unique_lock lock(m_inner->validators_lock);
    m_inner->validators = std::move(set);
}

const StateDb& Chain::state() const noexcept { return m_inner->state; }
const BlockStore& Chain::blocks() const noexcept { return m_inner->blocks; }
const std::shared_ptr<Mempool>& Chain::mempool() const noexcept { return m_inner->mempool; }

StakingParams Chain::params() const { return m_inner->params; }

// --- building ---------------------------------------------------------------------

tessaril::Result<Built, ConsensusError> Chain::build_stage(const Block& parent, const AccountAddress& beneficiary,
                                                           std::uint64_t timestamp, std::uint64_t round,
                                                           std::optional<BftData> bft,
                                                           std::optional<std::size_t> max_bytes) const {
    // Callers hold production_lock and pass the current head as parent. The result is an unsigned
    // block with its stage still uncommitted.
    const Bytes32 parent_hash = parent.header.hash();
    // The fee comes first because the pool selects its ready transactions by it. For example, a
    // parent fee of 1,000,000,000 with 30M gas used is 15M over target and rises by 1,000,000,000
    // × 15M / 120M = 125,000,000, to 1,125,000,000.
    const u128 base_fee = next_base_fee(parent.header.base_fee_per_gas, parent.header.gas_used);
    std::vector<Transaction> candidates = m_inner->mempool->ready_transactions(base_fee);

    Stage stage = this->stage();
    tessaril_evm::StateOverlay overlay(tessaril_evm::make_state_store(stage.state));

    Block block;
    Header& h = block.header;
    h.parent_hash = parent_hash;
    // Header field that carries the commitment to the BFT data, zero for legacy blocks. It must be
    // taken before bft is moved into the block below.
    h.ommers_hash = bft ? bft->commitment() : Bytes32{};
    h.beneficiary = beneficiary;
    // Both roots are provisional; the real ones replace them after execution, when the final
    // transaction list and the receipts are known.
    h.transactions_root = EMPTY_ROOT;
    h.receipts_root = EMPTY_ROOT;
    h.number = parent.header.number + 1;
    h.gas_limit = GAS_LIMIT;
    h.timestamp = timestamp;
    // The nonce field holds the round. validate_stage compares it with the elapsed slots of a
    // legacy block, and commit_block reads it to find who missed a turn.
    h.nonce = round;
    h.base_fee_per_gas = base_fee;
    block.bft = std::move(bft);
    // Must follow the header and BFT assignments, because fitting_prefix measures them as part of
    // the block.
    if (max_bytes) candidates.resize(fitting_prefix(block, candidates, *max_bytes));
    block.transactions = std::move(candidates);

    // Passes false where validate_stage passes true; here the executor's own transaction list and
    // its rejections are taken over afterwards.
    auto outcome = m_inner->executor.execute_block(overlay, block, false, parent.header.timestamp);
    if (!outcome) return ConsensusError::evm(outcome.error().message());
    // The transactions root, the stored block and the later pool cleanup must all use this list
    // and not the original candidates.
    block.transactions = std::move(outcome->transactions);

    // Rejected transactions leave the pool at once, even if this build fails later or its block is
    // never committed; otherwise the next build would pick them again.
    if (!outcome->rejected.empty()) {
        std::vector<Bytes32> hashes;
        hashes.reserve(outcome->rejected.size());
        for (const auto& rejected : outcome->rejected) {
            TESSARIL_INFO(LOG_TARGET, "dropping invalid tx {}: {}", hex(rejected.tx_hash), rejected.reason);
            hashes.push_back(rejected.tx_hash);
        }
        m_inner->mempool->remove_hashes(hashes);
    }
    if (outcome->gas_used > GAS_LIMIT) return ConsensusError::gas_limit_exceeded(outcome->gas_used, GAS_LIMIT);

    // The staking functions work on stage.state and not on the overlay, so the execution results
    // must be there first. A credit made earlier would start from the balance before execution.
    if (auto r = overlay.persist(); !r) return storage_error(r.error());
    const StakingParams params = this->params();
    TESSARIL_TRY(apply_staking_events(stage.state, outcome->staking_events, timestamp, params));
    TESSARIL_TRY(apply_consensus_effects(stage.state, block, params));

    // Both roots must cover execution, staking events and consensus effects, so no state write may
    // be added between here and the return.
    auto state_root = stage.state.compute_state_root();
    if (!state_root) return storage_error(state_root.error());
    auto staking_root = stage.state.compute_staking_root();
    if (!staking_root) return storage_error(staking_root.error());

    h.gas_used = outcome->gas_used;
    h.state_root = *state_root;
    h.receipts_root = compute_receipts_root(outcome->receipts);
    h.transactions_root = compute_transactions_root(block.transactions);
    h.logs_bloom = compute_bloom(outcome->receipts);
    // mix_hash carries the staking root, and validate_stage checks it as such.
    h.mix_hash = *staking_root;
    return Built{std::move(block), std::move(stage), std::move(outcome->receipts)};
}

tessaril::Result<Block, ConsensusError> Chain::produce_block(const SigningKey& key, std::uint64_t timestamp,
                                                             std::uint64_t round) const {
    const AccountAddress self = tessaril_types::block::address_of(key);
    std::lock_guard lock(m_inner->production_lock);
    const Block parent = TESSARIL_TRY(head_block());
    const std::uint64_t parent_ts = parent.header.timestamp;
    // Besides refusing blocks older than their parent, this keeps the unsigned subtraction below
    // from wrapping. Equal timestamps are allowed.
    if (timestamp < parent_ts) {
        return ConsensusError::invalid_proposer(fmt::format("timestamp {} before parent {}", timestamp, parent_ts));
    }
    {
        // The block scope releases this lock before finalize, which needs it exclusively; holding
        // it any longer would make the thread wait for itself.
        std::shared_lock vlock(m_inner->validators_lock);
        // With an empty validator set there is no turn to keep, so both the round and the proposer
        // checks are skipped.
        if (!m_inner->validators.empty()) {
            // The round is the number of whole 6-second slots since the parent. With a parent at
            // 100, timestamps 106 to 111 belong to round 1, and 113 gives 13 / 6 = 2.
            if ((timestamp - parent_ts) / SLOT_SECS != round) {
                return ConsensusError::invalid_proposer(
                    fmt::format("round {} does not match timestamp {} (parent ts {})", round, timestamp, parent_ts));
            }
            const auto proposer = m_inner->validators.proposer_for(parent.header.number + 1, parent.header.hash(), round);
            if (proposer && *proposer != self) {
                return ConsensusError::invalid_proposer(fmt::format(
                    "expected {}, got {} (round {})", checksum_address(*proposer), checksum_address(self), round));
            }
        }
    }
    Built built = TESSARIL_TRY(build_stage(parent, self, timestamp, round, std::nullopt));
    // Signing waits until build_stage has filled in the last header field, and comes before
    // commit_block so that the stored block includes its seal.
    if (auto r = built.block.sign(key); !r) return ConsensusError::invalid_seal(r.error().message());
    validator::ValidatorSet next = TESSARIL_TRY(commit_block(built.stage, built.block, built.receipts, true));
    TESSARIL_TRY(finalize(std::move(built.stage), built.block, std::move(next)));
    return std::move(built.block);
}

tessaril::Result<Block, ConsensusError> Chain::bft_build_block(const AccountAddress& beneficiary,
                                                               std::uint64_t timestamp, std::uint64_t round,
                                                               BftData bft, std::optional<std::size_t> max_bytes) const {
    std::lock_guard lock(m_inner->production_lock);
    const Block parent = TESSARIL_TRY(head_block());
    // A clock behind the parent is raised to the parent's time, since validate_stage refuses
    // anything earlier. With a parent at 200, a request for 195 becomes 200.
    const std::uint64_t ts = std::max(parent.header.timestamp, timestamp);
    Built built = TESSARIL_TRY(build_stage(parent, beneficiary, ts, round, std::move(bft), max_bytes));
    // The stage is dropped here and only the proposal is returned; bft_commit_block executes the
    // block again when it is to be stored.
    return std::move(built.block);
}

// --- validation ---------------------------------------------------------------------

tessaril::Result<Validated, ConsensusError> Chain::validate_stage(const Block& parent, const Block& block,
                                                                  bool check_future, std::uint64_t now,
                                                                  const std::optional<AccountAddress>& staker) const {
    // Cheap checks come first and execution last, so a malformed block costs little. Callers hold
    // production_lock and pass the head as parent.
    const Header& h = block.header;
    const std::uint64_t parent_ts = parent.header.timestamp;
    if (h.number != parent.header.number + 1) return ConsensusError::bad_number(parent.header.number + 1, h.number);
    const Bytes32 parent_hash = parent.header.hash();
    if (h.parent_hash != parent_hash) return ConsensusError::parent_mismatch(hex(h.parent_hash), hex(parent_hash));
    if (h.timestamp < parent_ts) {
        return ConsensusError::invalid_proposer(fmt::format("timestamp {} before parent {}", h.timestamp, parent_ts));
    }
    // bft_commit_block passes false and a now of 0, so committing does not depend on the local
    // clock.
    if (check_future) {
        // With now at 1000, timestamps up to 1015 pass and 1016 is refused. The bound saturates
        // near 2^64 - 1, where the sum would wrap to a small number and refuse valid blocks.
        const std::uint64_t bound = now > U64_MAX - MAX_FUTURE_DRIFT_SECS ? U64_MAX : now + MAX_FUTURE_DRIFT_SECS;
        if (h.timestamp > bound) {
            return ConsensusError::invalid_proposer(
                fmt::format("timestamp {} too far in the future (now {})", h.timestamp, now));
        }
    }
    // A given staker marks the BFT path, where the beneficiary must be exactly that address.
    // Without one, the legacy lottery decides and BFT data is refused.
    if (staker) {
        if (h.beneficiary != *staker) {
            return ConsensusError::invalid_proposer(fmt::format("beneficiary {} is not the proposer's staker {}",
                                                                checksum_address(h.beneficiary),
                                                                checksum_address(*staker)));
        }
    } else {
        if (block.bft) return ConsensusError::invalid_header("bft", "present", "absent on PoS blocks");
        std::shared_lock vlock(m_inner->validators_lock);
        if (!m_inner->validators.empty()) {
            // The same slot arithmetic as in produce_block, with the round read from the header.
            // The subtraction cannot wrap, because timestamps before the parent were refused
            // above.
            if ((h.timestamp - parent_ts) / SLOT_SECS != h.nonce) {
                return ConsensusError::invalid_proposer(fmt::format(
                    "round {} does not match timestamp {} (parent ts {})", h.nonce, h.timestamp, parent_ts));
            }
            const auto proposer = m_inner->validators.proposer_for(h.number, parent_hash, h.nonce);
            if (proposer && *proposer != h.beneficiary) {
                return ConsensusError::invalid_proposer(
                    fmt::format("expected {}, got {}", checksum_address(*proposer), checksum_address(h.beneficiary)));
            }
        }
    }
    TESSARIL_TRY(validate_static_header(parent, block));
    // Recovering the signer waits until the simpler header checks have passed. It applies only on
    // the legacy path, and only with a non-empty validator set.
    if (!staker) {
        std::shared_lock vlock(m_inner->validators_lock);
        if (!m_inner->validators.empty()) {
            auto signer = block.seal_signer();
            if (!signer) return ConsensusError::invalid_seal(signer.error().message());
            if (*signer != h.beneficiary) {
                return ConsensusError::invalid_seal(fmt::format("sealed by {}, beneficiary is {}",
                                                                checksum_address(*signer),
                                                                checksum_address(h.beneficiary)));
            }
        }
    }

    // From here on the steps mirror build_stage on a fresh stage, comparing each result with the
    // header instead of filling it in.
    Stage stage = this->stage();
    tessaril_evm::StateOverlay overlay(tessaril_evm::make_state_store(stage.state));
    auto outcome = m_inner->executor.execute_block(overlay, block, true, parent_ts);
    if (!outcome) return ConsensusError::evm(outcome.error().message());
    if (outcome->gas_used != h.gas_used) return ConsensusError::gas_used_mismatch(h.gas_used, outcome->gas_used);
    // The transactions root needs no check here, as validate_static_header has already compared
    // it.
    TESSARIL_TRY(check_header_field("receipts_root", h.receipts_root, compute_receipts_root(outcome->receipts)));
    TESSARIL_TRY(check_header_field("logs_bloom", h.logs_bloom, compute_bloom(outcome->receipts)));

    if (auto r = overlay.persist(); !r) return storage_error(r.error());
    const StakingParams params = this->params();
    TESSARIL_TRY(apply_staking_events(stage.state, outcome->staking_events, h.timestamp, params));
    TESSARIL_TRY(apply_consensus_effects(stage.state, block, params));

    auto staking_root = stage.state.compute_staking_root();
    if (!staking_root) return storage_error(staking_root.error());
    // A staking mismatch is returned with the same error kind as a state mismatch below; the
    // warning in the log tells which root differed.
    if (*staking_root != h.mix_hash) {
        TESSARIL_WARN(LOG_TARGET, "STAKING root mismatch blk={} header={} computed={}", h.number, hex(h.mix_hash),
                      hex(*staking_root));
        return ConsensusError::state_root_mismatch(hex(h.mix_hash), hex(*staking_root));
    }
    auto state_root = stage.state.compute_state_root();
    if (!state_root) return storage_error(state_root.error());
    if (*state_root != h.state_root) {
        TESSARIL_WARN(LOG_TARGET, "STATE root mismatch blk={} header={} computed={}", h.number, hex(h.state_root),
                      hex(*state_root));
        return ConsensusError::state_root_mismatch(hex(h.state_root), hex(*state_root));
    }
    // The stage now holds the block's effects but no block record; commit_block adds that.
    return Validated{std::move(stage), std::move(outcome->receipts)};
}

tessaril::Result<std::vector<Receipt>, ConsensusError> Chain::import_block_at(Block block, std::uint64_t now) const {
    // The lock covers reading the parent through finalize, so of two competing children the later
    // one is checked against the new head and fails on its number.
    std::lock_guard lock(m_inner->production_lock);
    const Block parent = TESSARIL_TRY(head_block());
    Validated v = TESSARIL_TRY(validate_stage(parent, block, true, now, std::nullopt));
    validator::ValidatorSet next = TESSARIL_TRY(commit_block(v.stage, block, v.receipts, true));
    TESSARIL_TRY(finalize(std::move(v.stage), block, std::move(next)));
    return std::move(v.receipts);
}

tessaril::Result<void, ConsensusError> Chain::bft_verify_block(const Block& block, const AccountAddress& staker,
                                                               bool check_future, std::uint64_t now) const {
    std::lock_guard lock(m_inner->production_lock);
    const Block parent = TESSARIL_TRY(head_block());
    if (!block.bft) return ConsensusError::invalid_header("bft", "absent", "BFT consensus data");
    // The returned stage is discarded at once, so verification writes nothing and can be repeated
    // for the same block.
    TESSARIL_TRY(validate_stage(parent, block, check_future, now, staker));
    return {};
}

tessaril::Result<std::vector<Receipt>, ConsensusError> Chain::bft_commit_block(const Block& block,
                                                                               const AccountAddress& staker,
                                                                               tessaril::ByteView certificate) const {
    std::lock_guard lock(m_inner->production_lock);
    const Block parent = TESSARIL_TRY(head_block());
    // Validates in full even if bft_verify_block accepted the block before, since that stage was
    // dropped and its writes are needed now.
    Validated v = TESSARIL_TRY(validate_stage(parent, block, false, 0, staker));
    // The certificate joins the block's own stage, so it is committed together with the block it
    // belongs to.
    if (auto r = v.stage.blocks.database().put("bft", certificate_key(block.header.number), certificate); !r) {
        return storage_error(r.error());
    }
    validator::ValidatorSet next = TESSARIL_TRY(commit_block(v.stage, block, v.receipts, false));
    TESSARIL_TRY(finalize(std::move(v.stage), block, std::move(next)));
    TESSARIL_INFO(LOG_TARGET, "BFT commit height={} hash={} txs={}", block.header.number, hex(block.header.hash()),
                  block.transactions.size());
    return std::move(v.receipts);
}

// --- commit -------------------------------------------------------------------------

tessaril::Result<validator::ValidatorSet, ConsensusError> Chain::commit_block(const Stage& stage, const Block& block,
                                                                              const std::vector<Receipt>& receipts,
                                                                              bool legacy) const {
    // Writes only into the stage. The next validator set is returned and not installed, because
    // the batch can still fail in finalize.
    const Bytes32 hash = block.header.hash();
    const std::uint64_t number = block.header.number;
    if (auto r = stage.blocks.put_block(block); !r) return storage_error(r.error());
    if (auto r = stage.blocks.put_receipts(hash, receipts); !r) return storage_error(r.error());
    if (auto r = stage.db.put(tessaril_storage::blockstore::CANONICAL_CF,
                              tessaril_storage::blockstore::number_key(number), hash.bytes);
        !r) {
        return storage_error(r.error());
    }
    if (auto r = stage.blocks.set_head(number, hash); !r) return storage_error(r.error());

    // Missed turns are counted here for legacy blocks only; for blocks with BFT data,
    // apply_consensus_effects counts liveness. These writes come after the header's staking root
    // was computed, so this block's header does not cover them.
    if (legacy) {
        const std::uint64_t round = block.header.nonce;
        const AccountAddress& beneficiary = block.header.beneficiary;
        if (round > 0) {
            // Still the set from before this block, since finalize replaces it later. It is the
            // one the proposer was drawn from, so the rounds replay to the same addresses.
            const validator::ValidatorSet set = validators();
            if (!set.empty()) {
                // A set, so an address drawn in several skipped rounds is charged once per block.
                // If round is 3, the draws for rounds 0 to 2 are A, B, A and B built the block,
                // only A's counter rises, by one.
                std::set<AccountAddress> missed;
                for (std::uint64_t r = 0; r < round; ++r) {
                    if (auto p = set.proposer_for(number, block.header.parent_hash, r)) missed.insert(*p);
                }
                missed.erase(beneficiary);
                for (const AccountAddress& address : missed) {
                    auto got = stage.state.get_stake(address);
                    if (!got) return storage_error(got.error());
                    // An address without a record gets a default one, which is then stored with
                    // its missed count.
                    StakeInfo info = got->value_or(StakeInfo{});
                    if (info.missed_blocks != U64_MAX) ++info.missed_blocks;
                    // A count of 199 becomes 200 here and jails the validator, which drops it from
                    // the set and the snapshot derived below.
                    if (info.missed_blocks >= MISSED_BLOCKS_JAIL) info.jailed = true;
                    if (auto w = stage.state.set_stake(address, info); !w) return storage_error(w.error());
                }
            }
        }
        if (beneficiary != AccountAddress{}) {
            auto got = stage.state.get_stake(beneficiary);
            if (!got) return storage_error(got.error());
            // Building a block clears the missed count. A record is written only if there is
            // something to clear, and none is created for an unknown beneficiary.
            if (*got && (*got)->missed_blocks != 0) {
                StakeInfo info = **got;
                info.missed_blocks = 0;
                if (auto w = stage.state.set_stake(beneficiary, info); !w) return storage_error(w.error());
            }
        }
    }

    // Derived after the missed-turn updates, so anyone jailed by this block is already left out.
    validator::ValidatorSet next = TESSARIL_TRY(compute_validator_set(stage.state));
    const std::uint64_t cap = params().max_validators;
    const auto snapshot = TESSARIL_TRY(staking_snapshot(stage.state, cap));
    // Block n fixes the validators of n + 2: block 1 writes height 3, directly after the heights 1
    // and 2 that genesis stores, so no height is left without a snapshot.
    if (auto r = stage.state.set_validator_snapshot(number + 2, snapshot); !r) return storage_error(r.error());
    return next;
}

tessaril::Result<void, ConsensusError> Chain::finalize(Stage stage, const Block& block,
                                                       validator::ValidatorSet set) const {
    // The write comes first. If it fails, the validator set and the pool are unchanged and still
    // match the old head.
    auto written = m_inner->write_batch ? m_inner->write_batch(stage.db) : stage.db.commit_staged();
    if (!written) return storage_error(written.error());
    set_validators(std::move(set));
    // Pool cleanup waits for the successful write, so no transaction is removed here for a block
    // that was not stored. The hashes come from the block itself, which also covers imported ones.
    std::vector<Bytes32> hashes;
    hashes.reserve(block.transactions.size());
    for (const Transaction& tx : block.transactions) hashes.push_back(tx.hash());
    m_inner->mempool->remove_hashes(hashes);
    m_inner->mempool->evict_stale();
    return {};
}

}  // namespace tessaril_consensus::chain
