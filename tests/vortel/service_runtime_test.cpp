/*
 * Checks language names, the status object, request validation and transcription replies against a
 * small crafted model whose answer is known in advance. The language tests call a static function
 * directly; the others get a fresh model and runtime from a fixture. Requests go straight into the
 * handler, called in place or queued behind a holder of the runtime's lock, and a counter on the
 * model shows whether they reached it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "OstrelCore/HTTPMessage.h"
#include "tests/common/queued_request.h"
#include "tests/vortel/fixtures.h"
#include "vortel/VortelRuntime.h"

using namespace vortel;
using vortel_test::pcmRequest;

namespace {

// The chain model counting the transcriptions that reach it.
class CountingModel : public qwen_asr::Qwen3ASRModel {
 public:
  using Qwen3ASRModel::Qwen3ASRModel;
  qwen_asr::Qwen3ASRTranscription transcribeDetailed(const std::vector<float>& audio, int sampleRate,
                                                     const std::optional<std::string>& language, int maxTokens,
                                                     const std::optional<std::string>& context) override {
    ++calls;
    return Qwen3ASRModel::transcribeDetailed(audio, sampleRate, language, maxTokens, context);
  }
  std::atomic<int> calls{0};
};

// The standard chain without its first id, 151704, which is the prompt's last token. The end of
// turn, 151645, is part of the reply.
const std::string kChainIds = "11528 6364 151690 14990 504 45000 151645";

// The runtime over the chain model without a tokenizer, so replies are the
// chain's ids.
class Runtime : public testing::Test {
 protected:
  void SetUp() override {
    // The constructor reads both variables, so values inherited from the caller's shell would
    // change the status object or add a profile to replies.
    unsetenv("QWEN3_CACHE_DIR");
    unsetenv("VORTEL_PROFILE");
    model = vortel_test::chainModel<CountingModel>(DemoModel::standard(false), dir.path / "m", 1);
    runtime = std::make_unique<VortelRuntime>("m", "mode", model, 1, false, std::nullopt);
  }

  // The handler's outcome as a request queued behind another, however long
  // the model takes once the lock is free.
  template <typename F>
  std::string queued(const ostrel::HTTPRequest& request, F whileQueued) {
    // The handler's JSON is discarded; the outcome is text such as "200", "gone" or a 400 with its
    // message. The final get waits for the handler, so the captured request reference stays valid.
    return ostrel::test::queuedBehind(
               runtime->lock, [this, &request] { (void)runtime->transcribeAudio(request); }, whileQueued)
        .get();
  }

  // Declared first and therefore destroyed last, after the model and runtime built on a path
  // inside it.
  vortel_test::TempDir dir;
  std::shared_ptr<CountingModel> model;
  std::unique_ptr<VortelRuntime> runtime;
};

}  // namespace

TEST(VortelRuntime, LanguageTable) {
  // An empty optional on the left is a missing header; on the right it means no language hint.
  // Missing and blank names give English, while auto names give no hint.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {std::nullopt, "English"}, {"", "English"},         {" \t\r\n", "English"}, {" EN ", "English"},
      {"english", "English"},    {"Auto", std::nullopt},  {"AUTODETECT", std::nullopt},
      {"zh", "Chinese"},         {"Mandarin", "Chinese"}, {"ja", "Japanese"},     {"KOREAN", "Korean"},
      {"de", "German"},          {"es", "Spanish"},       {"Fr", "French"},       {"it", "Italian"},
      {"pt", "Portuguese"},      {"ru", "Russian"},       {" xx ", "xx"},         {"Klingon", "Klingon"},
      // Unicode white space and line breaks count as such.
      {"\xC2\xA0" "de\xE2\x80\xA8", "German"},           {"\v\f", "English"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(VortelRuntime::normalizeLanguage(raw), want) << raw.value_or("-");
}

TEST(VortelRuntime, LanguageNamesAreLowerCasedInFullUnicode) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"\xE2\x84\xAAo", "Korean"},                // Kelvin sign and "o"
      {"\xE2\x84\xAA" "OREAN", "Korean"},
      {"\xC3\x89n", "\xC3\x89n"},                  // not in the table: the case it came in
      {"\xC4\xB0t", "\xC4\xB0t"},                  // U+0130 lower-cases to "i" and a dot, not "it"
      {"\xEF\xBC\xA5\xEF\xBC\xAE", "\xEF\xBC\xA5\xEF\xBC\xAE"},  // full-width EN is not "en"
      {"AUT\xC3\x96", "AUT\xC3\x96"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(VortelRuntime::normalizeLanguage(raw), want) << raw;
}

TEST_F(Runtime, StatusObjectRoundsAndOmits) {
  // 1234.5 rounds to 1235 because halves go away from zero. Without a dense head time or a
  // warm-up, both optional keys are absent and the 12 fixed ones remain.
  VortelRuntime plain("some/model", "mode", model, 1234.5, false, std::nullopt);
  nlohmann::json s = plain.statusPayload();
  EXPECT_EQ(s["cache_root"], "");
  EXPECT_EQ(s["load_time_ms"], 1235.0);
  EXPECT_TRUE(s["load_time_ms"].is_number_float());
  EXPECT_FALSE(s.contains("dense_lm_head_prepare_ms") || s.contains("warmup_time_ms"));
  EXPECT_EQ(s["model_spec"], "some/model");
  EXPECT_EQ(s.size(), 12u);

  setenv("QWEN3_CACHE_DIR", " spaced ", 1);
  VortelRuntime dense("m", "mode", model, 10, true, 2.5);
  unsetenv("QWEN3_CACHE_DIR");
  s = dense.statusPayload();
  EXPECT_EQ(s["cache_root"], " spaced ");
  // 2.5 gives 3, where rounding halves to even would give 2.
  EXPECT_EQ(s["dense_lm_head_prepare_ms"], 3.0);

  // The status takes no lock: it answers while a transcription holds it.
  std::lock_guard<std::mutex> busy(dense.lock);
  // A second thread is needed because this one owns the mutex. The async policy is explicit
  // because a deferred call would never report ready.
  auto status = std::async(std::launch::async, [&] { return dense.statusPayload(); });
  ASSERT_EQ(status.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(status.get()["ready"], true);
}

TEST_F(Runtime, RequestsTheModelCannotTakeAreRefusedBeforeTheLock) {
  ostrel::HTTPRequest partial = pcmRequest(200);
  partial.body.resize(partial.body.size() - 2);
  ostrel::HTTPRequest nan = pcmRequest(400);
  const float bad = NAN;
  std::memcpy(nan.body.data() + 40, &bad, 4);
  const std::string maxTokens = "400 x-max-tokens must be between 1 and 4096";
  // 9223372036854775808 is one past the largest signed 64-bit value: it has decimal form but does
  // not fit, and is refused instead of falling back to the default. In the last case C3 announces
  // a two-byte character, and the bracket after it cannot continue one.
  const std::vector<std::pair<ostrel::HTTPRequest, std::string>> cases = {
      {partial, "400 expected little-endian float32 PCM bytes"},
      {nan, "400 audio contains non-finite samples"},
      {pcmRequest(159), "400 audio too short: 159 samples; at least 160 (10 ms at 16000 Hz) are needed"},
      {pcmRequest(160, {{"x-max-tokens", "0"}}), maxTokens},
      {pcmRequest(160, {{"x-max-tokens", "4097"}}), maxTokens},
      {pcmRequest(160, {{"x-max-tokens", "-1"}}), maxTokens},
      {pcmRequest(160, {{"x-max-tokens", "9223372036854775808"}}), maxTokens},
      {pcmRequest(160, {{"x-language", std::string(65, 'x')}}), "400 x-language must be at most 64 bytes"},
      {pcmRequest(160, {{"x-language", "\xC3("}}), "400 x-language must be UTF-8 text"},
  };
  for (const auto& [request, want] : cases) {
    // Answered while another request still holds the model.
    const std::string got = queued(request, [](std::future<std::string>& answer) {
      EXPECT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    });
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(model->calls, 0);
  EXPECT_EQ(model->promptCacheSize(), 0u);
}

TEST_F(Runtime, TokenLimitsAndReplies) {
  // Numbers that do not read mean 256; a sign is allowed.
  for (const auto& [value, text] : std::vector<std::pair<std::string, std::string>>{
           {"abc", kChainIds}, {"", kChainIds}, {"+2", "11528 6364"}, {"4096", kChainIds}}) {
    // The chain ends after seven ids, so limits of 256 and 4096 give the same text, and only +2
    // cuts it short. 24000 samples at 16000 Hz are 1.5 seconds.
    nlohmann::json reply = runtime->transcribeAudio(pcmRequest(24000, {{"x-max-tokens", value}}));
    EXPECT_EQ(reply["text"], text) << value;
    EXPECT_EQ(reply["audio_seconds"], 1.5);
    EXPECT_EQ(reply["token_ids"], nlohmann::json::array());
    EXPECT_EQ(reply["language_hint"], "English");
    EXPECT_TRUE(reply["total_time_ms"].is_number_float());
    EXPECT_FALSE(reply.contains("profile"));
  }
  EXPECT_EQ(runtime->transcribeAudio(pcmRequest(160, {{"x-language", "auto"}}))["language_hint"], "");
  // Huge but finite samples are audio like any other.
  EXPECT_EQ(runtime->transcribeAudio(pcmRequest(1600, {}, 3e38f))["text"], kChainIds);
  EXPECT_EQ(model->calls, 6);
}

TEST_F(Runtime, AClientThatLeftWhileQueuedNeverReachesTheModel) {
  ostrel::HTTPRequest request = pcmRequest(1600);
  std::atomic<bool> connected{true};
  // The probe reads the flag when it is called, so the test can drop the connection after the
  // request was queued.
  request.connectionProbe = [&] { return connected.load(); };

  // The flag falls while the handler waits for the lock, so a check made before locking would miss
  // it.
  EXPECT_EQ(queued(request, [&](auto&) { connected = false; }), "gone");
  EXPECT_EQ(model->calls, 0);
  EXPECT_FALSE(model->reusableDecoderCache().has_value());

  connected = true;
  EXPECT_EQ(queued(request, [](auto&) {}), "200");
  EXPECT_EQ(model->calls, 1);
}
