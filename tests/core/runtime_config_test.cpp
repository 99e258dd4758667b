/*
 * Checks how command-line arguments and environment switches turn into service settings, and that
 * a warm-up step obeys its switch. The parsing tests go through parseArgs, which supplies a
 * program path and fixed fallbacks, so an expected value is either a text from the test or one of
 * those fallbacks. The flag table passes its own map of variables, while the warm-up test changes
 * the real process environment and removes its variable again at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "OstrelCore/RuntimeConfig.h"
#include "OstrelCore/Warmup.h"

using namespace ostrel;

namespace {
// The fallback port 8140 is not among the ports the tests pass in, so a result of 8140 shows that
// the given text was refused or missing.
HelperRuntimeConfig parseArgs(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/service");
  return HelperRuntimeConfig::parse(args, "127.0.0.1", 8140, "mode_default", "usage: service --model DIR");
}
}  // namespace

TEST(RuntimeConfig, OptionsAnywhereFirstWins) {
  // The loose word is skipped, and the later --model and --port lose to the earlier ones, so
  // /other and 1 must not show up.
  const auto c = parseArgs({"stray", "--model", "/m", "--port", "9000", "--host", "0.0.0.0",
                            "--runtime-mode", "fast", "--model", "/other", "--port", "1"});
  EXPECT_EQ(c.modelSpec, "/m");
  EXPECT_EQ(c.host, "0.0.0.0");
  EXPECT_EQ(c.port, 9000);
  EXPECT_EQ(c.runtimeMode, "fast");

  const auto defaults = parseArgs({"--model", "dir"});
  EXPECT_EQ(defaults.host, "127.0.0.1");
  EXPECT_EQ(defaults.port, 8140);
  EXPECT_EQ(defaults.runtimeMode, "mode_default");

  // One element can be both a value and an option name.
  const auto shared = parseArgs({"--model", "--port", "9000"});
  EXPECT_EQ(shared.modelSpec, "--port");
  EXPECT_EQ(shared.port, 9000);
}

TEST(RuntimeConfig, MissingModelIsInvalidArguments) {
  // Four ways to have no model: no arguments, the name with nothing after it, the form joined by
  // an equals sign, and the name in the wrong case.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--model"}, {"--model=dir"}, {"--MODEL", "x"}}) {
    try {
      parseArgs(args);
      FAIL() << "parsed without --model";
    } catch (const HelperRuntimeError& error) {
      EXPECT_EQ(error.kind(), HelperRuntimeError::Kind::invalidArguments);
      EXPECT_EQ(error.description(), "usage: service --model DIR");
      EXPECT_STREQ(error.what(), "usage: service --model DIR");
    }
  }
}

TEST(RuntimeConfig, PortTexts) {
  // A text counts if it is one optional sign and digits with a value from 0 to 65535. So -0 gives
  // 0, while -1 and 65536 give the fallback.
  const std::pair<std::string, int> cases[] = {
      {"70000", 8140}, {"abc", 8140}, {"-1", 8140}, {"", 8140},  {"+8080", 8080}, {"08080", 8080},
      {"-0", 0},       {"-000", 0},   {"65535", 65535}, {"65536", 8140}, {"+", 8140}, {"+-1", 8140},
      {" 80", 8140},   {"80 ", 8140}, {"99999999999999999999", 8140},
  };
  for (const auto& [text, port] : cases) {
    EXPECT_EQ(parseArgs({"--model", "m", "--port", text}).port, port) << "'" << text << "'";
  }
  // Unlike --model, a --port with nothing after it is no error.
  EXPECT_EQ(parseArgs({"--model", "m", "--port"}).port, 8140);
}

TEST(RuntimeEnv, FlagValues) {
  // Here -1 marks a text that is not recognised, which must give back the fallback, whichever it
  // is.
  const std::pair<std::string, int> cases[] = {
      {"1", 1}, {"true", 1}, {"TRUE", 1}, {"Yes", 1}, {"ON", 1}, {"0", 0}, {"false", 0},
      {"no", 0}, {"Off", 0}, {" 1", -1}, {"2", -1}, {"", -1}, {"enabled", -1},
  };
  for (bool fallback : {false, true}) {
    for (const auto& [value, expected] : cases) {
      const bool want = expected < 0 ? fallback : expected == 1;
      EXPECT_EQ(RuntimeEnv::flag("SWITCH", fallback, {{"SWITCH", value}}), want) << "'" << value << "'";
    }
    // Names are matched by exact case, although values are not.
    EXPECT_EQ(RuntimeEnv::flag("SWITCH", fallback, {{"switch", "1"}}), fallback);
  }
}

TEST(Warmup, RunsOnlyWhenSwitchedOn) {
  int runs = 0;
  ::setenv("OSTREL_TEST_PREWARM", "off", 1);
  EXPECT_FALSE(Warmup::runIfEnabled("OSTREL_TEST_PREWARM", true, [&] { ++runs; }));
  EXPECT_EQ(runs, 0);
  ::unsetenv("OSTREL_TEST_PREWARM");
  // With the variable unset the second argument decides: false skips the work, true runs it and
  // returns the seconds taken.
  EXPECT_FALSE(Warmup::runIfEnabled("OSTREL_TEST_PREWARM", false, [&] { ++runs; }));
  const auto seconds = Warmup::runIfEnabled("OSTREL_TEST_PREWARM", true, [&] { ++runs; });
  ASSERT_TRUE(seconds);
  EXPECT_GE(*seconds, 0.0);
  EXPECT_EQ(runs, 1);
  ::setenv("OSTREL_TEST_PREWARM", "Yes", 1);
  EXPECT_TRUE(RuntimeEnv::flag("OSTREL_TEST_PREWARM", false));
  ::unsetenv("OSTREL_TEST_PREWARM");
}

TEST(RuntimeConfig, ProcessArgumentsStartWithProgramPath) {
  const auto args = processArguments();
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args.front().find("runtime_config_test"), std::string::npos);
}
