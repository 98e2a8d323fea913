/*
 * Checks how log filter strings turn into per-target thresholds. Tables of cases go through
 * Filter::parse or Filter::from_env, and the resulting filter is asked whether a level is enabled
 * for a target. Parsing refuses the entire string when one directive is malformed, whereas reading
 * from the environment drops to info instead. The environment test changes the process
 * environment, so it works on a variable of its own and unsets it at the end.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "tessaril/log.hpp"

namespace tessaril::log {
namespace {

TEST(LogFilter, ParsesDirectivesOrRefusesTheWhole) {
    struct Case {
        const char* text;
        bool ok;
    };
    const Case CASES[] = {
        {"info", true},
        {"DEBUG", true},
        {"off", true},
        {"tessaril_consensus=debug", true},
        {"warn,tessaril_consensus::chain=trace,tessaril_p2p=off", true},
        {" info , tessaril=debug ", true},
        {"tessaril_evm", true},            // target alone: trace
        {"info,", true},                   // an empty directive is skipped
        {"verbose", true},                 // not a level name, so a target directive
        {"tessaril=loud", false},
        {"=info", false},
        {"tessaril[span]=info", false},
        {"a=b=c", false},
        {"", false},
        {" , ", false},
        {"caf\xc3\xa9=info", false},
        {"\xff", false},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(static_cast<bool>(Filter::parse(c.text)), c.ok);
    }
    // The first directive is good, so the message must quote the offending directive alone and not
    // the input as a whole.
    auto bad = Filter::parse("info,tessaril=loud");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid filter directive `tessaril=loud`");
}

TEST(LogFilter, LongestMatchingTargetWins) {
    auto f = Filter::parse("warn,tessaril_consensus=debug,tessaril_consensus::chain=error,tessaril_p2p=off");
    ASSERT_TRUE(f);
    struct Case {
        Level level;
        const char* target;
        bool enabled;
    };
    // tessaril_consensus::validator matches only tessaril_consensus and gets debug.
    // tessaril_consensus::chain matches two directives and takes the longer one, error, so its
    // Warn is refused. Plain tessaril matches no target and falls to the bare warn.
    const Case CASES[] = {
        {Level::Warn, "tessaril", true},
        {Level::Info, "tessaril", false},
        {Level::Debug, "tessaril_consensus::validator", true},
        {Level::Trace, "tessaril_consensus::validator", false},
        {Level::Warn, "tessaril_consensus::chain", false},
        {Level::Error, "tessaril_consensus::chain", true},
        {Level::Error, "tessaril_p2p::network", false},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(f->enabled(c.level, c.target), c.enabled);
    }
    // The most verbose of warn, debug, error and off is debug, although the bare level is only
    // warn.
    EXPECT_EQ(f->max_level(), LevelFilter::Debug);

    auto only_target = Filter::parse("tessaril_p2p=debug");
    ASSERT_TRUE(only_target);
    EXPECT_TRUE(only_target->enabled(Level::Debug, "tessaril_p2p"));
    EXPECT_FALSE(only_target->enabled(Level::Error, "tessaril"));  // no bare level: other targets off

    auto later = Filter::parse("tessaril=debug,tessaril=error");
    ASSERT_TRUE(later);
    EXPECT_FALSE(later->enabled(Level::Warn, "tessaril"));  // the later directive for a target wins
}

TEST(LogFilter, EnvironmentFallsBackToInfo) {
    constexpr const char* VAR = "TESSARIL_LOG_FILTER_TEST";
    struct Case {
        const char* name;
        const char* value;  // null: unset
        bool debug_on;
        bool info_on;
    };
    const Case CASES[] = {
        {"unset", nullptr, false, true},
        {"empty", "", false, true},
        {"valid", "debug", true, true},
        {"one malformed directive among good ones", "debug,tessaril=loud", false, true},
        {"not UTF-8", "debug,\xff", false, true},
        {"off", "off", false, false},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        // A null value selects unsetenv, which keeps "unset" and "empty" apart as two cases.
        if (c.value) ::setenv(VAR, c.value, 1);
        else ::unsetenv(VAR);
        const Filter f = Filter::from_env(VAR);
        EXPECT_EQ(f.enabled(Level::Debug, "tessaril"), c.debug_on);
        EXPECT_EQ(f.enabled(Level::Info, "tessaril"), c.info_on);
        // Error follows info_on, so the "off" row also proves that errors are silenced.
        EXPECT_TRUE(c.info_on == f.enabled(Level::Error, "tessaril"));
    }
    ::unsetenv(VAR);
}

}  // namespace
}  // namespace tessaril::log
