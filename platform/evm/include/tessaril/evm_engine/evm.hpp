#pragma once
// The interpreter's entry point: one transaction over a state reader.
//
//   evm::PrecompileTable precompiles;            // standard set plus additions
//   evm::Env env{.cfg = {.chain_id = 1}, .block = {...}, .tx = {...}};
//   auto out = evm::execute(db, env, precompiles);
//   if (!out) return out.error().message();      // refused: no state change
//   apply(out->changes);
//
// Thread safety: `execute` keeps no state between calls except in the
// optional AnalysisCache and ExecutionContext, each of which belongs to one
// thread at a time.

#include <memory>
#include <optional>
#include <unordered_map>

#include "tessaril/evm_engine/database.hpp"
#include "tessaril/evm_engine/precompile.hpp"
#include "tessaril/evm_engine/result.hpp"
#include "tessaril/evm_engine/types.hpp"
#include "tessaril/result.hpp"

namespace tessaril::evm {

/// Rule-set identifiers; only Cancun is implemented.
inline constexpr std::uint8_t SPEC_CANCUN = 17;

/// The configuration of an execution.
struct CfgEnv {
    std::uint64_t chain_id = 1;           ///< compared with the transaction's chain id when it carries one
    std::uint8_t spec_id = SPEC_CANCUN;   ///< rule set; only 17 (Cancun) is supported
    bool disable_eip3607 = false;         ///< default false: a sender with code is refused
};

/// The block the transaction runs in.
struct BlockEnv {
    std::uint64_t number = 0;
    Address coinbase{};
    std::uint64_t timestamp = 0;
    std::uint64_t gas_limit = 30'000'000;
    Uint256 base_fee;
    Uint256 difficulty;
    Bytes32 prevrandao{};              ///< the value of PREVRANDAO (0x44)
    std::uint64_t excess_blob_gas = 0;  ///< default 0: blob gas price 1
};

struct AccessListItem {
    Address address{};
    std::vector<Bytes32> storage_keys;
};

enum class TxType : std::uint8_t { Legacy = 0, AccessList = 1, Eip1559 = 2, Blob = 3 };

/// The transaction. `gas_price` is the price of a legacy or access-list
/// transaction and the max fee per gas otherwise.
struct TxEnv {
    TxType type = TxType::Legacy;
    Address caller{};
    std::uint64_t gas_limit = 0;
    Uint256 gas_price;
    std::optional<Uint256> priority_fee;  ///< none: the whole price above the base fee goes to the coinbase
    std::optional<Address> to;            ///< none: contract creation
    Uint256 value;
    Bytes data;
    std::optional<std::uint64_t> nonce;     ///< none: not compared with the account's nonce
    std::optional<std::uint64_t> chain_id;  ///< none: not compared with the configuration's
    std::vector<AccessListItem> access_list;
    std::vector<Bytes32> blob_hashes;
    Uint256 max_fee_per_blob_gas;
};

struct Env {
    CfgEnv cfg;
    BlockEnv block;
    TxEnv tx;
};

/// Code analyses (padded code and jump destinations) kept by code hash
/// across executions. Grows without bound; drop it to release memory.
class AnalysisCache {
public:
    AnalysisCache();
    ~AnalysisCache();
    AnalysisCache(const AnalysisCache&) = delete;
    AnalysisCache& operator=(const AnalysisCache&) = delete;
    /// The bytes its analyses hold (padded code and jump destination bits).
    [[nodiscard]] std::size_t held_bytes() const noexcept;
    struct Impl;
    [[nodiscard]] Impl& impl() noexcept { return *m_impl; }

private:
    std::unique_ptr<Impl> m_impl;
};

/// How the interpreter goes from one instruction to the next. Both run the
/// same instruction bodies and give the same results; they differ in speed
/// by compiler and processor.
enum class Dispatch : std::uint8_t {
    Switch,        ///< a switch over the opcode byte, back at its head after each instruction
    ComputedGoto,  ///< an indirect jump through a label table at the end of each instruction
};

/// What one execution may keep for the next on the same thread: the account
/// cache's table, the journal, one stack and memory per call depth, and the
/// buffers that call outputs and return data pass through.
/// With a context kept across executions, their setup allocates nothing once
/// the buffers have grown to the work's size. Holds memory up to the largest
/// execution seen; drop it to release that. Belongs to one thread at a time;
/// an execution leaves nothing in it that the next one can observe.
class ExecutionContext {
public:
    struct Options {
        Dispatch dispatch = Dispatch::ComputedGoto;  ///< default computed goto: the faster on gcc and x86-64
    };
    ExecutionContext();
    explicit ExecutionContext(Options options);
    ~ExecutionContext();
    ExecutionContext(const ExecutionContext&) = delete;
    ExecutionContext& operator=(const ExecutionContext&) = delete;

    [[nodiscard]] const Options& options() const noexcept { return m_options; }
    /// About the bytes it keeps for the next execution: its stacks, memories,
    /// buffers, journal and account table.
    [[nodiscard]] std::size_t held_bytes() const noexcept;
    struct Impl;
    [[nodiscard]] Impl& impl() noexcept { return *m_impl; }

private:
    Options m_options;
    std::unique_ptr<Impl> m_impl;
};

/// The blob gas price for an excess blob gas (EIP-4844's fake exponential).
[[nodiscard]] Uint256 blob_gas_price(std::uint64_t excess_blob_gas) noexcept;

/// Executes `env.tx` over `db` with the given precompiles. Either the
/// transaction is refused (InterpreterError::Kind::Transaction; nothing
/// changed), the reader failed (InterpreterError::Kind::Database), or it ran:
/// the outcome and the change set of every account it loaded. `cache` may be
/// null.
[[nodiscard]] Result<ExecutionOutput, InterpreterError> execute(Database& db, const Env& env,
                                                                const PrecompileTable& precompiles,
                                                                AnalysisCache* cache = nullptr);

/// The same, with the buffers of `context` (see ExecutionContext) and its
/// dispatch variant.
[[nodiscard]] Result<ExecutionOutput, InterpreterError> execute(Database& db, const Env& env,
                                                                const PrecompileTable& precompiles,
                                                                AnalysisCache* cache, ExecutionContext& context);

/// The mnemonic of an opcode ("ADD", "PUSH1"), or "UNDEFINED".
[[nodiscard]] std::string_view opcode_name(std::uint8_t opcode) noexcept;

}  // namespace tessaril::evm
