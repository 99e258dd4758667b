#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "OstrelCore/HTTPMessage.h"
#include "qwen_asr/WeightLoading.h"
#include "vortel/DemoModel.h"
#include "vortel/VortelRuntime.h"

namespace fs = std::filesystem;
using namespace vortel;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/vortel_runtime_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// A narrow model walking the demo chain without a tokenizer, so replies are
// the chain's ids.
std::shared_ptr<qwen_asr::Qwen3ASRModel> chainModel(const fs::path& folder) {
  qwen_asr::TextDecoderConfig text = qwen_asr::TextDecoderConfig::small;
  text.hiddenSize = 64;
  text.intermediateSize = 64;
  text.numLayers = 1;
  text.numHeads = 4;
  text.numKVHeads = 2;
  text.headDim = 16;
  qwen_asr::Qwen3AudioEncoderConfig audio;
  audio.dModel = 8;
  audio.encoderAttentionHeads = 2;
  audio.encoderFFNDim = 8;
  audio.encoderLayers = 1;
  audio.outputDim = 64;
  audio.downsampleHiddenSize = 2;
  audio.convOutInputDim = 32;
  DemoModel::standard(false).write(folder, text);
  auto model = std::make_shared<qwen_asr::Qwen3ASRModel>(std::make_shared<qwen_asr::Qwen3AudioEncoder>(audio),
                                                         std::make_shared<qwen_asr::WhisperFeatureExtractor>(), text);
  auto decoder = std::make_shared<qwen_asr::QuantizedTextModel>(text);
  testing::internal::CaptureStdout();
  qwen_asr::WeightLoader::loadTextDecoderWeights(*decoder, folder);
  (void)testing::internal::GetCapturedStdout();
  model->setTextDecoder(decoder);
  return model;
}

ostrel::HTTPRequest post(size_t samples, ostrel::HeaderMap headers = {}) {
  ostrel::HTTPRequest r;
  r.method = "POST";
  r.path = "/transcribe";
  r.headers = std::move(headers);
  std::vector<float> pcm(samples, 0.1f);
  r.body.resize(samples * 4);
  std::memcpy(r.body.data(), pcm.data(), r.body.size());
  return r;
}

int statusOf(VortelRuntime& runtime, const ostrel::HTTPRequest& request, std::string* message = nullptr) {
  try {
    (void)runtime.transcribeAudio(request);
    return 200;
  } catch (const ostrel::HTTPHandlerError& e) {
    if (message) *message = e.message;
    return e.status;
  }
}

}  // namespace

TEST(VortelRuntime, LanguageTable) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {std::nullopt, "English"}, {"", "English"},         {" \t\r\n", "English"}, {" EN ", "English"},
      {"english", "English"},    {"Auto", std::nullopt},  {"AUTODETECT", std::nullopt},
      {"zh", "Chinese"},         {"Mandarin", "Chinese"}, {"ja", "Japanese"},     {"KOREAN", "Korean"},
      {"de", "German"},          {"es", "Spanish"},       {"Fr", "French"},       {"it", "Italian"},
      {"pt", "Portuguese"},      {"ru", "Russian"},       {" xx ", "xx"},         {"Klingon", "Klingon"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(VortelRuntime::normalizeLanguage(raw), want) << raw.value_or("-");
}

TEST(VortelRuntime, StatusObjectRoundsAndOmits) {
  TempDir dir;
  unsetenv("QWEN3_CACHE_DIR");
  unsetenv("VORTEL_PROFILE");
  VortelRuntime plain("some/model", "mode", chainModel(dir.path / "m"), 1234.5, false, std::nullopt);
  nlohmann::json s = plain.statusPayload();
  EXPECT_EQ(s["cache_root"], "");
  EXPECT_EQ(s["load_time_ms"], 1235.0);
  EXPECT_TRUE(s["load_time_ms"].is_number_float());
  EXPECT_FALSE(s.contains("dense_lm_head_prepare_ms") || s.contains("warmup_time_ms"));
  EXPECT_EQ(s["model_spec"], "some/model");
  EXPECT_EQ(s.size(), 12u);

  setenv("QWEN3_CACHE_DIR", " spaced ", 1);
  VortelRuntime dense("m", "mode", plain.model, 10, true, 2.5);
  unsetenv("QWEN3_CACHE_DIR");
  s = dense.statusPayload();
  EXPECT_EQ(s["cache_root"], " spaced ");
  EXPECT_EQ(s["dense_lm_head_prepare_ms"], 3.0);
}

