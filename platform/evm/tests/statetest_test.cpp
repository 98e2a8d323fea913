// The state-test runner's own verdicts, on a small committed fixture.

#include <gtest/gtest.h>

#include <string>

#include "statetest.hpp"

namespace tessaril::evm::statetest {
namespace {

const std::string FIXTURE = std::string(TESSARIL_TEST_DATA_DIR) + "/set_code_transaction.json";

std::string failure_of(const Report& report, const std::string& test) {
    for (const auto& line : report.failures)
        if (line.find(" " + test + " ") != std::string::npos) return line;
    return {};
}

// A set-code transaction (its authorization list) cannot be carried: it is a
// refusal, agreeing with a fixture that expects one and failing one that
// expects it to run. Without the list the same transfer runs, so the refusal
// comes from the list alone.
TEST(StateTestRunner, RefusesSetCodeTransactions) {
    for (const Dispatch dispatch : {Dispatch::ComputedGoto, Dispatch::Switch}) {
        const Report report = run_file(FIXTURE, Options{.dispatch = dispatch});
        EXPECT_EQ(report.files, 1u);
        EXPECT_EQ(report.passed, 1u);
        EXPECT_EQ(report.failed, 2u);
        EXPECT_EQ(failure_of(report, "setCodeRefusedAsExpected"), "");

        const std::string unexpected = failure_of(report, "setCodeExpectedToRun");
        EXPECT_NE(unexpected.find("unexpected refusal: refused: type 4 (set-code) transaction is not carried"),
                  std::string::npos)
            << unexpected;
        const std::string ran = failure_of(report, "sameTransferWithoutList");
        EXPECT_NE(ran.find("expected TransactionException.TYPE_4_TX_PRE_FORK, got success"), std::string::npos) << ran;

        ASSERT_EQ(report.skipped.size(), 1u);
        EXPECT_EQ(report.skipped.begin()->first, "test without a Cancun post-state (whole test)");
        EXPECT_EQ(report.skipped.begin()->second, 1u);
    }
}

// A path without a single case of the fork fails naming the path: a folder
// without state-test files, a file whose tests are all for another fork, a
// path that does not exist.
TEST(StateTestRunner, NoCaseIsAFailure) {
    const std::string data = TESSARIL_TEST_DATA_DIR;
    struct Case {
        std::string path;
        std::string fork;
    };
    const Case cases[] = {
        {data + "/no-such-folder", "Cancun"},
        {data + "/empty", "Cancun"},
        {FIXTURE, "Prague"},
    };
    for (const auto& [path, fork] : cases) {
        const Report report = run_path(path, Options{.fork = fork});
        EXPECT_EQ(report.passed, 0u) << path;
        ASSERT_EQ(report.failed, 1u) << path;
        ASSERT_EQ(report.failures.size(), 1u) << path;
        EXPECT_EQ(report.failures[0].rfind(path + ": ", 0), 0u) << report.failures[0];
    }
}

}  // namespace
}  // namespace tessaril::evm::statetest
