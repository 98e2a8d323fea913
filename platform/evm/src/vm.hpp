#pragma once
// The execution machinery behind `execute`: the per-transaction account
// cache with its journal, the call and creation frames, and the interpreter.

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "opcodes.hpp"
#include "tessaril/evm_engine/evm.hpp"

namespace tessaril::evm::detail {

enum Opcode : std::uint8_t {
#define TESSARIL_X(code, name, gas, in, out) OP_##name = code,
#define TESSARIL_U(code)
    TESSARIL_EVM_OPCODES(TESSARIL_X, TESSARIL_U)
#undef TESSARIL_X
#undef TESSARIL_U
};

struct AddressHash {
    std::size_t operator()(const Address& a) const noexcept {
        std::uint64_t x, y;
        std::memcpy(&x, a.data() + 4, 8);
        std::memcpy(&y, a.data() + 12, 8);
        return static_cast<std::size_t>((x ^ (y * 0x9e3779b97f4a7c15ULL)) * 0xff51afd7ed558ccdULL);
    }
};
/// Address equality in three loads rather than a call to memcmp: the
/// account table compares keys on every lookup.
struct AddressEq {
    bool operator()(const Address& a, const Address& b) const noexcept {
        std::uint64_t a0, a1, b0, b1;
        std::uint32_t a2, b2;
        std::memcpy(&a0, a.data(), 8);
        std::memcpy(&a1, a.data() + 8, 8);
        std::memcpy(&a2, a.data() + 16, 4);
        std::memcpy(&b0, b.data(), 8);
        std::memcpy(&b1, b.data() + 8, 8);
        std::memcpy(&b2, b.data() + 16, 4);
        return ((a0 ^ b0) | (a1 ^ b1) | (a2 ^ b2)) == 0;
    }
};
struct WordHash {
    std::size_t operator()(const Uint256& v) const noexcept {
        return static_cast<std::size_t>((v.w[0] ^ (v.w[1] * 0x9e3779b97f4a7c15ULL) ^ (v.w[2] * 0xc2b2ae3d27d4eb4fULL) ^
                                         (v.w[3] * 0x165667b19e3779f9ULL)) *
                                        0xff51afd7ed558ccdULL);
    }
};
struct Bytes32Hash {
    std::size_t operator()(const Bytes32& h) const noexcept {
        std::uint64_t x;
        std::memcpy(&x, h.data(), 8);
        return static_cast<std::size_t>(x);
    }
};

/// Code ready to run: the code followed by 33 zero bytes (a PUSH32 at the
/// last byte reads zeros, and the loop always meets a STOP), and one bit per
/// byte that is a JUMPDEST instruction (not push data).
struct Analysis {
    Bytes padded;
    std::vector<std::uint64_t> jumpdests;
    std::size_t code_size = 0;

    [[nodiscard]] bool is_jumpdest(std::uint64_t pos) const noexcept {
        return pos < code_size && ((jumpdests[pos / 64] >> (pos % 64)) & 1) != 0;
    }
};
[[nodiscard]] std::shared_ptr<const Analysis> analyze(ByteView code);

struct StorageSlot {
    Uint256 original;
    Uint256 present;
    bool warm = false;
};

struct Account {
    Address address{};
    AccountInfo info;  ///< info.code is filled once `code_loaded`
    bool code_loaded = false;
    bool warm = false;
    bool touched = false;
    bool created = false;
    bool self_destructed = false;
    bool fresh_storage = false;  ///< storage known empty (created here): slots need no read
    std::shared_ptr<const Analysis> analysis;
    std::unordered_map<Uint256, StorageSlot, WordHash> storage;
    std::unordered_map<Uint256, Uint256, WordHash> transient;
};

struct JournalEntry {
    enum class Kind : std::uint8_t { Warm, WarmSlot, Balance, Nonce, Storage, Transient, Code, Created, Touched, SelfDestruct };
    Kind kind;
    Account* account;
    Uint256 key;
    Uint256 old;
};

struct Checkpoint {
    std::size_t journal;
    std::size_t logs;
    std::int64_t refund;
};

enum class CallKind : std::uint8_t { Call, CallCode, DelegateCall, StaticCall, Create, Create2 };

struct Message {
    CallKind kind = CallKind::Call;
    bool is_static = false;
    int depth = 0;
    std::int64_t gas = 0;
    Address recipient{};     ///< whose storage and balance the code acts on
    Address caller{};
    Address code_address{};  ///< whose code runs
    Uint256 value;           ///< CALLVALUE
    ByteView input;      ///< CALLDATA; empty for a creation
    ByteView init_code;  ///< the code a creation runs
    Uint256 salt;
};

enum class Status : std::uint8_t { Success, Revert, Halt, Fatal };

struct CallResult {
    Status status = Status::Success;
    HaltReason halt = HaltReason::OutOfGasBasic;
    std::int64_t gas_left = 0;
    Bytes output;
    Address created{};
};

/// A frame's memory: `size()` bytes visible to the code, in a zeroed
/// buffer that grows by doubling, so most expansions only move the size.
/// Bytes past the size are always zero.
class Memory {
public:
    [[nodiscard]] std::uint8_t* data() noexcept { return m_bytes.data(); }
    [[nodiscard]] std::uint64_t size() const noexcept { return m_size; }
    [[nodiscard]] std::uint64_t capacity() const noexcept { return m_bytes.size(); }
    std::uint8_t& operator[](std::uint64_t i) noexcept { return m_bytes[i]; }
    /// Makes the size `new_size` (a larger one; at most `bound`).
    void grow(std::uint64_t new_size, std::uint64_t bound) {
        if (new_size > m_bytes.size()) {
            const std::uint64_t doubled = std::max<std::uint64_t>(2 * m_bytes.size(), 4096);
            m_bytes.resize(std::min(std::max(new_size, doubled), bound));
        }
        m_size = new_size;
    }
    /// Empty again, for the next frame at this depth.
    void reset() noexcept {
        if (m_size != 0) std::memset(m_bytes.data(), 0, m_size);
        m_size = 0;
    }

private:
    Bytes m_bytes;
    std::uint64_t m_size = 0;
};

/// The words of one frame's stack: the most the code may push.
inline constexpr std::size_t STACK_WORDS = 1024;

/// The buffers of an execution that outlive it when the caller keeps an
/// ExecutionContext: emptied at the start of each execution, their
/// capacity (and every stack and memory already allocated) is reused.
struct Workspace {
    std::unordered_map<Address, Account, AddressHash, AddressEq> accounts;
    std::vector<JournalEntry> journal;
    std::vector<std::unique_ptr<Uint256[]>> stacks;  ///< one stack of STACK_WORDS per depth
    std::vector<std::unique_ptr<Memory>> memories;   ///< one memory per depth
    /// Emptied byte buffers that keep their capacity: the outputs and return
    /// data of calls pass through them, so a call allocates none once the
    /// buffers have grown to the work's size.
    std::vector<Bytes> buffers;

