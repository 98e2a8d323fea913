// Account cache, journal, frames and the transaction around them.

#include "vm.hpp"

#include <algorithm>

#include "tessaril/keccak.hpp"

namespace tessaril::evm {
namespace detail {

// Executes one transaction against a database of accounts: it validates the transaction, takes the
// fees up front, runs the outermost call or creation, then settles the gas and returns the
// resulting account changes. Accounts and storage slots are read on first use and cached. State
// changes made inside a frame go through setters that record the old value in a shared journal, so
// a failed frame is undone by walking the journal back to its checkpoint. A database error takes
// another path: it is stored as the failure and passed up as a fatal status, which ends the
// transaction without unwinding.
Address create_address(const Address& sender, std::uint64_t nonce);
std::string_view opcode_name_of(std::uint8_t op) noexcept;

namespace {

constexpr std::uint64_t MAX_CODE_SIZE = 24576;
// 2 * 24576 = 49152 bytes. It is checked in run() against the data of a creating transaction,
// before any account is loaded.
constexpr std::uint64_t MAX_INITCODE_SIZE = 2 * MAX_CODE_SIZE;
constexpr std::size_t MAX_BLOBS = 6;
constexpr std::uint64_t BLOB_GAS_PER_BLOB = 131072;
constexpr std::uint8_t BLOB_HASH_VERSION = 0x01;

// The precompile at 0x03 keeps its touch when the touching frame reverts: a
// historical consensus quirk that the state of every chain since carries.
constexpr Address RIPEMD_ADDRESS = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3};

// The status says only that something failed. The error itself must already be in m_failure,
// because run() builds its database error from there.
CallResult fatal_result() {
    CallResult r;
    r.status = Status::Fatal;
    return r;
}

}  // namespace

// Without a workspace the Vm falls back on its own m_own; with one, the buffers and tables of an
// earlier transaction are reused. m_accounts and m_journal are references into whichever was
// picked, so the workspace must outlive the Vm and cannot serve two of them at once.
Vm::Vm(Database& db, const Env& env, const PrecompileTable& precompiles, AnalysisCache* cache, Workspace* work,
       Dispatch dispatch)
    : m_db(db),
      m_env(env),
      m_precompiles(precompiles),
      m_cache(cache ? &cache->impl() : nullptr),
      m_dispatch(dispatch),
      m_work(work != nullptr ? *work : m_own),
      m_accounts(m_work.accounts),
      m_journal(m_work.journal) {
    // A shared workspace may still hold the previous transaction's accounts, whose info run() has
    // moved out, so it has to be reset before the first load.
    m_work.reset();
    m_journal.reserve(256);
}

// Returns the cached account, reading the database only on the first request. Null means the read
// failed and m_failure is set; an account that does not exist is not a failure and gets an empty
// entry. Loading is not journaled, so an entry stays cached when the frame that loaded it reverts.
// Callers and journal entries keep the returned pointer across further loads, so the map must not
// move its elements.
Account* Vm::load(const Address& address) {
    auto it = m_accounts.find(address);
    if (it != m_accounts.end()) return &it->second;
    auto r = m_db.basic(address);
    if (!r) {
        m_failure = std::move(r).error();
        return nullptr;
    }
    // The account is built in one initialisation, not assigned member by
    // member: gcc 12 at -O3 with the sanitizers takes a move-assignment into
    // the fresh account's empty code for a read of uninitialised memory.
    const bool exists = r->has_value();
    AccountInfo info = exists ? std::move(**r) : AccountInfo{};
    // An account known to have no code gets an empty byte string rather than an absent one. That
    // makes code_loaded true below and spares load_code() a database lookup.
    if (!exists || info.code_hash == EMPTY_CODE_HASH) info.code = Bytes{};
    const bool code_loaded = info.code.has_value();
    // Every installed precompile is warm from the start of the transaction.
    // Marking it so when it is first loaded, rather than loading each one up
    // front, keeps the per-transaction cost independent of the table; it
    // never needs a journal entry, as nothing can make it cold again.
    const bool warm = m_precompiles.find(address) != nullptr;
    Account acc{.address = address,
                .info = std::move(info),
                .code_loaded = code_loaded,
                .warm = warm,
                .analysis = {},
                .storage = {},
                .transient = {}};
    return &m_accounts.emplace(address, std::move(acc)).first->second;
}

// Code is fetched by hash only when a frame needs it, so an account loaded just for its balance or
// nonce does not pay for it. False means the database failed and m_failure holds the error.
bool Vm::load_code(Account& account) {
    if (account.code_loaded) return true;
    auto r = m_db.code_by_hash(account.info.code_hash);
    if (!r) {
        m_failure = std::move(r).error();
        return false;
    }
    account.info.code = std::move(*r);
    account.code_loaded = true;
    return true;
}

// The code must be loaded before this is called, as info.code is dereferenced unchecked. The
// result is kept on the account, and with a cache also under the code hash, so accounts with
// identical code share one analysis.
const Analysis& Vm::analysis_of(Account& account) {
    if (!account.analysis) {
        if (m_cache != nullptr) {
            auto& slot = m_cache->by_hash[account.info.code_hash];
            if (!slot) {
                slot = analyze(*account.info.code);
                // Counted once, when the entry is first filled. A later hit on the same hash adds
                // nothing.
                m_cache->bytes += slot->padded.size() + slot->jumpdests.size() * sizeof(std::uint64_t);
            }
            account.analysis = slot;
        } else {
            account.analysis = analyze(*account.info.code);
        }
    }
    return *account.analysis;
}

// Returns the cached slot or reads it once. The value found becomes both original and present, and
// later writes change only present, so original keeps the value from before the transaction. Null
// means the database failed.
StorageSlot* Vm::slot(Account& account, const Uint256& key) {
    auto it = account.storage.find(key);
    if (it != account.storage.end()) return &it->second;
    Uint256 value;
    // Storage of an account created in this transaction starts at zero, so the database is not
    // asked and value keeps its default.
    if (!account.fresh_storage) {
        auto r = m_db.storage(account.address, key);
        if (!r) {
            m_failure = std::move(r).error();
            return nullptr;
        }
        value = *r;
    }
    return &account.storage.emplace(key, StorageSlot{value, value, false}).first->second;
}

// Returns true when the account was cold until now, which tells a caller whether this is the first
// access. The journal entry makes it cold again if the frame reverts.
bool Vm::warm_account(Account& account) {
    if (account.warm) return false;
    account.warm = true;
    m_journal.push_back({JournalEntry::Kind::Warm, &account, {}, {}});
    return true;
}

bool Vm::warm_slot(Account& account, StorageSlot& slot, const Uint256& key) {
    if (slot.warm) return false;
    slot.warm = true;
    m_journal.push_back({JournalEntry::Kind::WarmSlot, &account, key, {}});
    return true;
}

// Journaled on the first touch only. Were a second touch recorded too, reverting an inner frame
// would clear a mark that an outer frame had set.
void Vm::touch(Account& account) {
    if (account.touched) return;
    account.touched = true;
    m_journal.push_back({JournalEntry::Kind::Touched, &account, {}, {}});
}

// The old balance is pushed before the new one is stored. Undoing runs newest first, so 10 -> 7 ->
// 4 goes back to 7 and then to 10, whatever number of writes a frame made.
void Vm::set_balance(Account& account, const Uint256& value) {
    m_journal.push_back({JournalEntry::Kind::Balance, &account, {}, account.info.balance});
    account.info.balance = value;
    touch(account);
}

void Vm::set_nonce(Account& account, std::uint64_t nonce) {
    m_journal.push_back({JournalEntry::Kind::Nonce, &account, {}, Uint256(account.info.nonce)});
    account.info.nonce = nonce;
    touch(account);
}

// Journals the present value, not the original one, so reverting an inner frame restores what the
// outer frame had written. The slot passed in must be the one stored under key, since revert()
// looks it up again by key.
void Vm::set_storage(Account& account, StorageSlot& slot, const Uint256& key, const Uint256& value) {
    m_journal.push_back({JournalEntry::Kind::Storage, &account, key, slot.present});
    slot.present = value;
    touch(account);
}

// An unset key is created by the lookup with a default value, and that is what the journal then
// records as old. The account is not touched, as transient values are not part of the returned
// changes.
void Vm::set_transient(Account& account, const Uint256& key, const Uint256& value) {
    auto& v = account.transient[key];
    m_journal.push_back({JournalEntry::Kind::Transient, &account, key, v});
    v = value;
}

// The entry carries no old code, because revert() puts back empty code. This is therefore valid
// only on an account without code, which create() has checked before it gets here.
void Vm::set_code(Account& account, Bytes code) {
    m_journal.push_back({JournalEntry::Kind::Code, &account, {}, {}});
    account.info.code_hash = keccak::keccak256(code);
    account.info.code = std::move(code);
    account.code_loaded = true;
    // An analysis made for the former code no longer matches the bytes; analysis_of() builds a new
    // one on demand.
    account.analysis.reset();
    touch(account);
}

// The old value of fresh_storage is journaled as 1 or 0, so that undoing a creation lets slot()
// read the database again if it did so before.
void Vm::mark_created(Account& account) {
    m_journal.push_back({JournalEntry::Kind::Created, &account, {}, Uint256(account.fresh_storage ? 1 : 0)});
    account.created = true;
    account.fresh_storage = true;
    touch(account);
}

// The early return keeps one entry per marking. An inner frame that repeats it and reverts must
// not clear the mark made by an outer one.
void Vm::mark_self_destructed(Account& account) {
    if (account.self_destructed) return;
    account.self_destructed = true;
    m_journal.push_back({JournalEntry::Kind::SelfDestruct, &account, {}, {}});
}

// Undoes everything since the checkpoint, newest entry first, then cuts the logs back and restores
// the refund counter. Checkpoints nest: an inner frame that succeeded leaves its entries in the
// journal, so a later revert of the outer frame undoes them as well.
void Vm::revert(const Checkpoint& cp) {
    while (m_journal.size() > cp.journal) {
        const JournalEntry& e = m_journal.back();
        Account& a = *e.account;
        switch (e.kind) {
        case JournalEntry::Kind::Warm: a.warm = false; break;
        case JournalEntry::Kind::WarmSlot: a.storage[e.key].warm = false; break;
        case JournalEntry::Kind::Balance: a.info.balance = e.old; break;
        case JournalEntry::Kind::Nonce: a.info.nonce = e.old.w[0]; break;
        case JournalEntry::Kind::Storage: a.storage[e.key].present = e.old; break;
        case JournalEntry::Kind::Transient: a.transient[e.key] = e.old; break;
        case JournalEntry::Kind::Code:
            // The account had no code before set_code(), so empty is the former state. code_loaded
            // stays true, since empty code is fully known.
            a.info.code = Bytes{};
            a.info.code_hash = EMPTY_CODE_HASH;
            a.analysis.reset();
            break;
        case JournalEntry::Kind::Created:
            a.created = false;
            a.fresh_storage = !e.old.is_zero();
            break;
        case JournalEntry::Kind::Touched: {
            if (a.address != RIPEMD_ADDRESS) a.touched = false;
            break;
        }
        case JournalEntry::Kind::SelfDestruct: a.self_destructed = false; break;
        }
        // Popped only after the switch, as e refers to the last element of the journal.
        m_journal.pop_back();
    }
    m_logs.resize(cp.logs);
    m_refund = cp.refund;
}

// Hands out a buffer returned earlier, empty but with its capacity kept, or a new one if the pool
// has none. This saves an allocation for each frame's output.
Bytes Vm::take_buffer() {
    auto& pool = m_work.buffers;
    if (pool.empty()) return {};
    Bytes b = std::move(pool.back());
    pool.pop_back();
    return b;
}

void Vm::give_buffer(Bytes&& buffer) {
    // A buffer that owns no memory, such as one moved from, would only take up a place in the
    // pool.
    if (buffer.capacity() == 0) return;
    buffer.clear();
    m_work.buffers.push_back(std::move(buffer));
}

// Runs one message frame: transfer, then precompile, empty code or interpreter. The checkpoint
// comes before the transfer, so a failed frame gives the value back too. The caller must have made
// sure that the sender can pay, as the subtraction is not checked here; run() does so for the
// outermost frame. Fatal results leave the state as it is, because the transaction is abandoned.
CallResult Vm::call(const Message& msg) {
    CallResult out;
    const Checkpoint cp = checkpoint();
    Account* to = load(msg.recipient);
    if (to == nullptr) return fatal_result();
    // Other kinds of call may carry a value without moving it, so the kind is tested and not just
    // the amount.
    if (msg.kind == CallKind::Call && !msg.value.is_zero()) {
        Account* from = load(msg.caller);
        if (from == nullptr) return fatal_result();
        set_balance(*from, from->info.balance - msg.value);
        // Reads the balance after the sender has been debited. When both are the same account this
        // adds the value back and leaves the balance unchanged.
        set_balance(*to, to->info.balance + msg.value);
    }
    touch(*to);
    // Looked up by code_address, not by recipient: the two may differ when a frame runs another
    // account's code, and it is the code that picks the precompile.
    if (const Precompile* p = m_precompiles.find(msg.code_address)) {
        PrecompileOutput r = (*p)(msg.input, static_cast<std::uint64_t>(msg.gas));
        // Success alone is not enough, as a precompile may report more gas than it was given. That
        // case becomes OutOfGasPrecompile. Either way a failed precompile uses up all gas of the
        // frame.
        if (r.status == PrecompileOutput::Status::Success && r.gas_used <= static_cast<std::uint64_t>(msg.gas)) {
            out.status = Status::Success;
            out.gas_left = msg.gas - static_cast<std::int64_t>(r.gas_used);
            out.output = std::move(r.output);
        } else {
            revert(cp);
            out.status = Status::Halt;
            out.halt = r.status == PrecompileOutput::Status::Failure ? HaltReason::PrecompileError
                                                                      : HaltReason::OutOfGasPrecompile;
            out.gas_left = 0;
        }
        return out;
    }
    Account* code_account = msg.code_address == msg.recipient ? to : load(msg.code_address);
    if (code_account == nullptr || !load_code(*code_account)) return fatal_result();
    // An account without code succeeds at once with all its gas left. The transfer and the touch
    // made above stand.
    if (code_account->info.code->empty()) {
        out.status = Status::Success;
        out.gas_left = msg.gas;
        return out;
    }
    const Analysis& code = analysis_of(*code_account);
    // Holds the analysis alive even if the code account's entry changes.
    const auto keep = code_account->analysis;
    out.output = take_buffer();
    const Status s = interpret(msg, code, *to, out);
    if (s != Status::Success && s != Status::Fatal) revert(cp);
    return out;
}

// Runs init code in a new account and stores what it returns as the account's code. The address
// must already be in msg.recipient. A revert keeps the output and the remaining gas that the
// interpreter left, while a refused deposit clears the output and takes all gas.
CallResult Vm::create(const Message& msg) {
    CallResult out;
    Account* acc = load(msg.recipient);
    if (acc == nullptr) return fatal_result();
    // Done before the checkpoint, so the address stays warm even if the creation fails.
    warm_account(*acc);
    bool has_storage = false;
    if (!acc->fresh_storage) {
        auto r = m_db.has_storage(msg.recipient);
        if (!r) {
            m_failure = std::move(r).error();
            return fatal_result();
        }
        has_storage = *r;
        // The database knows nothing of values written during this transaction, so the cached
        // slots are searched as well.
        for (const auto& [k, v] : acc->storage)
            if (!v.present.is_zero()) has_storage = true;
    }
    // An address counts as taken if it has a nonce, code or storage; a balance alone does not
    // block the creation. Nothing but the warm mark has changed yet, so no revert is needed.
    if (acc->info.nonce != 0 || acc->info.code_hash != EMPTY_CODE_HASH || has_storage) {
        out.status = Status::Halt;
        out.halt = HaltReason::CreateCollision;
        return out;
    }
    const Checkpoint cp = checkpoint();
    mark_created(*acc);
    // Set before the init code runs, so contracts it creates itself already see nonce 1, and a
    // second creation at this address fails the check above.
    set_nonce(*acc, 1);
    if (!msg.value.is_zero()) {
        Account* from = load(msg.caller);
        if (from == nullptr) return fatal_result();
        set_balance(*from, from->info.balance - msg.value);
        set_balance(*acc, acc->info.balance + msg.value);
    }
    const auto code = analyze(msg.init_code);
    out.output = take_buffer();
    const Status s = interpret(msg, *code, *acc, out);
    if (s == Status::Fatal) return out;
    if (s == Status::Success) {
        const std::uint64_t size = out.output.size();
        // 200 gas per byte of stored code, paid from what the init code left: 100 bytes cost
        // 20000. A deposit that cannot be paid fails the whole creation.
        const auto deposit = static_cast<std::int64_t>(200 * size);
        if (size > MAX_CODE_SIZE) {
            out.status = Status::Halt;
            out.halt = HaltReason::CreateContractSizeLimit;
        } else if (size != 0 && out.output[0] == 0xef) {
            out.status = Status::Halt;
            out.halt = HaltReason::CreateContractStartingWithEF;
        } else if (deposit > out.gas_left) {
            out.status = Status::Halt;
            out.halt = HaltReason::OutOfGasBasic;
        } else {
            out.gas_left -= deposit;
            set_code(*acc, std::move(out.output));
            // Brings the moved-from output into a defined, empty state, as the result is still
            // returned to the caller.
            out.output.clear();
            out.created = msg.recipient;
            return out;
        }
        out.gas_left = 0;
        out.output.clear();
    }
    revert(cp);
    return out;
}

namespace {

InvalidTransaction refuse(InvalidTransaction::Kind kind, std::string detail = {}) {
    return InvalidTransaction{kind, std::move(detail)};
}

// Gas owed before any code runs: 21000, 4 per zero and 16 per other data byte, and the access list
// entries. Data of one zero and three other bytes gives 21000 + 4 + 48 = 21052. A creation adds
// 32000 and 2 per started 32-byte word, so 33 bytes of init code count as two words and cost 4.
std::uint64_t intrinsic_gas(const TxEnv& tx) {
    std::uint64_t gas = 21000;
    for (const std::uint8_t b : tx.data) gas += b == 0 ? 4 : 16;
    if (!tx.to) gas += 32000 + 2 * ((tx.data.size() + 31) / 32);
    for (const auto& item : tx.access_list) gas += 2400 + 1900 * static_cast<std::uint64_t>(item.storage_keys.size());
    return gas;
}

}  // namespace

// Validates, charges, executes and settles, in that order. Checks that need no account come first,
// so a malformed transaction is refused without a database read. A refusal or database failure
// returns an error with no changes, while a transaction that reverts or halts is a normal result
// and still pays for its gas. Call it once per Vm, since the end moves the accounts and logs out.
Result<ExecutionOutput, InterpreterError> Vm::run() {
    using K = InvalidTransaction::Kind;
    const TxEnv& tx = m_env.tx;
    const BlockEnv& block = m_env.block;
    auto refused = [](InvalidTransaction t) {
        return InterpreterError{InterpreterError::Kind::Transaction, std::move(t), {}};
    };
    auto db_failed = [this] {
        return InterpreterError{InterpreterError::Kind::Database, {}, m_failure ? m_failure->detail : ""};
    };

    // Computed for every transaction type, not just blob ones, as it belongs to the block.
    m_blob_base_fee = blob_gas_price(block.excess_blob_gas);
    const std::uint64_t blob_gas = BLOB_GAS_PER_BLOB * tx.blob_hashes.size();
    if (tx.type == TxType::Blob) {
        if (!tx.to) return refused(refuse(K::BlobCreateTransaction));
        if (tx.blob_hashes.empty()) return refused(refuse(K::EmptyBlobs));
        if (tx.blob_hashes.size() > MAX_BLOBS)
            return refused(refuse(K::TooManyBlobs, std::to_string(tx.blob_hashes.size()) + " blobs, at most " +
                                                       std::to_string(MAX_BLOBS)));
        for (const auto& h : tx.blob_hashes)
            if (h[0] != BLOB_HASH_VERSION) return refused(refuse(K::BlobVersionNotSupported));
        if (tx.max_fee_per_blob_gas < m_blob_base_fee)
            return refused(refuse(K::BlobGasPriceGreaterThanMax, "max " + tx.max_fee_per_blob_gas.to_decimal() +
                                                                     ", blob base fee " + m_blob_base_fee.to_decimal()));
    }
    if (tx.chain_id && *tx.chain_id != m_env.cfg.chain_id)
        return refused(refuse(K::InvalidChainId, "tx " + std::to_string(*tx.chain_id) + ", chain " +
                                                     std::to_string(m_env.cfg.chain_id)));
    if (tx.priority_fee && *tx.priority_fee > tx.gas_price)
        return refused(refuse(K::PriorityFeeGreaterThanMaxFee));
    if (tx.gas_price < block.base_fee)
        return refused(refuse(K::GasPriceLessThanBasefee,
                              "max fee " + tx.gas_price.to_decimal() + ", base fee " + block.base_fee.to_decimal()));
    if (tx.gas_limit > block.gas_limit)
        return refused(refuse(K::CallerGasLimitMoreThanBlock,
                              "gas limit " + std::to_string(tx.gas_limit) + ", block " + std::to_string(block.gas_limit)));
    if (!tx.to && tx.data.size() > MAX_INITCODE_SIZE)
        return refused(refuse(K::CreateInitCodeSizeLimit, std::to_string(tx.data.size()) + " bytes"));
    const std::uint64_t intrinsic = intrinsic_gas(tx);
    if (intrinsic > tx.gas_limit)
        return refused(refuse(K::CallGasCostMoreThanGasLimit, "intrinsic gas " + std::to_string(intrinsic) +
                                                                  ", gas limit " + std::to_string(tx.gas_limit)));

    Account* sender = load(tx.caller);
    if (sender == nullptr) return db_failed();
    if (!m_env.cfg.disable_eip3607 && sender->info.code_hash != EMPTY_CODE_HASH)
        return refused(refuse(K::RejectCallerWithCode));
    // The nonce is raised by one further down and would wrap to zero.
    if (sender->info.nonce == ~std::uint64_t{0}) return refused(refuse(K::NonceOverflow));
    if (tx.nonce && *tx.nonce != sender->info.nonce)
        return refused(refuse(*tx.nonce > sender->info.nonce ? K::NonceTooHigh : K::NonceTooLow,
                              "tx " + std::to_string(*tx.nonce) + ", state " + std::to_string(sender->info.nonce)));

    const auto gas_cost = checked_mul(Uint256(tx.gas_limit), tx.gas_price);
    if (!gas_cost) return refused(refuse(K::GasLimitPriceOverflow));
    // The worst case the sender must cover: gas at the full max fee, the value and blob gas at its
    // max fee. An empty optional stands for an overflow, which no balance can cover, and is
    // refused like a lack of funds.
    auto max_cost = checked_add(*gas_cost, tx.value);
    if (max_cost && tx.type == TxType::Blob) {
        const auto blob_cost = checked_mul(Uint256(blob_gas), tx.max_fee_per_blob_gas);
        max_cost = blob_cost ? checked_add(*max_cost, *blob_cost) : std::nullopt;
    }
    if (!max_cost || *max_cost > sender->info.balance)
        return refused(refuse(K::LackOfFundForMaxFee,
                              "balance " + sender->info.balance.to_decimal() +
                                  (max_cost ? ", needed " + max_cost->to_decimal() : std::string(", needed more"))));

    // Valid: from here on the transaction changes state.
    m_gas_price = tx.priority_fee ? std::min(tx.gas_price, block.base_fee + *tx.priority_fee) : tx.gas_price;
    // The effective price is at most the max fee, and the blob base fee at most the blob max fee,
    // so this stays within the max cost checked above. The balance left still covers tx.value,
    // which call() and create() subtract unchecked.
    const Uint256 prepaid = Uint256(tx.gas_limit) * m_gas_price + Uint256(blob_gas) * m_blob_base_fee;
    const std::uint64_t start_nonce = sender->info.nonce;
    sender->info.balance -= prepaid;
    // Written directly, without journal entries: the fee and the nonce step must remain when the
    // outermost frame is undone.
    sender->info.nonce = start_nonce + 1;
    sender->touched = true;
    sender->warm = true;

    auto warm = [this](const Address& a) -> Account* {
        Account* acc = load(a);
        if (acc != nullptr) acc->warm = true;
        return acc;
    };
    // The coinbase starts out warm. This also puts it in the cache, so loading it again to pay the
    // fees cannot fail.
    if (warm(block.coinbase) == nullptr) return db_failed();
    for (const auto& item : tx.access_list) {
        Account* acc = warm(item.address);
        if (acc == nullptr) return db_failed();
        for (const auto& key : item.storage_keys) {
            StorageSlot* s = slot(*acc, Uint256::from_be_bytes32(key.data()));
            if (s == nullptr) return db_failed();
            s->warm = true;
        }
    }
    m_journal.clear();

    Message msg;
    // Execution gets what is left after the intrinsic part, which the check above has shown not to
    // exceed the limit.
    msg.gas = static_cast<std::int64_t>(tx.gas_limit - intrinsic);
    msg.caller = tx.caller;
    msg.value = tx.value;
    msg.input = tx.data;
    CallResult r;
    if (tx.to) {
        if (warm(*tx.to) == nullptr) return db_failed();
        m_journal.clear();
        msg.kind = CallKind::Call;
        msg.recipient = *tx.to;
        msg.code_address = *tx.to;
        r = call(msg);
    } else {
        msg.kind = CallKind::Create;
        // For a creation the transaction data is the init code, and the new frame sees empty call
        // data.
        msg.init_code = msg.input;
        msg.input = {};
        // Uses the nonce from before the increase, as the sender's account already holds the next
        // one.
        msg.recipient = create_address(tx.caller, start_nonce);
        msg.code_address = msg.recipient;
        r = create(msg);
    }
    if (r.status == Status::Fatal) return db_failed();

    const std::uint64_t gas_left = static_cast<std::uint64_t>(r.gas_left);
    const std::uint64_t spent = tx.gas_limit - gas_left;
    std::uint64_t refund = 0;
    // Refunds count only on success and are capped at a fifth of the gas spent. With a limit of
    // 100000 and 40000 left, 60000 are spent; a refund counter of 19900 is cut to 12000, so
    // gas_used is 48000.
    if (r.status == Status::Success && m_refund > 0) refund = std::min(static_cast<std::uint64_t>(m_refund), spent / 5);
    const std::uint64_t gas_used = spent - refund;

    // Already cached since validation, so this cannot be null. Balances are settled directly from
    // here on, since nothing can revert any more.
    Account* payer = load(tx.caller);
    payer->info.balance += Uint256(gas_left + refund) * m_gas_price;
    Account* coinbase = load(block.coinbase);
    // The coinbase earns only the part above the base fee; the rest is credited to nobody. With a
    // max fee of 30, a base fee of 20 and a priority fee of 2, the sender pays 22 per gas and 2 of
    // them arrive here.
    coinbase->info.balance += Uint256(gas_used) * (m_gas_price - block.base_fee);
    coinbase->touched = true;

    ExecutionOutput output;
    switch (r.status) {
    case Status::Success: {
        Success s;
        s.gas_used = gas_used;
        s.gas_refunded = refund;
        s.logs = std::move(m_logs);
        s.output = std::move(r.output);
        if (!tx.to) s.created_address = r.created;
        output.result = std::move(s);
        break;
    }
    case Status::Revert: output.result = Revert{gas_used, std::move(r.output)}; break;
    default: output.result = Halt{r.halt, gas_used}; break;
    }

    // Reports every account that was loaded, including those only read; the touched flag tells
    // them apart. Slots carry both original and present value, so a slot that was merely read
    // shows two equal ones.
    output.changes.reserve(m_accounts.size());
    for (auto& [address, acc] : m_accounts) {
        AccountChange c;
        c.address = address;
        c.info = std::move(acc.info);
        // Leaves the code absent when it was never fetched, so the receiver does not mistake it
        // for empty code.
        if (!acc.code_loaded) c.info.code.reset();
        c.touched = acc.touched;
        c.self_destructed = acc.self_destructed;
        c.created = acc.created;
        c.slots.reserve(acc.storage.size());
        for (const auto& [key, s] : acc.storage) c.slots.push_back({key, s.original, s.present});
        output.changes.push_back(std::move(c));
    }
    return output;
}

}  // namespace detail

