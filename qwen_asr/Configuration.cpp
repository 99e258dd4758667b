#include "qwen_asr/Configuration.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "OstrelCore/JSONConfigReader.h"

namespace qwen_asr {

using nlohmann::json;

namespace {

using ostrel::JSONConfigReader;

// A real that must also fit a float: JSON has no infinities, but 1e39 would
// become one.
float real32(const JSONConfigReader& r, const char* key) {
  const double value = r.real(key);
  if (std::fabs(value) > std::numeric_limits<float>::max()) {
    r.fail("\"" + r.keyPath(key) + "\" must be a number within the float range");
  }
  return static_cast<float>(value);
}

std::optional<float> optionalReal32(const JSONConfigReader& r, const char* key) {
  if (!r.has(key)) return std::nullopt;
  return real32(r, key);
}

// A float written through its shortest decimal form, so 1e-5f appears as
// 1e-05 rather than the double 9.999999747378752e-06.
json realValue(float value) {
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  double shortest = 0;
  std::from_chars(buffer, result.ptr, shortest);
  return json(shortest);
}

AudioEncoderConfig readAudioEncoder(const JSONConfigReader& r) {
  AudioEncoderConfig c;
  c.inputDim = r.integer("inputDim");
  c.hiddenDim = r.integer("hiddenDim");
  c.numLayers = r.integer("numLayers");
  c.numHeads = r.integer("numHeads");
  c.kernelSize = r.integer("kernelSize");
  c.headDim = r.integer("headDim");
  c.ffnDim = r.integer("ffnDim");
  c.maxSourcePositions = r.integer("maxSourcePositions");
  c.layerNormEps = real32(r, "layerNormEps");
  c.attentionDropout = real32(r, "attentionDropout");
  c.dropoutRate = real32(r, "dropoutRate");
  c.layerdrop = real32(r, "layerdrop");
  c.numMelBins = r.integer("numMelBins");
  c.projectorHiddenAct = r.text("projectorHiddenAct");
  return c;
}

RopeScaling readRopeScaling(const JSONConfigReader& r) {
  std::string type = r.text("type");
  std::optional<float> factor = optionalReal32(r, "factor");
  return RopeScaling(std::move(type), factor, r.optInteger("original_max_position_embeddings"));
}

TextDecoderConfig readTextDecoder(const JSONConfigReader& r) {
  TextDecoderConfig c;
  c.vocabSize = r.integer("vocabSize");
  c.hiddenSize = r.integer("hiddenSize");
  c.numLayers = r.integer("numLayers");
  c.numHeads = r.integer("numHeads");
  c.numKVHeads = r.integer("numKVHeads");
  c.headDim = r.integer("headDim");
  c.intermediateSize = r.integer("intermediateSize");
  c.maxPositionEmbeddings = r.integer("maxPositionEmbeddings");
  c.rmsNormEps = real32(r, "rmsNormEps");
  c.ropeTheta = real32(r, "ropeTheta");
  if (auto scaling = r.optObject("ropeScaling")) c.ropeScaling = readRopeScaling(*scaling);
  c.tieWordEmbeddings = r.boolean("tieWordEmbeddings");
  c.groupSize = r.integer("groupSize");
  c.bits = r.integer("bits");
  return c;
}

AudioEncoderConfig audioPreset(int64_t hiddenDim, int64_t numLayers, int64_t numHeads,
                               int64_t ffnDim) {
  AudioEncoderConfig c;
  c.hiddenDim = hiddenDim;
  c.numLayers = numLayers;
  c.numHeads = numHeads;
  c.ffnDim = ffnDim;
  return c;
}

TextDecoderConfig textPreset(int64_t hiddenSize, int64_t intermediateSize, int64_t bits) {
  TextDecoderConfig c;
  c.hiddenSize = hiddenSize;
  c.intermediateSize = intermediateSize;
  c.headDim = 128;
  c.bits = bits;
  return c;
}

}  // namespace

// Defined in this order on purpose: the whole-model presets copy the others.
const AudioEncoderConfig AudioEncoderConfig::small = audioPreset(768, 12, 12, 3072);
const AudioEncoderConfig AudioEncoderConfig::large = audioPreset(1024, 24, 16, 4096);
const TextDecoderConfig TextDecoderConfig::small = textPreset(1024, 3072, 4);
const TextDecoderConfig TextDecoderConfig::small8bit = textPreset(1024, 3072, 8);
const TextDecoderConfig TextDecoderConfig::large = textPreset(2048, 6144, 4);
const TextDecoderConfig TextDecoderConfig::large8bit = textPreset(2048, 6144, 8);
const Qwen3ASRConfig Qwen3ASRConfig::small(AudioEncoderConfig::small, TextDecoderConfig::small);
const Qwen3ASRConfig Qwen3ASRConfig::large(AudioEncoderConfig::large, TextDecoderConfig::large);

json AudioEncoderConfig::toJSON() const {
  return json{{"inputDim", inputDim},
              {"hiddenDim", hiddenDim},
              {"numLayers", numLayers},
              {"numHeads", numHeads},
              {"kernelSize", kernelSize},
              {"headDim", headDim},
              {"ffnDim", ffnDim},
              {"maxSourcePositions", maxSourcePositions},
              {"layerNormEps", realValue(layerNormEps)},
              {"attentionDropout", realValue(attentionDropout)},
              {"dropoutRate", realValue(dropoutRate)},
              {"layerdrop", realValue(layerdrop)},
              {"numMelBins", numMelBins},
              {"projectorHiddenAct", projectorHiddenAct}};
}

AudioEncoderConfig AudioEncoderConfig::fromJSON(const json& object) {
  return readAudioEncoder(JSONConfigReader(object, "AudioEncoderConfig"));
}

json RopeScaling::toJSON() const {
  json out{{"type", type}};
  if (factor) out["factor"] = realValue(*factor);
  if (originalMaxPositionEmbeddings) {
    out["original_max_position_embeddings"] = *originalMaxPositionEmbeddings;
  }
  return out;
}

RopeScaling RopeScaling::fromJSON(const json& object) {
  return readRopeScaling(JSONConfigReader(object, "RopeScaling"));
}

json TextDecoderConfig::toJSON() const {
  json out{{"vocabSize", vocabSize},
           {"hiddenSize", hiddenSize},
           {"numLayers", numLayers},
           {"numHeads", numHeads},
           {"numKVHeads", numKVHeads},
           {"headDim", headDim},
           {"intermediateSize", intermediateSize},
           {"maxPositionEmbeddings", maxPositionEmbeddings},
           {"rmsNormEps", realValue(rmsNormEps)},
           {"ropeTheta", realValue(ropeTheta)},
           {"tieWordEmbeddings", tieWordEmbeddings},
           {"groupSize", groupSize},
           {"bits", bits}};
  if (ropeScaling) out["ropeScaling"] = ropeScaling->toJSON();
  return out;
}

TextDecoderConfig TextDecoderConfig::fromJSON(const json& object) {
  return readTextDecoder(JSONConfigReader(object, "TextDecoderConfig"));
}

json Qwen3ASRConfig::toJSON() const {
  return json{{"audioEncoder", audioEncoder.toJSON()},
              {"textDecoder", textDecoder.toJSON()},
              {"audioTokenIndex", audioTokenIndex},
              {"eosTokenId", eosTokenId},
              {"padTokenId", padTokenId},
              {"classifyNum", classifyNum},
              {"timestampSegmentTime", realValue(timestampSegmentTime)}};
}

Qwen3ASRConfig Qwen3ASRConfig::fromJSON(const json& object) {
  const JSONConfigReader r(object, "Qwen3ASRConfig");
  AudioEncoderConfig audio = readAudioEncoder(r.object("audioEncoder"));
  TextDecoderConfig text = readTextDecoder(r.object("textDecoder"));
  Qwen3ASRConfig c(std::move(audio), std::move(text));
  c.audioTokenIndex = r.integer("audioTokenIndex");
  c.eosTokenId = r.integer("eosTokenId");
  c.padTokenId = r.integer("padTokenId");
  c.classifyNum = r.integer("classifyNum");
  c.timestampSegmentTime = real32(r, "timestampSegmentTime");
  return c;
}

}  // namespace qwen_asr
