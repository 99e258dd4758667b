#pragma once

// The loaded Cohere Transcribe model of saffrin (configuration, tokenizer,
// front end, module tree with its checkpoint applied and evaluated) and
// its transcription path: segmentation at quiet points, then per segment
// log-mel, encoder and greedy decoding from the control-token prompt.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <mlx/array.h>
#include <mlx/dtype.h>
#include <nlohmann/json.hpp>

#include "OstrelCore/RuntimeConfig.h"
#include "saffrin/CohereASRModel.h"
#include "saffrin/CohereAsrTokenizer.h"
#include "saffrin/CohereModelConfig.h"
#include "saffrin/DSP.h"

namespace saffrin {

struct CohereTranscriptionProfile {
  int64_t audioSamples = 0;
  int64_t segmentCount = 0;
  double featureMs = 0;
  double encoderMs = 0;
  double decodeMs = 0;
  double totalMs = 0;
  int64_t decodeSteps = 0;
  int64_t emittedTokens = 0;

  // Eight members; milliseconds rounded half away from zero to integers.
  nlohmann::json dictionary() const;
};

struct CohereSegmentResult {
  std::string text;
  std::vector<int64_t> tokenIds;
  CohereTranscriptionProfile profile;
};

struct CohereTranscriptionResult {
  std::string text;
  std::vector<int64_t> tokenIds;
  double totalTimeMs = 0;
  int64_t segmentCount = 0;
  double audioSeconds = 0;
  CohereTranscriptionProfile profile;
};

// SAFFRIN_INFERENCE_DTYPE: float32 when absent; "float32"/"fp32",
// "float16"/"fp16", "bfloat16"/"bf16" in any case; anything else warns on
// standard error and gives float32.
mlx::core::Dtype parseCohereInferenceDType(const std::optional<std::string>& value);
// "float32", "float16" or "bfloat16".
std::string cohereDTypeName(mlx::core::Dtype dtype);

class SaffrinEngine {
 public:
  // Resolves the model location and loads everything; throws the first
  // error met (SaffrinError, the JSON reader's, the tokenizer's, the file
  // system's, the array and layer libraries').
  explicit SaffrinEngine(const std::string& modelSpec,
                         const ostrel::Environment& environment = ostrel::RuntimeEnv::processEnvironment());

  // An engine over parts loaded elsewhere (benchmarks on random weights).
  SaffrinEngine(std::filesystem::path modelDirectory, CohereModelConfig config,
                std::shared_ptr<CohereAsrTokenizer> tokenizer, std::shared_ptr<CohereASRModel> model,
                mlx::core::Dtype inferenceDType);

  // One request's transcription; throws SaffrinError for an unsupported
  // language or an empty sample list.
  CohereTranscriptionResult transcribePCM(std::span<const float> samples, const std::string& language,
                                          bool punctuation, int64_t maxTokens);

  // Weight files of the folder ("model*.safetensors", not hidden), by name.
  static std::vector<std::filesystem::path> resolveWeightURLs(const std::filesystem::path& folder);
  // All tensors of the files; a later file wins a key.
  static ostrel::nn::TensorMap loadWeights(const std::vector<std::filesystem::path>& files);

  std::filesystem::path modelDirectory;
  CohereModelConfig config;
  std::shared_ptr<CohereAsrTokenizer> tokenizer;
  std::shared_ptr<CohereAudioFrontend> audioFrontend;
  std::shared_ptr<CohereASRModel> model;
  int64_t quantizedModuleCount = 0;
  mlx::core::Dtype inferenceDType = mlx::core::float32;
  bool profileEnabled = false;

 private:
  void load(const std::string& modelSpec, const ostrel::Environment& environment);
  // Contiguous views of the samples, cut at quiet points.
  std::vector<std::span<const float>> prepareSegments(std::span<const float> samples) const;
  CohereSegmentResult decodeSegment(std::span<const float> samples, const std::vector<int>& promptTokens,
                                    int64_t maxTokens);
  static std::string joinChunkTexts(const std::vector<std::string>& texts, const std::string& language);
};

}  // namespace saffrin