AnalysisCache::AnalysisCache() : m_impl(std::make_unique<Impl>()) {}
AnalysisCache::~AnalysisCache() = default;
std::size_t AnalysisCache::held_bytes() const noexcept { return m_impl->bytes; }

ExecutionContext::ExecutionContext() : ExecutionContext(Options{}) {}
ExecutionContext::ExecutionContext(Options options) : m_options(options), m_impl(std::make_unique<Impl>()) {}
ExecutionContext::~ExecutionContext() = default;

// Adds up the capacities of the pooled storage, not the bytes in use, as that is what a reused
// context keeps allocated. It is an estimate: for the account table it counts the bucket array
// alone.
std::size_t ExecutionContext::held_bytes() const noexcept {
    const detail::Workspace& w = m_impl->work;
    std::size_t n = w.journal.capacity() * sizeof(detail::JournalEntry) +
                    w.accounts.bucket_count() * sizeof(void*);
    for (const auto& stack : w.stacks)
        if (stack) n += detail::STACK_WORDS * sizeof(Uint256);
    for (const auto& memory : w.memories)
        if (memory) n += memory->capacity();
    for (const auto& buffer : w.buffers) n += buffer.capacity();
    return n;
}

#pragma GCC diagnostic push
// gcc 12 sees an impossible divisor shape through the inlined division.
#pragma GCC diagnostic ignored "-Warray-bounds"
Uint256 blob_gas_price(std::uint64_t excess_blob_gas) noexcept {
    // fake_exponential(1, excess, 3338477): the Taylor series of e^(excess / fraction).
    constexpr std::uint64_t FRACTION = 3338477;
    // Beyond this the price exceeds 2^170 wei, more than any balance can
    // pay; saturating keeps the series' intermediates inside 256 bits.
    constexpr std::uint64_t SATURATION = 400'000'000;
    if (excess_blob_gas > SATURATION) return Uint256::max();
    // The series at 0 is the fraction over itself; every transaction of a
    // block without blob pressure asks for it, so skip the division.
    if (excess_blob_gas == 0) return Uint256(1);
    const Uint256 denominator(FRACTION);
    const Uint256 numerator(excess_blob_gas);
    Uint256 output;
    Uint256 accum = denominator;
    // Sums the series term by term in integers, scaled by FRACTION, until a term rounds down to
    // zero. With an excess equal to FRACTION the terms are F, F, F/2, F/6 and so on, about 2.718 F
    // in total, and the final division gives 2.
    for (std::uint64_t i = 1; !accum.is_zero(); ++i) {
        output += accum;
        accum = (accum * numerator) / (denominator * Uint256(i));
    }
    return output / denominator;
}
#pragma GCC diagnostic pop

