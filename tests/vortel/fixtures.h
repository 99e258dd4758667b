// Pieces the vortel tests share: a temporary folder, narrow model shapes,
// loading without its progress lines, a model whose replies are known, and
// PCM requests.
#pragma once

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "OstrelCore/HTTPMessage.h"
#include "qwen_asr/Qwen3ASR.h"
#include "qwen_asr/WeightLoading.h"
#include "vortel/DemoModel.h"

namespace vortel_test {

namespace fs = std::filesystem;

// A fresh folder under /tmp, removed with everything in it.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vortel-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// What `f` writes to standard output (loaders print progress lines).
template <typename F>
std::string printedBy(F&& f) {
  testing::internal::CaptureStdout();
  try {
    f();
  } catch (...) {
    (void)testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

// The real decoder's vocabulary, heads per group and ids, with narrow layers.
inline qwen_asr::TextDecoderConfig narrowDecoder(int layers = 2) {
  qwen_asr::TextDecoderConfig c = qwen_asr::TextDecoderConfig::small;
  c.hiddenSize = 64;
  c.intermediateSize = 64;
  c.numLayers = layers;
  c.numHeads = 4;
  c.numKVHeads = 2;
  c.headDim = 16;
  return c;
}

// The real front (128 mel rows, 100-frame chunks, 800-frame windows) with
// narrow layers.
inline qwen_asr::Qwen3AudioEncoderConfig narrowEncoder(int outputDim = 64, int layers = 1) {
  qwen_asr::Qwen3AudioEncoderConfig c;
  c.dModel = 8;
  c.encoderAttentionHeads = 2;
  c.encoderFFNDim = 8;
  c.encoderLayers = layers;
  c.outputDim = outputDim;
  c.downsampleHiddenSize = 2;
  c.convOutInputDim = 2 * 16;
  return c;
}

// A narrow model whose decoder holds `demo`'s successor table (written into
// `folder`): its replies are the chain after the prompt's last id, spelled
// when the demo has a vocabulary, in decimal otherwise.
template <typename Model = qwen_asr::Qwen3ASRModel>
std::shared_ptr<Model> chainModel(const vortel::DemoModel& demo, const fs::path& folder, int layers = 2) {
  const qwen_asr::TextDecoderConfig text = narrowDecoder(layers);
  demo.write(folder, text);
  auto model = std::make_shared<Model>(std::make_shared<qwen_asr::Qwen3AudioEncoder>(narrowEncoder()),
                                       std::make_shared<qwen_asr::WhisperFeatureExtractor>(), text);
  auto decoder = std::make_shared<qwen_asr::QuantizedTextModel>(text);
  (void)printedBy([&] {
    qwen_asr::WeightLoader::loadTextDecoderWeights(*decoder, qwen_asr::WeightLoader::loadCheckpoint(folder));
    if (fs::exists(folder / "vocab.json")) {
      auto tokenizer = std::make_shared<qwen_audio_common::Qwen3Tokenizer>();
      tokenizer->load(folder / "vocab.json");
      model->setTokenizer(tokenizer);
    }
  });
  model->setTextDecoder(decoder);
  return model;
}

// POST /transcribe with `samples` samples of `value`.
inline ostrel::HTTPRequest pcmRequest(size_t samples, ostrel::HeaderMap headers = {}, float value = 0.1f) {
  ostrel::HTTPRequest r;
  r.method = "POST";
  r.path = "/transcribe";
  r.headers = std::move(headers);
  const std::vector<float> pcm(samples, value);
  r.body.resize(samples * 4);
  if (!pcm.empty()) std::memcpy(r.body.data(), pcm.data(), r.body.size());
  return r;
}

}  // namespace vortel_test
