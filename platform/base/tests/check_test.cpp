/*
 * Covers both sides of the check macros: the stop with its printed text, and the silent pass.
 */
#include "tessaril/check.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(CheckDeathTest, StopsWithMessageAndExpression) {
    const std::string text = "Round must be defined";
    // The second argument is a regular expression, hence the escaped plus; it is matched against
    // the dying process's stderr.
    EXPECT_DEATH(TESSARIL_CHECK_MSG(1 + 1 == 3, text), "Round must be defined\ninternal invariant broken: 1 \\+ 1 == 3");
    EXPECT_DEATH(TESSARIL_CHECK(1 + 1 == 3), "internal invariant broken: 1 \\+ 1 == 3");
}

TEST(Check, MessageIsNotEvaluatedWhenTheCheckHolds) {
    int evaluated = 0;
    auto message = [&] {
        ++evaluated;
        return std::string("never");
    };
    TESSARIL_CHECK_MSG(true, message());
    EXPECT_EQ(evaluated, 0);
}

}  // namespace
