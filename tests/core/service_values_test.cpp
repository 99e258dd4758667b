// The small readers every service shares: decimal header values, element
// type names, command-line defaults and the stage timer.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "OstrelCore/DTypeName.h"
#include "OstrelCore/DecimalValue.h"
#include "OstrelCore/RuntimeConfig.h"
#include "OstrelCore/StageTimer.h"

namespace mx = mlx::core;
using namespace ostrel;

TEST(DecimalValue, StrictSignedDigitsWithinInt64) {
  const std::optional<int64_t> none;
  const struct {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"256", 256},
      {"+5", 5},
      {"-3", -3},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", none},
      {"-9223372036854775809", none},
      {"99999999999999999999999", none},
      {"", none},
      {"+", none},
      {"-", none},
      {"abc", none},
      {" 5", none},
      {"5 ", none},
      {"1e3", none},
      {"0x10", none},
      {"+-1", none},
      {"1.0", none},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDecimalInteger(c.text), c.want) << "'" << c.text << "'";
}

TEST(DecimalValue, HeaderIsAbsentInvalidOrAValue) {
  // One readable value, then three that are present but unusable: empty, digits followed by
  // letters, and a number too large for int64.
  HeaderMap headers{{"x-max-tokens", "+12"}, {"x-empty", ""}, {"x-bad", "12abc"}, {"x-huge", "99999999999999999999"}};
  auto h = readDecimalHeader(headers, "x-max-tokens");
  EXPECT_EQ(h.state, DecimalHeader::State::value);
  EXPECT_EQ(h.valueOr(256), 12);
  // An unusable header still counts as present. valueOr gives 256 for it just as for an absent
  // one, so a caller that wants to refuse bad input has to look at the state.
  for (const char* name : {"x-empty", "x-bad", "x-huge"}) {
    auto bad = readDecimalHeader(headers, name);
    EXPECT_EQ(bad.state, DecimalHeader::State::invalid) << name;
    EXPECT_TRUE(bad.present());
    EXPECT_EQ(bad.valueOr(256), 256);
  }
  auto absent = readDecimalHeader(headers, "x-other");
  EXPECT_EQ(absent.state, DecimalHeader::State::absent);
  EXPECT_FALSE(absent.present());
  EXPECT_EQ(absent.valueOr(256), 256);
}

TEST(DTypeName, NamesAndTheInferenceSetting) {
  // Short and long names are both understood, in upper, lower or mixed case.
  EXPECT_EQ(dtypeFromName("FP32"), mx::float32);
  EXPECT_EQ(dtypeFromName("float16"), mx::float16);
  EXPECT_EQ(dtypeFromName("Bf16"), mx::bfloat16);
  EXPECT_EQ(dtypeFromName("half"), std::nullopt);
  EXPECT_EQ(dtypeFromName(""), std::nullopt);
  // The way back gives the long name, so bf16 would not survive a round trip as text.
  EXPECT_EQ(dtypeName(mx::bfloat16), "bfloat16");

  const struct {
    // No value stands for an unset variable, which takes the default silently. An empty string is
    // a set variable with an unknown name, so it warns.
    std::optional<std::string> value;
    mx::Dtype want;
    const char* warning;  // "" for none
  } cases[] = {
      {std::nullopt, mx::bfloat16, ""},
      {"FP32", mx::float32, ""},
      {"bf16", mx::bfloat16, ""},
      // Known to the parser but not offered by this service.
      {"float16", mx::bfloat16, "Unknown X_INFERENCE_DTYPE='float16'; using bfloat16\n"},
      {"", mx::bfloat16, "Unknown X_INFERENCE_DTYPE=''; using bfloat16\n"},
      {"Half", mx::bfloat16, "Unknown X_INFERENCE_DTYPE='Half'; using bfloat16\n"},
  };
  for (const auto& c : cases) {
    // Reading the captured text also ends the capture, so each row starts its own and sees only
    // its own warning.
    testing::internal::CaptureStderr();
    // The list at the end holds the types on offer. float16 is missing from it, so that name ends
    // in the bfloat16 default with a warning.
    EXPECT_EQ(inferenceDTypeSetting("X_INFERENCE_DTYPE", c.value, mx::bfloat16, {mx::float32, mx::bfloat16}), c.want);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning) << c.value.value_or("<unset>");
  }
}

TEST(ServiceDefaults, UsageAndParsingComeFromOneRecord) {
  ServiceDefaults lumbrac{"lumbrac", "<dir>", 8140, "parakeet_tdt_q4_mlx"};
  EXPECT_EQ(lumbrac.usage(),
            "Usage: lumbrac --model <dir> [--host 127.0.0.1] [--port 8140] [--runtime-mode parakeet_tdt_q4_mlx]");
  // The fifth value adds [--describe-only] to the usage; the record above leaves it out and gets
  // no such part.
  ServiceDefaults saffrin{"saffrin", "<dir-or-repo>", 8120, "fp16_mlx", true};
  EXPECT_EQ(saffrin.usage(),
            "Usage: saffrin --model <dir-or-repo> [--host 127.0.0.1] [--port 8120] [--runtime-mode fp16_mlx] "
            "[--describe-only]");

  // Parsing takes the same record that printed the usage, so the defaults a user reads there are
  // the ones in force.
  auto parsed = HelperRuntimeConfig::parse({"/bin/lumbrac", "--model", "m"}, lumbrac);
  EXPECT_EQ(parsed.host, "127.0.0.1");
  EXPECT_EQ(parsed.port, 8140);
  EXPECT_EQ(parsed.runtimeMode, "parakeet_tdt_q4_mlx");
  try {
    HelperRuntimeConfig::parse({"/bin/lumbrac"}, lumbrac);
    ADD_FAILURE() << "expected the usage error";
  } catch (const HelperRuntimeError& e) {
    EXPECT_EQ(e.description(), lumbrac.usage());
  }
}

TEST(StageTimer, LapsAddUpToTheElapsedTime) {
  StageTimer timer;
  // volatile keeps the compiler from dropping the loop, so the first lap has real work to measure.
  volatile double sink = 0;
  for (int i = 0; i < 100000; ++i) sink = sink + i;
  const double a = timer.lapSeconds();
  // This lap starts where the first one ended. The total is read after both, so it can't be less
  // than their sum.
  const double b = timer.lapSeconds();
  EXPECT_GE(a, 0.0);
  EXPECT_GE(b, 0.0);
  EXPECT_GE(timer.elapsedSeconds(), a + b);
  timer.restart();
  // The extra second leaves room for a pause between the restart and this reading.
  EXPECT_LE(timer.elapsedSeconds(), a + b + 1.0);
}