// One-off form: the Vm works in its own workspace, which is gone when this returns.
Result<ExecutionOutput, InterpreterError> execute(Database& db, const Env& env, const PrecompileTable& precompiles,
                                                  AnalysisCache* cache) {
    detail::Vm vm(db, env, precompiles, cache);
    return vm.run();
}

// Reuses the workspace and dispatch choice held by the context. The Vm resets that workspace at
// the start, so a context must not be used by two executions at the same time.
Result<ExecutionOutput, InterpreterError> execute(Database& db, const Env& env, const PrecompileTable& precompiles,
                                                  AnalysisCache* cache, ExecutionContext& context) {
    detail::Vm vm(db, env, precompiles, cache, &context.impl().work, context.options().dispatch);
    return vm.run();
}

std::string_view opcode_name(std::uint8_t opcode) noexcept { return detail::opcode_name_of(opcode); }

std::string_view name(HaltReason reason) noexcept {
    // There is no default case, so a compiler can warn when a new reason lacks a name. A value
    // outside the enumeration falls through to "Unknown".
    switch (reason) {
    case HaltReason::OutOfGasBasic: return "OutOfGas(Basic)";
    case HaltReason::OutOfGasMemoryLimit: return "OutOfGas(MemoryLimit)";
    case HaltReason::OutOfGasMemory: return "OutOfGas(Memory)";
    case HaltReason::OutOfGasPrecompile: return "OutOfGas(Precompile)";
    case HaltReason::OutOfGasInvalidOperand: return "OutOfGas(InvalidOperand)";
    case HaltReason::OpcodeNotFound: return "OpcodeNotFound";
    case HaltReason::InvalidFEOpcode: return "InvalidFEOpcode";
    case HaltReason::InvalidJump: return "InvalidJump";
    case HaltReason::NotActivated: return "NotActivated";
    case HaltReason::StackUnderflow: return "StackUnderflow";
    case HaltReason::StackOverflow: return "StackOverflow";
    case HaltReason::OutOfOffset: return "OutOfOffset";
    case HaltReason::CreateCollision: return "CreateCollision";
    case HaltReason::PrecompileError: return "PrecompileError";
    case HaltReason::NonceOverflow: return "NonceOverflow";
    case HaltReason::CreateContractSizeLimit: return "CreateContractSizeLimit";
    case HaltReason::CreateContractStartingWithEF: return "CreateContractStartingWithEF";
    case HaltReason::CreateInitCodeSizeLimit: return "CreateInitCodeSizeLimit";
    case HaltReason::OverflowPayment: return "OverflowPayment";
    case HaltReason::StateChangeDuringStaticCall: return "StateChangeDuringStaticCall";
    case HaltReason::CallNotAllowedInsideStatic: return "CallNotAllowedInsideStatic";
    case HaltReason::OutOfFunds: return "OutOfFunds";
    case HaltReason::CallTooDeep: return "CallTooDeep";
    }
    return "Unknown";
}

