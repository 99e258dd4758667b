// The runtime behind the endpoint, called directly: headers, body
// decoding, the reply object and its profile, a client that left while its
// request waited for the model, and the describe-only text.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OstrelCore/HTTPMessage.h"
#include "OstrelCore/JSONResponse.h"
#include "saffrin/DemoModel.h"
#include "saffrin/SaffrinRuntime.h"
#include "saffrin_model_test_util.h"
#include "tests/common/queued_request.h"

namespace fs = std::filesystem;
using namespace saffrin;
using saffrin::test::clip;

namespace {

class SaffrinRuntimeOnDemo : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = std::make_unique<test::TempDir>("saffrin-runtime");
    folder = dir->path;
    writeDemoModel(folder.string());
  }
  static void TearDownTestSuite() { dir.reset(); }
  static inline std::unique_ptr<test::TempDir> dir;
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
  nlohmann::json reply = runtime.transcribeAudio(request(clip(0.5)));
  EXPECT_EQ(reply["text"], kDemoTranscript);
  EXPECT_EQ(reply["token_ids"], nlohmann::json({25, 26, 27, 28}));
  EXPECT_EQ(reply["segment_count"], 1);
  EXPECT_EQ(reply["audio_seconds"], 0.5);
  EXPECT_TRUE(reply["total_time_ms"].is_number_float());
  EXPECT_FALSE(reply.contains("profile"));
  EXPECT_EQ(reply.size(), 5u);
  EXPECT_EQ(runtime.transcribeAudio(request(clip(0.5), {{"x-max-tokens", "1"}}))["text"], "hello");

  ostrel::HTTPRequest odd = request({0.1f, 0.2f, 0.3f});
  odd.body.pop_back();
  try {
    runtime.transcribeAudio(odd);
    ADD_FAILURE() << "odd body";
  } catch (const ostrel::HTTPHandlerError& e) {
    EXPECT_EQ(e.status, 400);
    EXPECT_EQ(e.message, "expected little-endian float32 PCM bytes");
  }
  std::vector<float> bad(100, 0.1f);
  bad[50] = std::numeric_limits<float>::quiet_NaN();
  try {
    runtime.transcribeAudio(request(bad));
    ADD_FAILURE() << "NaN sample";
  } catch (const ostrel::HTTPHandlerError& e) {
    EXPECT_EQ(e.status, 400);
  }

  // A client that left while its request queued costs no model time.
  ostrel::HTTPRequest gone = request(clip(0.5));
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

  // --describe-only: the members in their documented order, not sorted.
  const std::string described = ostrel::writePrettyJSON(runtime.statusMembers());
  EXPECT_NE(described.find("\"model_dir\": \"" + std::string("\\/")), std::string::npos) << described;
  const auto parsed = nlohmann::ordered_json::parse(described);
  EXPECT_EQ(nlohmann::json(parsed), status);
  std::vector<std::string> order;
  for (const auto& member : parsed.items()) order.push_back(member.key());
  EXPECT_EQ(order, (std::vector<std::string>{"status", "runtime_kind", "runtime_mode", "runtime_phase", "ready",
                                             "low_latency_ready", "model_dir", "sample_rate", "supported_languages",
                                             "pointwise_linearized", "quantized_module_count", "inference_dtype",
                                             "message"}));
}

// A request that queues behind another for the model and whose client leaves
// meanwhile is dropped once it holds the lock, before the engine: the
// unsupported language of this request would otherwise be its answer. The
// client is seen to have left from the moment the lock comes free, so only a
// look after the lock notices; the outcome never depends on how long
// anything takes.
TEST_F(SaffrinRuntimeOnDemo, ClientGoneWhileQueuedNeverReachesTheEngine) {
  SaffrinRuntime runtime(folder.string(), "fp16_mlx", {});
  auto queued = [&](bool leaves) {
    ostrel::HTTPRequest r = request(clip(0.5), {{"x-language", "xx"}});
    std::atomic<bool> lockFree{false};
    std::atomic<int> probes{0};
    r.connectionProbe = [&] {
      ++probes;
      return !(leaves && lockFree);
    };
    // A look before the lock would happen about now; give it the chance.
    auto lookThenFree = [&](auto&) {
      for (int i = 0; i < 100 && probes == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      lockFree = true;
    };
    return ostrel::test::queuedBehind(runtime.lock, [&] { runtime.transcribeAudio(r); }, lookThenFree).get();
  };
  EXPECT_EQ(queued(true), "gone");
  EXPECT_EQ(queued(false), "Unsupported language 'xx' for Cohere Transcribe");
}

TEST_F(SaffrinRuntimeOnDemo, ProfileMemberWithTheSwitch) {
  SaffrinRuntime runtime(folder.string(), "fp16_mlx", {{"SAFFRIN_PROFILE", "TRUE"}});
  nlohmann::json reply = runtime.transcribeAudio(request(clip(1.0)));
  ASSERT_TRUE(reply.contains("profile"));
  const nlohmann::json& p = reply["profile"];
  EXPECT_EQ(p.size(), 8u);
  EXPECT_EQ(p["audio_samples"], 16000);
  EXPECT_EQ(p["segment_count"], 1);
  EXPECT_EQ(p["decode_steps"], 5);
  EXPECT_EQ(p["emitted_tokens"], 4);
  for (const char* ms : {"feature_ms", "encoder_ms", "decode_ms", "total_ms"}) EXPECT_TRUE(p[ms].is_number_integer());
}
