#pragma once
// Runs Ethereum state-test files (the GeneralStateTests JSON format) through
// the interpreter for one fork and compares the post-state root and the logs
// hash of every case.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tessaril::evm::statetest {

struct Options {
    std::string fork = "Cancun";  ///< the key of `post` whose cases run
};

struct Report {
    std::size_t files = 0;    ///< files with at least one case of the fork
    std::size_t passed = 0;
    std::size_t failed = 0;
    std::vector<std::string> failures;  ///< one line per failed case: file, test, indexes, what differed

    void merge(const Report& other);
};

/// Runs one file. A file that does not parse is one failure.
[[nodiscard]] Report run_file(const std::filesystem::path& file, const Options& options);
/// Runs a file, or every *.json file below a directory (sorted by path).
[[nodiscard]] Report run_path(const std::filesystem::path& path, const Options& options);

}  // namespace tessaril::evm::statetest
