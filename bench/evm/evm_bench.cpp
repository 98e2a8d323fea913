// The standard EVM workloads (snailtracer, blake2b, sha1, weierstrudel, swap
// math, structarray, the micro cases), one benchmark per transaction variant.
// Their expected post-states follow older rules, so this times them only;
// the gas each run uses is fixed, so gas/s compares across interpreters.
// Beside them: contracts compiled with solc (data/contracts.json, made by
// tools/oracles/evm_bench_contracts.mjs) and the code-analysis pass in
// bytes of code per second. Each execution case runs on both dispatches:
// `/ours` is computed goto (the default), `/ours_switch` the switch loop.
// `/ours_call` times the same work as one bare message call (the shape
// evmone's benchmark times: no transaction validation, fee or warming), so
// `/ours` minus `/ours_call` is the per-transaction fixed cost; the
// `overhead/stop` case, a call of code that only stops, shows it alone.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "statetest.hpp"
#include "tessaril/evm_engine/evm.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/keccak.hpp"
#include "vm.hpp"

namespace {

namespace st = tessaril::evm::statetest;
namespace evm = tessaril::evm;

// The cache and context are kept across iterations, as a node keeps them
// across the transactions of a block.
void run_case(benchmark::State& state, std::shared_ptr<st::PreparedCase> c, evm::Dispatch dispatch,
              bool must_succeed = false) {
    evm::AnalysisCache cache;
    evm::ExecutionContext context(evm::ExecutionContext::Options{.dispatch = dispatch});
    std::uint64_t gas = 0;
    for (auto _ : state) {
        auto out = evm::execute(*c->database, c->env, st::standard_precompiles(), &cache, context);
        if (!out) {
            state.SkipWithError(out.error().message().c_str());
            return;
        }
        if (must_succeed && !std::holds_alternative<evm::Success>(out->result)) {
            state.SkipWithError("the call did not succeed");
            return;
        }
        gas = std::visit([](const auto& r) { return r.gas_used; }, out->result);
        benchmark::DoNotOptimize(out->changes.data());
    }
    state.counters["gas"] = static_cast<double>(gas);
    state.counters["gas/s"] =
        benchmark::Counter(static_cast<double>(gas) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

std::uint64_t intrinsic_gas(const evm::TxEnv& tx) {
    std::uint64_t gas = 21000;
    for (const std::uint8_t b : tx.data) gas += b == 0 ? 4 : 16;
    for (const auto& item : tx.access_list) gas += 2400 + 1900 * static_cast<std::uint64_t>(item.storage_keys.size());
    return gas;
}

// The transaction's call without the transaction: the sender and the called
// account warm, as in a transaction, then one message call with the gas a
// transaction leaves after its intrinsic cost.
void run_call(benchmark::State& state, std::shared_ptr<st::PreparedCase> c) {
    const evm::TxEnv& tx = c->env.tx;
    if (!tx.to) {
        state.SkipWithError("a creation has no bare-call shape");
        return;
    }
    evm::AnalysisCache cache;
    evm::ExecutionContext context;
    evm::detail::Message msg;
    msg.kind = evm::detail::CallKind::Call;
    msg.gas = static_cast<std::int64_t>(tx.gas_limit - intrinsic_gas(tx));
    msg.caller = tx.caller;
    msg.recipient = *tx.to;
    msg.code_address = *tx.to;
    msg.value = tx.value;
    msg.input = tx.data;
    std::int64_t gas = 0;
    for (auto _ : state) {
        evm::detail::Vm vm(*c->database, c->env, st::standard_precompiles(), &cache, &context.impl().work,
                           context.options().dispatch);
        evm::detail::Account* from = vm.load(tx.caller);
        evm::detail::Account* to = vm.load(*tx.to);
        if (from == nullptr || to == nullptr) {
            state.SkipWithError("the state reader failed");
            return;
        }
        from->warm = true;
        to->warm = true;
        const evm::detail::CallResult r = vm.call(msg);
        if (r.status == evm::detail::Status::Fatal) {
            state.SkipWithError("the state reader failed");
            return;
        }
        gas = msg.gas - r.gas_left;
        benchmark::DoNotOptimize(r.output.data());
    }
    state.counters["gas"] = static_cast<double>(gas);
    state.counters["gas/s"] =
        benchmark::Counter(static_cast<double>(gas) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

/// Both shapes and both dispatches of one case.
void register_case(const std::string& name, const std::shared_ptr<st::PreparedCase>& c, bool must_succeed) {
    benchmark::RegisterBenchmark((name + "/ours").c_str(), run_case, c, evm::Dispatch::ComputedGoto, must_succeed)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((name + "/ours_switch").c_str(), run_case, c, evm::Dispatch::Switch, must_succeed)
        ->Unit(benchmark::kMicrosecond);
    if (c->env.tx.to) benchmark::RegisterBenchmark((name + "/ours_call").c_str(), run_call, c)->Unit(benchmark::kMicrosecond);
}

/// The state of a compiled-contract case: a funded sender and the contract
/// over an empty storage.
class ContractDatabase final : public evm::Database {
public:
    ContractDatabase(const evm::Address& sender, const evm::Address& contract, tessaril::Bytes code)
        : m_sender(sender), m_contract(contract), m_code(std::move(code)), m_hash(tessaril::keccak::keccak256(m_code)) {}
    tessaril::Result<std::optional<evm::AccountInfo>, evm::DatabaseError> basic(const evm::Address& a) override {
        evm::AccountInfo info;
        if (a == m_sender) {
            info.balance = tessaril::Uint256(1) << 200;
            return std::optional<evm::AccountInfo>(std::move(info));
        }
        if (a != m_contract) return std::optional<evm::AccountInfo>{};
        info.nonce = 1;
        info.code_hash = m_hash;
        info.code = m_code;
        return std::optional<evm::AccountInfo>(std::move(info));
    }
    tessaril::Result<tessaril::Bytes, evm::DatabaseError> code_by_hash(const evm::Bytes32& h) override {
        return h == m_hash ? m_code : tessaril::Bytes{};
    }
    tessaril::Result<tessaril::Uint256, evm::DatabaseError> storage(const evm::Address&, const tessaril::Uint256&) override {
        return tessaril::Uint256{};
    }
    tessaril::Result<evm::Bytes32, evm::DatabaseError> block_hash(std::uint64_t) override { return evm::Bytes32{}; }

private:
    evm::Address m_sender, m_contract;
    tessaril::Bytes m_code;
    evm::Bytes32 m_hash;
};

tessaril::Bytes decode_hex(const std::string& text) {
    auto r = tessaril::hex::decode(tessaril::hex::strip_prefix(text));
    return r ? std::move(*r) : tessaril::Bytes{};
}

std::shared_ptr<st::PreparedCase> contract_case(std::string name, tessaril::Bytes code, std::uint64_t gas_limit,
                                                tessaril::Bytes calldata) {
    auto pc = std::make_shared<st::PreparedCase>();
    evm::Address sender{}, contract{};
    sender[19] = 0x5e;
    contract[18] = 0xc0;
    contract[19] = 0xde;
    pc->name = std::move(name);
    pc->database = std::make_shared<ContractDatabase>(sender, contract, std::move(code));
    pc->env.block.number = 1;
    pc->env.block.gas_limit = gas_limit;
    pc->env.tx.caller = sender;
    pc->env.tx.to = contract;
    pc->env.tx.gas_limit = gas_limit;
    pc->env.tx.data = std::move(calldata);
    return pc;
}

void register_contracts() {
    // Code that only stops: what remains is the fixed cost of each shape.
    register_case("overhead/stop", contract_case("stop", tessaril::Bytes{0x00}, 100'000, {}), true);
    std::ifstream in(std::filesystem::path(TESSARIL_BENCH_DATA_DIR) / "contracts.json");
    if (!in) return;
    const auto doc = nlohmann::json::parse(in, nullptr, false);
    if (doc.is_discarded()) return;
    for (const auto& c : doc.at("cases")) {
        auto pc = contract_case(c.at("name").get<std::string>(), decode_hex(c.at("code").get<std::string>()),
                                c.at("gas_limit").get<std::uint64_t>(), decode_hex(c.at("calldata").get<std::string>()));
        register_case("solidity/" + pc->name, pc, true);
    }
}

// Jump-destination analysis of a contract's code, as on the first call to a
// code hash the cache has not seen.
void analyze_code(benchmark::State& state, tessaril::Bytes code) {
    for (auto _ : state) {
        auto a = evm::detail::analyze(code);
        benchmark::DoNotOptimize(a->jumpdests.data());
    }
    state.counters["code_bytes"] = static_cast<double>(code.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(code.size()));
}

const bool REGISTERED = [] {
    // Codes for the analysis benchmark: the called contract of each main
    // workload, one per file.
    std::map<std::string, tessaril::Bytes> codes;
    const std::filesystem::path root = std::filesystem::path(TESSARIL_CONFORMANCE_DIR) / "evm-benchmarks" / "benchmarks";
    for (const char* group : {"main", "micro"}) {
        std::error_code ec;
        std::vector<std::filesystem::path> files;
        for (const auto& e : std::filesystem::directory_iterator(root / group, ec))
            if (e.path().extension() == ".json") files.push_back(e.path());
        // Timing a subset without saying so would make figures incomparable.
        if (files.empty()) {
            std::fprintf(stderr, "conformance fixture missing: %s/evm-benchmarks/benchmarks/%s\n",
                         TESSARIL_CONFORMANCE_SHOWN, group);
            std::exit(1);
        }
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            std::string error;
            for (auto& c : st::prepare_cases(f, "London", error)) {
                auto shared = std::make_shared<st::PreparedCase>(std::move(c));
                if (std::string(group) == "main" && shared->env.tx.to) {
                    auto info = shared->database->basic(*shared->env.tx.to);
                    if (info && *info && (*info)->code) codes[f.stem().string()] = *(*info)->code;
                }
                register_case(std::string(group) + "/" + shared->name, shared, false);
            }
        }
    }
    register_contracts();
    for (auto& [name, code] : codes)
        benchmark::RegisterBenchmark(("analysis/" + name).c_str(), analyze_code, code)->Unit(benchmark::kMicrosecond);
    return true;
}();

}  // namespace