    void reset() {
        accounts.clear();
        journal.clear();
    }
};

class Vm {
public:
    /// `work` null: the Vm uses buffers of its own.
    Vm(Database& db, const Env& env, const PrecompileTable& precompiles, AnalysisCache* cache,
       Workspace* work = nullptr, Dispatch dispatch = Dispatch::ComputedGoto);
    [[nodiscard]] Result<ExecutionOutput, InterpreterError> run();

    // --- state, used by the interpreter ------------------------------------
    /// The cached account, read on first use; nullptr when the reader failed.
    Account* load(const Address& address);
    /// Makes sure `code_loaded`; false when the reader failed.
    bool load_code(Account& account);
    /// The slot, read on first use; nullptr when the reader failed.
    StorageSlot* slot(Account& account, const Uint256& key);
    /// Marks warm (journaled); answers whether it was cold.
    bool warm_account(Account& account);
    bool warm_slot(Account& account, StorageSlot& slot, const Uint256& key);
    void touch(Account& account);
    void set_balance(Account& account, const Uint256& value);
    void set_nonce(Account& account, std::uint64_t nonce);
    void set_storage(Account& account, StorageSlot& slot, const Uint256& key, const Uint256& value);
    void set_transient(Account& account, const Uint256& key, const Uint256& value);
    void set_code(Account& account, Bytes code);
    void mark_created(Account& account);
    void mark_self_destructed(Account& account);
    [[nodiscard]] Checkpoint checkpoint() const noexcept { return {m_journal.size(), m_logs.size(), m_refund}; }
    void revert(const Checkpoint& cp);
    const Analysis& analysis_of(Account& account);
    /// An empty buffer from the workspace's pool (or a new one), and one
    /// handed back to it.
    Bytes take_buffer();
    void give_buffer(Bytes&& buffer);

    // --- frames ---------------------------------------------------------------
    CallResult call(const Message& msg);
    CallResult create(const Message& msg);
    Status interpret(const Message& msg, const Analysis& code, Account& self, CallResult& out);

    Database& m_db;
    const Env& m_env;
    const PrecompileTable& m_precompiles;
    AnalysisCache::Impl* m_cache;
    Dispatch m_dispatch;
    Uint256 m_gas_price;   ///< effective gas price
    Uint256 m_blob_base_fee;
    Workspace m_own;     ///< used when the caller brings no context
    Workspace& m_work;
    std::unordered_map<Address, Account, AddressHash, AddressEq>& m_accounts;
    std::vector<JournalEntry>& m_journal;
    std::vector<Log> m_logs;
    std::int64_t m_refund = 0;
    std::optional<DatabaseError> m_failure;
};

}  // namespace tessaril::evm::detail

struct tessaril::evm::ExecutionContext::Impl {
    detail::Workspace work;
};

struct tessaril::evm::AnalysisCache::Impl {
    std::unordered_map<Bytes32, std::shared_ptr<const detail::Analysis>, detail::Bytes32Hash> by_hash;
    std::size_t bytes = 0;  ///< held by the analyses in by_hash
};
