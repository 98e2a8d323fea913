#pragma once
// Runs Ethereum state-test files (the GeneralStateTests JSON format) through
// the interpreter for one fork and compares the post-state root and the logs
// hash of every case.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tessaril/evm_engine/evm.hpp"

namespace tessaril::evm::statetest {

struct Options {
    std::string fork = "Cancun";  ///< the key of `post` whose cases run
    Dispatch dispatch = Dispatch::ComputedGoto;  ///< the interpreter variant that runs them
};

struct Report {
    std::size_t files = 0;    ///< files with at least one case of the fork
    std::size_t passed = 0;
    std::size_t failed = 0;
    std::map<std::string, std::size_t> skipped;  ///< what was not run, by reason
    std::vector<std::string> failures;  ///< one line per failed case: file, test, indexes, what differed

    void merge(const Report& other);
};

/// One case of a state-test file made ready to run (for benchmarks).
struct PreparedCase {
    std::string name;                    ///< "<test> d<i> g<j> v<k>"
    std::shared_ptr<Database> database;  ///< reads the case's pre-state; never written
    Env env;
};

/// Every case of `fork` in `file`; on a malformed file, `error` says why and
/// the list is empty.
[[nodiscard]] std::vector<PreparedCase> prepare_cases(const std::filesystem::path& file, const std::string& fork,
                                                      std::string& error);

/// The standard precompiles as the runner installs them.
[[nodiscard]] const PrecompileTable& standard_precompiles();

/// Runs one file. A file that does not parse is one failure.
[[nodiscard]] Report run_file(const std::filesystem::path& file, const Options& options);
/// Runs a file, or every *.json file below a directory (sorted by path). A
/// path without a single case of the fork is one failure.
[[nodiscard]] Report run_path(const std::filesystem::path& path, const Options& options);

}  // namespace tessaril::evm::statetest
