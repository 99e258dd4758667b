// The runtime behind the endpoint, called directly: headers, body
// decoding, the reply object and its profile, a client that left while its
// request waited, and the describe-only text.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "OstrelCore/HTTPMessage.h"
#include "saffrin/DemoModel.h"
#include "saffrin/SaffrinRuntime.h"

namespace fs = std::filesystem;
using namespace saffrin;

namespace {

class SaffrinRuntimeOnDemo : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder = fs::temp_directory_path() / ("saffrin_runtime_" + std::to_string(::getpid()));
    writeDemoModel(folder.string());
  }
  static void TearDownTestSuite() { fs::remove_all(folder); }
  static inline fs::path folder;
};

ostrel::HTTPRequest request(const std::vector<float>& samples, ostrel::HeaderMap headers = {}) {
  ostrel::HTTPRequest r;
  r.method = "POST";
  r.path = "/transcribe";
  r.headers = std::move(headers);
  r.body.resize(samples.size() * 4);
  std::memcpy(r.body.data(), samples.data(), r.body.size());
  return r;
}

std::vector<float> clip(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
  return v;
}

}  // namespace

TEST(SaffrinMaxTokens, HeaderValues) {
  const std::vector<std::pair<std::optional<std::string>, int64_t>> cases = {
      {std::nullopt, 256}, {"", 256},  {"12", 12},   {"+7", 7},     {"-3", -3},   {"0", 0},
      {"abc", 256},        {"1.5", 256}, {"1e3", 256}, {"+", 256},    {"--1", 256},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", 256},  {"-9223372036854775809", 256}, {"99999999999999999999999", 256}};
  for (const auto& [value, want] : cases) EXPECT_EQ(parseMaxTokensHeader(value), want) << value.value_or("<absent>");
}

TEST_F(SaffrinRuntimeOnDemo, RepliesAndRefusals) {
  SaffrinRuntime runtime(folder.string(), "mode-x", {});
  nlohmann::json reply = runtime.transcribeAudio(request(clip(8000)));
  EXPECT_EQ(reply["text"], kDemoTranscript);
  EXPECT_EQ(reply["token_ids"], nlohmann::json({25, 26, 27, 28}));
  EXPECT_EQ(reply["segment_count"], 1);
  EXPECT_EQ(reply["audio_seconds"], 0.5);
  EXPECT_TRUE(reply["total_time_ms"].is_number_float());
  EXPECT_FALSE(reply.contains("profile"));
  EXPECT_EQ(reply.size(), 5u);
  EXPECT_EQ(runtime.transcribeAudio(request(clip(8000), {{"x-max-tokens", "1"}}))["text"], "hello");

  ostrel::HTTPRequest odd = request(clip(3));
  odd.body.pop_back();
  try {
    runtime.transcribeAudio(odd);
    ADD_FAILURE() << "odd body";
  } catch (const ostrel::HTTPHandlerError& e) {
    EXPECT_EQ(e.status, 400);
    EXPECT_EQ(e.message, "expected little-endian float32 PCM bytes");
  }
  std::vector<float> bad = clip(100);
  bad[50] = std::numeric_limits<float>::quiet_NaN();
  try {
    runtime.transcribeAudio(request(bad));
    ADD_FAILURE() << "NaN sample";
  } catch (const ostrel::HTTPHandlerError& e) {
    EXPECT_EQ(e.status, 400);
  }

  // A client that left while its request queued costs no model time.
  ostrel::HTTPRequest gone = request(clip(8000));
  int probes = 0;
  gone.connectionProbe = [&] {
    ++probes;
    return false;
  };
  EXPECT_THROW(runtime.transcribeAudio(gone), ostrel::ClientDisconnected);
  EXPECT_GE(probes, 1);

  nlohmann::json status = runtime.statusPayload();
  EXPECT_EQ(status.size(), 13u);
  EXPECT_EQ(status["runtime_mode"], "mode-x");
  EXPECT_EQ(status["model_dir"], folder.string());
  const std::string described = describeText(status);
  EXPECT_NE(described.find("\"model_dir\": \"" + std::string("\\/")), std::string::npos) << described;
  EXPECT_EQ(nlohmann::json::parse(described), status);
}

TEST_F(SaffrinRuntimeOnDemo, ProfileMemberWithTheSwitch) {
  SaffrinRuntime runtime(folder.string(), "fp16_mlx", {{"SAFFRIN_PROFILE", "TRUE"}});
  nlohmann::json reply = runtime.transcribeAudio(request(clip(16000)));
  ASSERT_TRUE(reply.contains("profile"));
  const nlohmann::json& p = reply["profile"];
  EXPECT_EQ(p.size(), 8u);
  EXPECT_EQ(p["audio_samples"], 16000);
  EXPECT_EQ(p["segment_count"], 1);
  EXPECT_EQ(p["decode_steps"], 5);
  EXPECT_EQ(p["emitted_tokens"], 4);
  for (const char* ms : {"feature_ms", "encoder_ms", "decode_ms", "total_ms"}) EXPECT_TRUE(p[ms].is_number_integer());
}
