#include "qwen_asr/Configuration.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace qwen_asr {

using nlohmann::json;

ConfigurationDecodingError::ConfigurationDecodingError(Kind kind, std::string key)
    : std::runtime_error(kind == Kind::missingKey
                             ? "Missing configuration key: " + key
                             : "Configuration key " + key + " has the wrong type"),
      kind_(kind),
      key_(std::move(key)) {}

namespace {

// Reads the members of one keyed object with strict types: integers must be
// whole numbers within 64 bits, reals must fit a float, texts and booleans
// must be exactly that. A null counts as absent for optional keys only.
class KeyedReader {
 public:
  KeyedReader(const json& object, std::string path) : object_(object), path_(std::move(path)) {}

  int64_t integer(const char* key) const { return toInteger(key, required(key)); }
  float real(const char* key) const { return toReal(key, required(key)); }
  bool boolean(const char* key) const {
    const json& v = required(key);
    if (!v.is_boolean()) wrongType(key);
    return v.get<bool>();
  }
  std::string text(const char* key) const {
    const json& v = required(key);
    if (!v.is_string()) wrongType(key);
    return v.get<std::string>();
  }
  const json& object(const char* key) const {
    const json& v = required(key);
    if (!v.is_object()) wrongType(key);
    return v;
  }
  std::string pathOf(const char* key) const { return path_.empty() ? key : path_ + "." + key; }

  std::optional<int64_t> optionalInteger(const char* key) const {
    const json* v = optional(key);
    return v ? std::optional<int64_t>(toInteger(key, *v)) : std::nullopt;
  }
  std::optional<float> optionalReal(const char* key) const {
    const json* v = optional(key);
    return v ? std::optional<float>(toReal(key, *v)) : std::nullopt;
  }
  const json* optionalObject(const char* key) const {
    const json* v = optional(key);
    if (v && !v->is_object()) wrongType(key);
    return v;
  }

 private:
  const json& object_;
  std::string path_;

  const json& required(const char* key) const {
    auto it = object_.find(key);
    if (it == object_.end()) {
      throw ConfigurationDecodingError(ConfigurationDecodingError::Kind::missingKey, pathOf(key));
    }
    return *it;
  }
  const json* optional(const char* key) const {
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  [[noreturn]] void wrongType(const char* key) const {
    throw ConfigurationDecodingError(ConfigurationDecodingError::Kind::wrongType, pathOf(key));
  }

  int64_t toInteger(const char* key, const json& v) const {
    if (v.is_number_integer()) {
      if (v.is_number_unsigned() &&
          v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        wrongType(key);
      }
      return v.get<int64_t>();
    }
    if (v.is_number_float()) {
      // 3.0 is an integer; 3.5, 1e30 and non-finite values are not.
      const double d = v.get<double>();
      if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 &&
          d < 9223372036854775808.0) {
        return static_cast<int64_t>(d);
      }
    }
    wrongType(key);
  }

  float toReal(const char* key, const json& v) const {
    if (!v.is_number()) wrongType(key);
    const double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > std::numeric_limits<float>::max()) wrongType(key);
    return static_cast<float>(d);
  }
};

const json& rootObject(const json& object) {
  if (!object.is_object()) {
    throw ConfigurationDecodingError(ConfigurationDecodingError::Kind::wrongType, "");
  }
  return object;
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

AudioEncoderConfig readAudioEncoder(const json& object, const std::string& path) {
  KeyedReader r(object, path);
  AudioEncoderConfig c;
  c.inputDim = r.integer("inputDim");
  c.hiddenDim = r.integer("hiddenDim");
  c.numLayers = r.integer("numLayers");
  c.numHeads = r.integer("numHeads");
  c.kernelSize = r.integer("kernelSize");
  c.headDim = r.integer("headDim");
  c.ffnDim = r.integer("ffnDim");
  c.maxSourcePositions = r.integer("maxSourcePositions");
  c.layerNormEps = r.real("layerNormEps");
  c.attentionDropout = r.real("attentionDropout");
  c.dropoutRate = r.real("dropoutRate");
  c.layerdrop = r.real("layerdrop");
  c.numMelBins = r.integer("numMelBins");
  c.projectorHiddenAct = r.text("projectorHiddenAct");
  return c;
}

RopeScaling readRopeScaling(const json& object, const std::string& path) {
  KeyedReader r(object, path);
  std::string type = r.text("type");
  std::optional<float> factor = r.optionalReal("factor");
  return RopeScaling(std::move(type), factor, r.optionalInteger("original_max_position_embeddings"));
}

TextDecoderConfig readTextDecoder(const json& object, const std::string& path) {
  KeyedReader r(object, path);
  TextDecoderConfig c;
  c.vocabSize = r.integer("vocabSize");
  c.hiddenSize = r.integer("hiddenSize");
  c.numLayers = r.integer("numLayers");
  c.numHeads = r.integer("numHeads");
  c.numKVHeads = r.integer("numKVHeads");
  c.headDim = r.integer("headDim");
  c.intermediateSize = r.integer("intermediateSize");
  c.maxPositionEmbeddings = r.integer("maxPositionEmbeddings");
  c.rmsNormEps = r.real("rmsNormEps");
  c.ropeTheta = r.real("ropeTheta");
  if (const json* scaling = r.optionalObject("ropeScaling")) {
    c.ropeScaling = readRopeScaling(*scaling, r.pathOf("ropeScaling"));
  }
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
  return readAudioEncoder(rootObject(object), "");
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
  return readRopeScaling(rootObject(object), "");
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
  return readTextDecoder(rootObject(object), "");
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
  KeyedReader r(rootObject(object), "");
  AudioEncoderConfig audio = readAudioEncoder(r.object("audioEncoder"), r.pathOf("audioEncoder"));
  TextDecoderConfig text = readTextDecoder(r.object("textDecoder"), r.pathOf("textDecoder"));
  Qwen3ASRConfig c(std::move(audio), std::move(text));
  c.audioTokenIndex = r.integer("audioTokenIndex");
  c.eosTokenId = r.integer("eosTokenId");
  c.padTokenId = r.integer("padTokenId");
  c.classifyNum = r.integer("classifyNum");
  c.timestampSegmentTime = r.real("timestampSegmentTime");
  return c;
}

}  // namespace qwen_asr