// Joins a fixed text for the kind with the detail, if there is one. A nonce of 7 against a state
// of 5 reads "nonce too high: tx 7, state 5".
std::string InvalidTransaction::message() const {
    std::string_view s;
    switch (kind) {
    case Kind::NonceTooHigh: s = "nonce too high"; break;
    case Kind::NonceTooLow: s = "nonce too low"; break;
    case Kind::NonceOverflow: s = "nonce at its maximum"; break;
    case Kind::InvalidChainId: s = "invalid chain id"; break;
    case Kind::CallerGasLimitMoreThanBlock: s = "gas limit above the block gas limit"; break;
    case Kind::CallGasCostMoreThanGasLimit: s = "intrinsic gas above the gas limit"; break;
    case Kind::GasPriceLessThanBasefee: s = "max fee per gas below the base fee"; break;
    case Kind::PriorityFeeGreaterThanMaxFee: s = "priority fee above the max fee per gas"; break;
    case Kind::GasLimitPriceOverflow: s = "gas limit times gas price overflows"; break;
    case Kind::LackOfFundForMaxFee: s = "insufficient funds for gas limit times max fee plus value"; break;
    case Kind::RejectCallerWithCode: s = "sender has deployed code"; break;
    case Kind::CreateInitCodeSizeLimit: s = "initcode size above the limit"; break;
    case Kind::EmptyBlobs: s = "blob transaction without blobs"; break;
    case Kind::TooManyBlobs: s = "too many blobs"; break;
    case Kind::BlobVersionNotSupported: s = "blob versioned hash of an unsupported version"; break;
    case Kind::BlobCreateTransaction: s = "blob transaction creating a contract"; break;
    case Kind::BlobGasPriceGreaterThanMax: s = "max fee per blob gas below the blob base fee"; break;
    }
    std::string out(s);
    if (!detail.empty()) {
        out += ": ";
        out += detail;
    }
    return out;
}

std::string InterpreterError::message() const {
    // Only the member that matches kind is read; run() leaves the other one empty.
    if (kind == Kind::Database) return "database error: " + detail;
    return "invalid transaction: " + transaction.message();
}

}  // namespace tessaril::evm