TEST(VortelRuntime, RequestsTheModelCannotTakeAreRefusedBeforeIt) {
  TempDir dir;
  VortelRuntime runtime("m", "mode", chainModel(dir.path / "m"), 1, false, std::nullopt);
  struct Case {
    ostrel::HTTPRequest request;
    int status;
    std::string message;
  };
  ostrel::HTTPRequest partial = post(200);
  partial.body.resize(partial.body.size() - 2);
  ostrel::HTTPRequest nan = post(400);
  const float bad = NAN;
  std::memcpy(nan.body.data() + 40, &bad, 4);
  const std::string maxTokens = "x-max-tokens must be between 1 and 4096";
  std::vector<Case> cases = {
      {partial, 400, "expected little-endian float32 PCM bytes"},
      {nan, 400, "audio contains non-finite samples"},
      {post(159), 400, "audio too short: 159 samples; at least 160 (10 ms at 16000 Hz) are needed"},
      {post(160, {{"x-max-tokens", "0"}}), 400, maxTokens},
      {post(160, {{"x-max-tokens", "4097"}}), 400, maxTokens},
      {post(160, {{"x-max-tokens", "-1"}}), 400, maxTokens},
      {post(160, {{"x-max-tokens", "9223372036854775808"}}), 400, maxTokens},
      {post(160, {{"x-language", std::string(65, 'x')}}), 400, "x-language must be at most 64 bytes"},
      {post(160, {{"x-language", "\xC3("}}), 400, "x-language must be UTF-8 text"},
  };
  for (const Case& c : cases) {
    std::string message;
    EXPECT_EQ(statusOf(runtime, c.request, &message), c.status) << c.message;
    EXPECT_EQ(message, c.message);
  }
  EXPECT_EQ(runtime.model->promptCacheSize(), 0u);

  // Numbers that do not read mean 256; a sign is allowed; the lock was
  // released on every refusal above.
  for (const auto& [value, text] : std::vector<std::pair<std::string, std::string>>{
           {"abc", "11528 6364 151690 14990 504 45000 151645"},
           {"", "11528 6364 151690 14990 504 45000 151645"},
           {"+2", "11528 6364"},
           {"4096", "11528 6364 151690 14990 504 45000 151645"}}) {
    nlohmann::json reply = runtime.transcribeAudio(post(24000, {{"x-max-tokens", value}}));
    EXPECT_EQ(reply["text"], text) << value;
    EXPECT_EQ(reply["audio_seconds"], 1.5);
    EXPECT_EQ(reply["token_ids"], nlohmann::json::array());
    EXPECT_EQ(reply["language_hint"], "English");
    EXPECT_FALSE(reply.contains("profile"));
  }
  // Huge but finite samples are audio like any other.
  ostrel::HTTPRequest loud = post(1600);
  const float huge = 3e38f;
  for (size_t i = 0; i < 1600; i += 2) std::memcpy(loud.body.data() + 4 * i, &huge, 4);
  EXPECT_EQ(runtime.transcribeAudio(loud)["text"], "11528 6364 151690 14990 504 45000 151645");
}

TEST(VortelRuntime, ARequestWhoseClientLeftNeverReachesTheModel) {
  TempDir dir;
  VortelRuntime runtime("m", "mode", chainModel(dir.path / "m"), 1, false, std::nullopt);
  ostrel::HTTPRequest gone = post(1600);
  gone.connectionProbe = [] { return false; };
  EXPECT_THROW(runtime.transcribeAudio(gone), ostrel::ClientDisconnected);
  EXPECT_EQ(runtime.model->promptCacheSize(), 0u);
  EXPECT_FALSE(runtime.model->reusableDecoderCache().has_value());
  (void)runtime.transcribeAudio(post(1600));
  EXPECT_EQ(runtime.model->promptCacheSize(), 1u);
}
