// The standard EVM workloads (snailtracer, blake2b, sha1, weierstrudel, swap
// math, structarray, the micro cases), one benchmark per transaction variant.
// Their expected post-states follow older rules, so this times them only;
// the gas each run uses is fixed, so gas/s compares across interpreters.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "statetest.hpp"
#include "tessaril/evm/evm.hpp"

namespace {

namespace st = tessaril::evm::statetest;
namespace evm = tessaril::evm;

// The cache and context are kept across iterations, as a node keeps them
// across the transactions of a block.
void run_case(benchmark::State& state, std::shared_ptr<st::PreparedCase> c, evm::Dispatch dispatch) {
    evm::AnalysisCache cache;
    evm::ExecutionContext context(evm::ExecutionContext::Options{.dispatch = dispatch});
    std::uint64_t gas = 0;
    for (auto _ : state) {
        auto out = evm::execute(*c->database, c->env, st::standard_precompiles(), &cache, context);
        if (!out) {
            state.SkipWithError(out.error().message().c_str());
            return;
        }
        gas = std::visit([](const auto& r) { return r.gas_used; }, out->result);
        benchmark::DoNotOptimize(out->changes.data());
    }
    state.counters["gas"] = static_cast<double>(gas);
    state.counters["gas/s"] =
        benchmark::Counter(static_cast<double>(gas) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

const bool REGISTERED = [] {
    const std::filesystem::path root = std::filesystem::path(TESSARIL_CONFORMANCE_DIR) / "evm-benchmarks" / "benchmarks";
    for (const char* group : {"main", "micro"}) {
        std::error_code ec;
        std::vector<std::filesystem::path> files;
        for (const auto& e : std::filesystem::directory_iterator(root / group, ec))
            if (e.path().extension() == ".json") files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            std::string error;
            for (auto& c : st::prepare_cases(f, "London", error)) {
                auto shared = std::make_shared<st::PreparedCase>(std::move(c));
                const std::string name = std::string(group) + "/" + shared->name;
                benchmark::RegisterBenchmark((name + "/ours").c_str(), run_case, shared, evm::Dispatch::ComputedGoto)
                    ->Unit(benchmark::kMicrosecond);
                benchmark::RegisterBenchmark((name + "/ours_switch").c_str(), run_case, shared, evm::Dispatch::Switch)
                    ->Unit(benchmark::kMicrosecond);
            }
        }
    }
    return true;
}();

}  // namespace
