#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <unistd.h>

#include "OstrelCore/HTTPMessage.h"
#include "lumbrac/CheckpointLoading.h"
#include "lumbrac/DemoModel.h"
#include "lumbrac/Lumbrac.h"
#include "tests/common/queued_request.h"

namespace fs = std::filesystem;
using lumbrac::Lumbrac;

namespace {

// The demo model as the running service holds it, with its profile line on
// so that every model call leaves one line on standard error.
class Handler : public testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("lumbrac_handler_test_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    lumbrac::writeDemoModel(dir.string());
    Lumbrac::model = lumbrac::loadParakeetModel(dir.string(), {{"LUMBRAC_PROFILE", "1"}});
    Lumbrac::isReady = true;
  }
  void TearDown() override {
    Lumbrac::model.reset();
    fs::remove_all(dir);
  }

  // The handler's outcome as a request queued behind another, and the model
  // calls it made.
  struct Outcome {
    std::string result;  // "200", the error status and message, or "gone"
    int modelCalls = 0;
  };
  template <typename F>
  Outcome queued(const ostrel::HTTPRequest& request, F whileQueued) {
    testing::internal::CaptureStderr();
    std::future<std::string> answer = ostrel::test::queuedBehind(
        Lumbrac::modelLock, [&request] { Lumbrac::transcribeHandler(request); }, whileQueued);
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    Outcome outcome{answer.get()};
    const std::string err = testing::internal::GetCapturedStderr();
    for (auto at = err.find("profile audio_samples="); at != std::string::npos;
         at = err.find("profile audio_samples=", at + 1)) {
      ++outcome.modelCalls;
    }
    return outcome;
  }

  fs::path dir;
};

ostrel::HTTPRequest pcmRequest(std::vector<float> samples) {
  ostrel::HTTPRequest request;
  request.body.resize(samples.size() * 4);
  std::memcpy(request.body.data(), samples.data(), request.body.size());
  return request;
}

}  // namespace

TEST_F(Handler, NonFiniteSamplesRefusedBeforeTheModelLock) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (float bad : {nan, inf, -inf}) {
    std::vector<float> samples(1600, 0.1f);
    samples[800] = bad;
    const auto outcome = queued(pcmRequest(samples), [](std::future<std::string>& answer) {
      // Answered while the lock is still held by another request.
      EXPECT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    });
    EXPECT_EQ(outcome.result, "400 audio contains non-finite samples") << bad;
    EXPECT_EQ(outcome.modelCalls, 0) << bad;
  }
  // The largest finite values still reach the model.
  const float big = std::numeric_limits<float>::max();
  const auto outcome = queued(pcmRequest({big, -big, 0.0f}), [](auto&) {});
  EXPECT_EQ(outcome.result, "200");
  EXPECT_EQ(outcome.modelCalls, 1);
}

TEST_F(Handler, ClientGoneWhileQueuedNeverReachesTheModel) {
  std::vector<float> samples(1600, 0.1f);
  auto request = pcmRequest(samples);
  std::atomic<bool> connected{true};
  request.connectionProbe = [&] { return connected.load(); };

  auto outcome = queued(request, [&](auto&) { connected = false; });
  EXPECT_EQ(outcome.result, "gone");
  EXPECT_EQ(outcome.modelCalls, 0);

  connected = true;
  outcome = queued(request, [](auto&) {});
  EXPECT_EQ(outcome.result, "200");
  EXPECT_EQ(outcome.modelCalls, 1);
}
