#pragma once

// Shape records of a Qwen3-ASR model. The service builds them in code from
// the presets (size and width come from the model's name); the keyed JSON
// form exists for tools and tests, the service never reads a config file.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qwen_asr {

struct AudioEncoderConfig {
  int64_t inputDim = 128;
  int64_t hiddenDim = 1024;
  int64_t numLayers = 18;
  int64_t numHeads = 16;
  int64_t kernelSize = 3;
  int64_t headDim = 64;
  int64_t ffnDim = 4096;
  int64_t maxSourcePositions = 1500;
  float layerNormEps = 1e-5f;
  float attentionDropout = 0;
  float dropoutRate = 0;
  float layerdrop = 0;
  int64_t numMelBins = 128;
  std::string projectorHiddenAct = "silu";

  static const AudioEncoderConfig small;
  static const AudioEncoderConfig large;

  nlohmann::json toJSON() const;
  static AudioEncoderConfig fromJSON(const nlohmann::json& object);

  bool operator==(const AudioEncoderConfig&) const = default;
};

struct RopeScaling {
  std::string type;
  std::optional<float> factor;
  std::optional<int64_t> originalMaxPositionEmbeddings;

  explicit RopeScaling(std::string type, std::optional<float> factor = std::nullopt,
                       std::optional<int64_t> originalMaxPositionEmbeddings = std::nullopt)
      : type(std::move(type)),
        factor(factor),
        originalMaxPositionEmbeddings(originalMaxPositionEmbeddings) {}

  nlohmann::json toJSON() const;
  static RopeScaling fromJSON(const nlohmann::json& object);

  bool operator==(const RopeScaling&) const = default;
};

struct TextDecoderConfig {
  int64_t vocabSize = 151936;
  int64_t hiddenSize = 1024;
  int64_t numLayers = 28;
  int64_t numHeads = 16;
  int64_t numKVHeads = 8;
  int64_t headDim = 64;
  int64_t intermediateSize = 3072;
  int64_t maxPositionEmbeddings = 65536;
  float rmsNormEps = 1e-6f;
  float ropeTheta = 1000000;
  std::optional<RopeScaling> ropeScaling;
  bool tieWordEmbeddings = true;
  int64_t groupSize = 64;
  int64_t bits = 4;

  // The shipped models: small is 0.6B, large is 1.7B. Note that every preset
  // has heads of 128 while the plain initial value is 64.
  static const TextDecoderConfig small;
  static const TextDecoderConfig small8bit;
  static const TextDecoderConfig large;
  static const TextDecoderConfig large8bit;

  nlohmann::json toJSON() const;
  static TextDecoderConfig fromJSON(const nlohmann::json& object);

  bool operator==(const TextDecoderConfig&) const = default;
};

struct Qwen3ASRConfig {
  AudioEncoderConfig audioEncoder;
  TextDecoderConfig textDecoder;
  int64_t audioTokenIndex = 151646;
  int64_t eosTokenId = 151645;
  int64_t padTokenId = 151643;
  int64_t classifyNum = 5000;
  float timestampSegmentTime = 0.08f;

  Qwen3ASRConfig(AudioEncoderConfig audioEncoder, TextDecoderConfig textDecoder)
      : audioEncoder(std::move(audioEncoder)), textDecoder(std::move(textDecoder)) {}

  static const Qwen3ASRConfig small;
  static const Qwen3ASRConfig large;

  nlohmann::json toJSON() const;
  static Qwen3ASRConfig fromJSON(const nlohmann::json& object);

  bool operator==(const Qwen3ASRConfig&) const = default;
};

}  // namespace qwen_asr
