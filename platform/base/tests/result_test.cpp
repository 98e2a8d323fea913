/*
 * Exercises Result with distinct, equal, move-only and void value types, and TESSARIL_TRY through
 * two small parsers.
 */
#include "tessaril/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tessaril {
namespace {

enum class Fault { Bad, Worse };

Result<int, Fault> parse_digit(char c) {
    if (c < '0' || c > '9') return Fault::Bad;
    return c - '0';
}

Result<int, Fault> sum_two(char a, char b) {
    // With 'x' for a, the macro returns Fault::Bad from here and b is never parsed.
    int x = TESSARIL_TRY(parse_digit(a));
    int y = TESSARIL_TRY(parse_digit(b));
    return x + y;
}

TEST(Result, TryPropagatesTheFirstError) {
    EXPECT_EQ(*sum_two('3', '4'), 7);
    auto r = sum_two('x', '4');
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Fault::Bad);
}

TEST(Result, SameValueAndErrorTypeNeedsTheWrapper) {
    Result<std::string, std::string> ok = std::string("v");
    // Err marks the string as an error; a plain string would be stored as the value.
    Result<std::string, std::string> bad = Err{std::string("e")};
    EXPECT_TRUE(ok);
    EXPECT_EQ(*ok, "v");
    EXPECT_FALSE(bad);
    EXPECT_EQ(bad.error(), "e");
}

TEST(Result, HoldsMoveOnlyValues) {
    Result<std::unique_ptr<int>, Fault> r = std::make_unique<int>(5);
    ASSERT_TRUE(r);
    // The move selects the && overload of value(); the lvalue overload gives a T&, from which a
    // unique_ptr can't be copied.
    std::unique_ptr<int> p = std::move(r).value();
    EXPECT_EQ(*p, 5);
}

TEST(Result, VoidSpecialisation) {
    Result<void, Fault> ok;
    Result<void, Fault> bad = Fault::Worse;
    EXPECT_TRUE(ok);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), Fault::Worse);
}

}  // namespace
}  // namespace tessaril
