/*
 * Checks the report layout against exact strings, then the chain that context builds on a bare
 * Error, and last the free context function on Results. DbError and open_db play a module with an
 * error type of its own, so those Result cases pass through Error::from before the chain grows.
 */
#include "tessaril/error.hpp"

#include <gtest/gtest.h>

namespace tessaril {
namespace {

// Offers the message() member that Error::from requires, and so enters a chain through its display
// text.
struct DbError {
    std::string detail;
    [[nodiscard]] std::string message() const { return "rocksdb error: " + detail; }
};

Result<int, DbError> open_db(bool ok) {
    if (ok) return 7;
    return DbError{"IO error: lock"};
}

TEST(Error, ReportForms) {
    struct Case {
        const char* name;
        Error error;
        const char* report;
    };
    const Case CASES[] = {
        {"no cause: the message alone, no Caused by block", Error("config file unreadable"),
         "config file unreadable"},
        {"one cause indented by four blanks", Error("IO error").context("opening database"),
         "opening database\n\nCaused by:\n    IO error"},
        {"two causes numbered from 0 in five columns",
         Error("permission denied").context("reading validator.key").context("starting node"),
         "starting node\n\nCaused by:\n    0: reading validator.key\n    1: permission denied"},
        {"ten causes keep the numbers right-aligned",
         [] {
             const char* outer[] = {"top", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9"};
             Error e("c10");
             // Wraps from the inside out: c9 is added first and top last, which leaves top as the
             // message and c1 to c10 as causes 0 to 9.
             for (int i = 9; i >= 0; --i) e = std::move(e).context(outer[i]);
             return e;
         }(),
         "top\n\nCaused by:\n    0: c1\n    1: c2\n    2: c3\n    3: c4\n    4: c5\n    5: c6\n    6: c7\n"
         "    7: c8\n    8: c9\n    9: c10"},
        {"a multi-line single cause keeps its column",
         Error("TOML parse error at line 1, column 5\n  |\n1 | a = \n  |     ^\ninvalid string").context("loading config"),
         "loading config\n\nCaused by:\n    TOML parse error at line 1, column 5\n      |\n    1 | a = \n      |     ^\n"
         "    invalid string"},
        {"a multi-line numbered cause keeps its column",
         Error("inner").context("line one\nline two").context("outer"),
         "outer\n\nCaused by:\n    0: line one\n       line two\n    1: inner"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.report(), c.report);
        EXPECT_EQ(c.error.exit_message(), "Error: " + std::string(c.report) + "\n");
    }
}

TEST(Error, ContextChainAndDisplay) {
    const Error base("IO error");
    const Error wrapped = base.context("opening database");
    EXPECT_EQ(base.message(), "IO error");  // the const& overload leaves the original alone
    EXPECT_EQ(wrapped.message(), "opening database");
    ASSERT_EQ(wrapped.causes().size(), 1u);
    EXPECT_EQ(wrapped.causes()[0], "IO error");
    EXPECT_TRUE(base.causes().empty());
}

TEST(Error, ContextOnResults) {
    auto ok = context(open_db(true), "opening database");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 7);

    // The DbError's text becomes the innermost message here and the given text goes in front of
    // it, so there is one cause and no numbering.
    auto failed = context(open_db(false), "opening database");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().report(), "opening database\n\nCaused by:\n    rocksdb error: IO error: lock");

    // A generic error keeps its whole chain under the new context.
    auto again = context(std::move(failed), "starting node");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().report(),
              "starting node\n\nCaused by:\n    0: opening database\n    1: rocksdb error: IO error: lock");

    // A void Result has no value to pass on, so context takes its other success branch and returns
    // an empty Result; the last check below covers that branch.
    Result<void, DbError> void_failed = DbError{"x"};
    auto v = context(std::move(void_failed), "flushing");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "flushing");
    EXPECT_TRUE(context(Result<void, DbError>{}, "flushing"));
}

}  // namespace
}  // namespace tessaril
