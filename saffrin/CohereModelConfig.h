#pragma once

// The decoded "config.json" of a Cohere Transcribe model folder: the model's
// shape, its audio front end and the long-audio segmentation.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "OstrelCore/JSONConfigReader.h"

namespace saffrin {

// A "config.json" that does not decode: bad JSON, a missing or null required
// key, or a value of the wrong type. The message names the key path.
using CohereConfigDecodingError = ostrel::ConfigDecodingError;

struct CoherePreprocessorConfig {
  int64_t sampleRate = 16000;
  std::string normalize = "per_feature";
  int64_t features = 128;
  int64_t nFft = 512;
  double windowSize = 0.025;
  double windowStride = 0.01;
  std::string window = "hann";
  double dither = 0.00001;
  int64_t padTo = 0;
  float padValue = 0.0f;
  float preemph = 0.97f;
  bool log = true;
  float logZeroGuardValue = 0x1p-24f;

  static CoherePreprocessorConfig fromJSON(const nlohmann::json& object);

  // windowSize x sampleRate and windowStride x sampleRate in double
  // precision, truncated toward zero; 0 when the product is not finite or
  // beyond the 64-bit range (validate() refuses both).
  int64_t winLength() const;
  int64_t hopLength() const;
};

struct CohereEncoderConfig {
  int64_t featIn = 0;
  int64_t featOut = 0;
  int64_t nLayers = 0;
  int64_t dModel = 0;
  int64_t nHeads = 0;
  int64_t ffExpansionFactor = 0;
  int64_t convKernelSize = 0;
  int64_t subsamplingFactor = 0;
  int64_t subsamplingConvChannels = 0;
  int64_t posEmbMaxLen = 0;
  std::string selfAttentionModel;
  bool xscaling = false;

  static CohereEncoderConfig fromJSON(const nlohmann::json& object);

  // Width of the subsampling output: featOut when at least 1, else dModel.
  int64_t outputWidth() const { return featOut >= 1 ? featOut : dModel; }
  // Input width of the subsampling projection: C x max(floor(F / S), 1).
  int64_t subsamplingProjectionInput() const;
};

struct CohereDecoderInnerConfig {
  int64_t hiddenSize = 0;
  int64_t innerSize = 0;
  int64_t numAttentionHeads = 0;
  int64_t numLayers = 0;
  std::string hiddenAct;
  int64_t maxSequenceLength = 0;

  static CohereDecoderInnerConfig fromJSON(const nlohmann::json& object);
};

struct CohereDecoderConfig {
  CohereDecoderInnerConfig configDict;

  static CohereDecoderConfig fromJSON(const nlohmann::json& object);
};

struct CohereHeadConfig {
  int64_t hiddenSize = 0;
  int64_t numClasses = 0;
  bool logSoftmax = false;

  static CohereHeadConfig fromJSON(const nlohmann::json& object);
};

struct CohereQuantizationConfig {
  std::optional<int64_t> groupSize;
  std::optional<int64_t> bits;
  std::optional<std::string> mode;

  static CohereQuantizationConfig fromJSON(const nlohmann::json& object);
};

struct CohereModelConfig {
  std::string modelType = "cohere_asr";
  int64_t vocabSize = 16384;
  CohereEncoderConfig encoder;
  CohereDecoderConfig transfDecoder;
  CohereHeadConfig head;
  CoherePreprocessorConfig preprocessor;
  double maxAudioClipS = 35.0;
  double overlapChunkSecond = 5.0;
  int64_t minEnergyWindowSamples = 1600;
  int64_t sampleRate = 16000;
  std::vector<std::string> supportedLanguages = defaultSupportedLanguages();
  bool codexPointwiseLinearized = false;
  std::optional<CohereQuantizationConfig> quantization;
  std::optional<CohereQuantizationConfig> quantizationConfig;

  // The 14 codes of a file without "supported_languages".
  static std::vector<std::string> defaultSupportedLanguages();

  // Decodes the root object; throws CohereConfigDecodingError.
  static CohereModelConfig fromJSON(const nlohmann::json& root);
  // Parses the bytes of "config.json", then decodes them.
  static CohereModelConfig decode(const std::string& bytes);

  // Refuses a configuration that decodes but cannot run, with
  // SaffrinError::invalidConfig naming the breach ("Invalid Cohere config: ...").
  void validate() const;

  // Segmentation lengths in samples: max_audio_clip_s and
  // overlap_chunk_second times the top-level sample rate, rounded half away
  // from zero, at least 1. Meaningful once validate() has passed.
  int64_t chunkSamples() const;
  int64_t overlapSamples() const;
};

}  // namespace saffrin
