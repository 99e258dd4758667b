#include "saffrin/CohereModelConfig.h"

#include <cmath>
#include <limits>

#include "saffrin/SaffrinError.h"

namespace saffrin {

using nlohmann::json;

namespace {

// Reads the members of one JSON object strictly, naming the key path in
// every failure. Absent and null are the same for optional keys.
class KeyReader {
 public:
  KeyReader(const json& object, std::string path) : object_(object), path_(std::move(path)) {
    if (!object_.is_object()) {
      fail(path_.empty() ? std::string("config.json: the top level must be an object")
                         : "config.json: \"" + path_ + "\" must be an object");
    }
  }

  const json& required(const char* key) const {
    auto it = object_.find(key);
    if (it == object_.end()) fail("config.json: missing required key \"" + keyPath(key) + "\"");
    if (it->is_null()) fail("config.json: required key \"" + keyPath(key) + "\" is null");
    return *it;
  }

  const json* optional(const char* key) const {
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  int64_t integer(const char* key) const { return asInteger(key, required(key)); }
  std::string text(const char* key) const { return asText(key, required(key)); }
  bool boolean(const char* key) const { return asBoolean(key, required(key)); }
  KeyReader object(const char* key) const { return KeyReader(required(key), keyPath(key)); }

  void integer(const char* key, int64_t& out) const {
    if (const json* v = optional(key)) out = asInteger(key, *v);
  }
  void real(const char* key, double& out) const {
    if (const json* v = optional(key)) out = asReal(key, *v);
  }
  void real32(const char* key, float& out) const {
    if (const json* v = optional(key)) {
      const double d = asReal(key, *v);
      if (std::abs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
        fail(typeError(key, "a number within the 32-bit float range"));
      }
      out = static_cast<float>(d);
    }
  }
  void text(const char* key, std::string& out) const {
    if (const json* v = optional(key)) out = asText(key, *v);
  }
  void boolean(const char* key, bool& out) const {
    if (const json* v = optional(key)) out = asBoolean(key, *v);
  }
  void textList(const char* key, std::vector<std::string>& out) const {
    const json* v = optional(key);
    if (!v) return;
    if (!v->is_array()) fail(typeError(key, "a list of strings"));
    std::vector<std::string> list;
    list.reserve(v->size());
    for (const json& e : *v) {
      if (!e.is_string()) fail(typeError(key, "a list of strings"));
      list.push_back(e.get<std::string>());
    }
    out = std::move(list);
  }
  std::optional<int64_t> optInteger(const char* key) const {
    const json* v = optional(key);
    return v ? std::optional<int64_t>(asInteger(key, *v)) : std::nullopt;
  }
  std::optional<std::string> optText(const char* key) const {
    const json* v = optional(key);
    return v ? std::optional<std::string>(asText(key, *v)) : std::nullopt;
  }
  const json* optObject(const char* key) const { return optional(key); }
  std::string keyPath(const char* key) const { return path_.empty() ? key : path_ + "." + key; }

 private:
  const json& object_;
  std::string path_;

  [[noreturn]] static void fail(const std::string& message) { throw CohereConfigDecodingError(message); }

  std::string typeError(const char* key, const char* what) const {
    return "config.json: \"" + keyPath(key) + "\" must be " + what;
  }

  int64_t asInteger(const char* key, const json& v) const {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
    if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return static_cast<int64_t>(v.get<uint64_t>());
    }
    fail(typeError(key, "an integer within the signed 64-bit range"));
  }
  double asReal(const char* key, const json& v) const {
    if (!v.is_number()) fail(typeError(key, "a number"));
    return v.get<double>();
  }
  std::string asText(const char* key, const json& v) const {
    if (!v.is_string()) fail(typeError(key, "a string"));
    return v.get<std::string>();
  }
  bool asBoolean(const char* key, const json& v) const {
    if (!v.is_boolean()) fail(typeError(key, "true or false"));
    return v.get<bool>();
  }
};

KeyReader reader(const json& object) { return KeyReader(object, ""); }

constexpr int64_t kMaxDim = std::numeric_limits<int32_t>::max();
// 2^63 as a double: products at or beyond it do not fit a signed 64-bit integer.
constexpr double kInt64Limit = 9223372036854775808.0;

// x truncated toward zero, or nothing when it is not finite or out of range.
std::optional<int64_t> truncated(double x) {
  if (!std::isfinite(x) || x >= kInt64Limit || x < -kInt64Limit) return std::nullopt;
  return static_cast<int64_t>(x);
}

// x rounded half away from zero, or nothing when it is not finite or out of range.
std::optional<int64_t> rounded(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  const double r = std::round(x);
  if (r >= kInt64Limit || r < -kInt64Limit) return std::nullopt;
  return static_cast<int64_t>(r);
}

[[noreturn]] void breach(const std::string& text) { throw SaffrinError::invalidConfig(text); }

std::string str(int64_t v) { return std::to_string(v); }

std::string str(double v) {
  json j = v;  // shortest form that reads back to the same double
  return j.dump();
}

void requireAtLeast(const char* key, int64_t value, int64_t least) {
  if (value < least) breach(std::string(key) + " must be at least " + str(least) + " (got " + str(value) + ")");
}

void requireDim(const char* key, int64_t value) {
  if (value > kMaxDim) breach(std::string(key) + " of " + str(value) + " exceeds the largest array dimension " + str(kMaxDim));
}

// A size that must be at least `least` and fit one array dimension.
void requireSize(const char* key, int64_t value, int64_t least = 1) {
  requireAtLeast(key, value, least);
  requireDim(key, value);
}

// a x b for sizes already within one dimension each, checked against it.
void requireProduct(const std::string& what, int64_t a, int64_t b) {
  if (a > kMaxDim / b) breach(what + " (" + str(a) + " x " + str(b) + ") exceeds the largest array dimension " + str(kMaxDim));
}

// Frequency bins left after one 3-wide, stride-2, padding-1 convolution.
int64_t strideTwo(int64_t f) { return (f - 1) / 2 + 1; }

}  // namespace

CoherePreprocessorConfig CoherePreprocessorConfig::fromJSON(const json& object) {
  KeyReader r(object, "preprocessor");
  CoherePreprocessorConfig c;
  r.integer("sample_rate", c.sampleRate);
  r.text("normalize", c.normalize);
  r.integer("features", c.features);
  r.integer("n_fft", c.nFft);
  r.real("window_size", c.windowSize);
  r.real("window_stride", c.windowStride);
  r.text("window", c.window);
  r.real("dither", c.dither);
  r.integer("pad_to", c.padTo);
  r.real32("pad_value", c.padValue);
  r.real32("preemph", c.preemph);
  r.boolean("log", c.log);
  r.real32("log_zero_guard_value", c.logZeroGuardValue);
  return c;
}

int64_t CoherePreprocessorConfig::winLength() const {
  return truncated(windowSize * static_cast<double>(sampleRate)).value_or(0);
}

int64_t CoherePreprocessorConfig::hopLength() const {
  return truncated(windowStride * static_cast<double>(sampleRate)).value_or(0);
}

CohereEncoderConfig CohereEncoderConfig::fromJSON(const json& object) {
  KeyReader r(object, "encoder");
  CohereEncoderConfig c;
  c.featIn = r.integer("feat_in");
  c.featOut = r.integer("feat_out");
  c.nLayers = r.integer("n_layers");
  c.dModel = r.integer("d_model");
  c.nHeads = r.integer("n_heads");
  c.ffExpansionFactor = r.integer("ff_expansion_factor");
  c.convKernelSize = r.integer("conv_kernel_size");
  c.subsamplingFactor = r.integer("subsampling_factor");
  c.subsamplingConvChannels = r.integer("subsampling_conv_channels");
  c.posEmbMaxLen = r.integer("pos_emb_max_len");
  c.selfAttentionModel = r.text("self_attention_model");
  c.xscaling = r.boolean("xscaling");
  return c;
}

int64_t CohereEncoderConfig::subsamplingProjectionInput() const {
  const int64_t perChannel = subsamplingFactor >= 1 ? std::max<int64_t>(featIn / subsamplingFactor, 1) : 1;
  return subsamplingConvChannels * perChannel;
}

CohereDecoderInnerConfig CohereDecoderInnerConfig::fromJSON(const json& object) {
  KeyReader r(object, "transf_decoder.config_dict");
  CohereDecoderInnerConfig c;
  c.hiddenSize = r.integer("hidden_size");
  c.innerSize = r.integer("inner_size");
  c.numAttentionHeads = r.integer("num_attention_heads");
  c.numLayers = r.integer("num_layers");
  c.hiddenAct = r.text("hidden_act");
  c.maxSequenceLength = r.integer("max_sequence_length");
  return c;
}

CohereDecoderConfig CohereDecoderConfig::fromJSON(const json& object) {
  KeyReader r(object, "transf_decoder");
  CohereDecoderConfig c;
  c.configDict = CohereDecoderInnerConfig::fromJSON(r.required("config_dict"));
  return c;
}

CohereHeadConfig CohereHeadConfig::fromJSON(const json& object) {
  KeyReader r(object, "head");
  CohereHeadConfig c;
  c.hiddenSize = r.integer("hidden_size");
  c.numClasses = r.integer("num_classes");
  c.logSoftmax = r.boolean("log_softmax");
  return c;
}

CohereQuantizationConfig CohereQuantizationConfig::fromJSON(const json& object) {
  // Called for both "quantization" and "quantization_config"; the caller
  // names the path through the exception it rethrows.
  KeyReader r(object, "quantization");
  CohereQuantizationConfig c;
  c.groupSize = r.optInteger("group_size");
  c.bits = r.optInteger("bits");
  c.mode = r.optText("mode");
  return c;
}

std::vector<std::string> CohereModelConfig::defaultSupportedLanguages() {
  return {"en", "fr", "de", "es", "it", "pt", "nl", "pl", "el", "ar", "ja", "zh", "vi", "ko"};
}

namespace {

std::optional<CohereQuantizationConfig> quantizationObject(const KeyReader& r, const char* key) {
  const json* v = r.optObject(key);
  if (!v) return std::nullopt;
  KeyReader q(*v, r.keyPath(key));
  CohereQuantizationConfig c;
  c.groupSize = q.optInteger("group_size");
  c.bits = q.optInteger("bits");
  c.mode = q.optText("mode");
  return c;
}

}  // namespace

CohereModelConfig CohereModelConfig::fromJSON(const json& root) {
  KeyReader r = reader(root);
  CohereModelConfig c;
  r.text("model_type", c.modelType);
  r.integer("vocab_size", c.vocabSize);
  c.encoder = CohereEncoderConfig::fromJSON(r.required("encoder"));
  c.transfDecoder = CohereDecoderConfig::fromJSON(r.required("transf_decoder"));
  c.head = CohereHeadConfig::fromJSON(r.required("head"));
  c.preprocessor = CoherePreprocessorConfig::fromJSON(r.required("preprocessor"));
  r.real("max_audio_clip_s", c.maxAudioClipS);
  r.real("overlap_chunk_second", c.overlapChunkSecond);
  r.integer("min_energy_window_samples", c.minEnergyWindowSamples);
  r.integer("sample_rate", c.sampleRate);
  r.textList("supported_languages", c.supportedLanguages);
  r.boolean("codex_pointwise_linearized", c.codexPointwiseLinearized);
  c.quantization = quantizationObject(r, "quantization");
  c.quantizationConfig = quantizationObject(r, "quantization_config");
  return c;
}

CohereModelConfig CohereModelConfig::decode(const std::string& bytes) {
  json root;
  try {
    root = json::parse(bytes);
  } catch (const json::exception& e) {
    throw CohereConfigDecodingError(std::string("config.json: not valid JSON (") + e.what() + ")");
  }
  return fromJSON(root);
}

int64_t CohereModelConfig::chunkSamples() const {
  return std::max<int64_t>(rounded(maxAudioClipS * static_cast<double>(sampleRate)).value_or(1), 1);
}

int64_t CohereModelConfig::overlapSamples() const {
  return std::max<int64_t>(rounded(overlapChunkSecond * static_cast<double>(sampleRate)).value_or(1), 1);
}

void CohereModelConfig::validate() const {
  // Segmentation.
  requireAtLeast("sample_rate", sampleRate, 1);
  requireAtLeast("min_energy_window_samples", minEnergyWindowSamples, 1);
  if (!(std::isfinite(maxAudioClipS) && maxAudioClipS > 0)) {
    breach("max_audio_clip_s must be finite and positive (got " + str(maxAudioClipS) + ")");
  }
  const auto chunk = rounded(maxAudioClipS * static_cast<double>(sampleRate));
  if (!chunk || *chunk > kMaxDim) {
    breach("max_audio_clip_s of " + str(maxAudioClipS) + " s at " + str(sampleRate) +
           " Hz exceeds the largest array dimension " + str(kMaxDim) + " samples");
  }
  const auto overlap = rounded(overlapChunkSecond * static_cast<double>(sampleRate));
  if (!overlap) {
    breach("overlap_chunk_second of " + str(overlapChunkSecond) + " s at " + str(sampleRate) +
           " Hz is not a finite sample count");
  }
  if (overlapSamples() >= chunkSamples()) {
    breach("overlap_chunk_second (" + str(overlapSamples()) + " samples) must be below max_audio_clip_s (" +
           str(chunkSamples()) + " samples)");
  }

  // Front end.
  const CoherePreprocessorConfig& p = preprocessor;
  requireSize("preprocessor.sample_rate", p.sampleRate);
  requireSize("preprocessor.n_fft", p.nFft);
  requireSize("preprocessor.features", p.features);
  requireDim("preprocessor.pad_to", p.padTo);
  requireProduct("the mel filter bank", p.nFft / 2 + 1, p.features);
  const auto win = truncated(p.windowSize * static_cast<double>(p.sampleRate));
  if (!win || *win < 1 || *win > kMaxDim) {
    breach("preprocessor.window_size of " + str(p.windowSize) + " s at " + str(p.sampleRate) +
           " Hz must give between 1 and " + str(kMaxDim) + " samples");
  }
  const auto hop = truncated(p.windowStride * static_cast<double>(p.sampleRate));
  if (!hop || *hop < 1 || *hop > kMaxDim) {
    breach("preprocessor.window_stride of " + str(p.windowStride) + " s at " + str(p.sampleRate) +
           " Hz must give between 1 and " + str(kMaxDim) + " samples");
  }

  // Encoder.
  const CohereEncoderConfig& e = encoder;
  requireSize("encoder.feat_in", e.featIn);
  if (p.features != e.featIn) {
    breach("preprocessor.features (" + str(p.features) + ") must equal encoder.feat_in (" + str(e.featIn) + ")");
  }
  requireSize("encoder.n_layers", e.nLayers, 0);
  requireSize("encoder.d_model", e.dModel);
  requireSize("encoder.n_heads", e.nHeads);
  if (e.dModel % e.nHeads != 0) {
    breach("encoder.n_heads (" + str(e.nHeads) + ") must divide encoder.d_model (" + str(e.dModel) + ")");
  }
  requireProduct("twice encoder.d_model", 2, e.dModel);
  requireSize("encoder.ff_expansion_factor", e.ffExpansionFactor);
  requireProduct("the feed-forward width", e.dModel, e.ffExpansionFactor);
  requireSize("encoder.conv_kernel_size", e.convKernelSize);
  if (e.convKernelSize % 2 == 0) {
    breach("encoder.conv_kernel_size must be odd (got " + str(e.convKernelSize) + ")");
  }
  requireSize("encoder.subsampling_factor", e.subsamplingFactor);
  requireSize("encoder.subsampling_conv_channels", e.subsamplingConvChannels);
  const int64_t perChannel = std::max<int64_t>(e.featIn / e.subsamplingFactor, 1);
  const int64_t afterStages = strideTwo(strideTwo(strideTwo(e.featIn)));
  if (perChannel != afterStages) {
    breach("encoder.feat_in (" + str(e.featIn) + ") over encoder.subsampling_factor (" + str(e.subsamplingFactor) +
           ") gives " + str(perChannel) + " bins per channel, but three stride-2 stages leave " + str(afterStages));
  }
  requireProduct("the subsampling projection input", e.subsamplingConvChannels, perChannel);
  if (e.featOut >= 1 && e.featOut != e.dModel) {
    breach("encoder.feat_out (" + str(e.featOut) + ") must be below 1 or equal encoder.d_model (" + str(e.dModel) + ")");
  }
  requireSize("encoder.pos_emb_max_len", e.posEmbMaxLen);
  requireProduct("the relative position table", 2, e.posEmbMaxLen);

  // Decoder and head.
  const CohereDecoderInnerConfig& d = transfDecoder.configDict;
  requireSize("transf_decoder.config_dict.hidden_size", d.hiddenSize);
  requireSize("transf_decoder.config_dict.num_attention_heads", d.numAttentionHeads);
  if (d.hiddenSize % d.numAttentionHeads != 0) {
    breach("transf_decoder.config_dict.num_attention_heads (" + str(d.numAttentionHeads) +
           ") must divide transf_decoder.config_dict.hidden_size (" + str(d.hiddenSize) + ")");
  }
  requireSize("transf_decoder.config_dict.inner_size", d.innerSize);
  requireSize("transf_decoder.config_dict.num_layers", d.numLayers, 0);
  requireSize("transf_decoder.config_dict.max_sequence_length", d.maxSequenceLength);
  if (head.hiddenSize != d.hiddenSize) {
    breach("head.hidden_size (" + str(head.hiddenSize) + ") must equal transf_decoder.config_dict.hidden_size (" +
           str(d.hiddenSize) + ")");
  }
  requireSize("head.num_classes", head.numClasses);
}

}  // namespace saffrin
