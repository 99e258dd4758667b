/*
 * Turns the configuration JSON into typed records and checks that their values fit together.
 * Decoding and validation are separate steps: the fromJSON() functions check the presence and type
 * of members, while validate() checks ranges, agreement between sections and the memory one
 * segment would need. validate() must run before the sizes are used, because the network
 * constructors narrow them to int and divide by some of them. It stops at the first breach, and
 * its later checks divide by values that earlier ones have bounded.
 */
#include "saffrin/CohereModelConfig.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "OstrelCore/JSONConfigReader.h"
#include "saffrin/SaffrinError.h"

namespace saffrin {

using nlohmann::json;

namespace {

using Reader = ostrel::JSONConfigReader;

constexpr const char* kLabel = "config.json";

// Optional members: absent or null leave the default in place.
void integer(const Reader& r, const char* key, int64_t& out) {
  if (auto v = r.optInteger(key)) out = *v;
}
void real(const Reader& r, const char* key, double& out) {
  if (auto v = r.optReal(key)) out = *v;
}
// A number beyond the single-precision range does not decode (rather than
// turning into infinity).
void real32(const Reader& r, const char* key, float& out) {
  if (auto v = r.optReal(key)) {
    // Compared as doubles before the narrowing: 1e39 is above the float maximum of about 3.4e38
    // and is refused.
    if (std::abs(*v) > static_cast<double>(std::numeric_limits<float>::max())) {
      r.fail("\"" + r.keyPath(key) + "\" must be a number within the 32-bit float range");
    }
    out = static_cast<float>(*v);
  }
}
void text(const Reader& r, const char* key, std::string& out) {
  if (auto v = r.optText(key)) out = *v;
}
void boolean(const Reader& r, const char* key, bool& out) {
  if (auto v = r.optBoolean(key)) out = *v;
}

// The three fields stay optional, so an unset one can be told from any value. validate() does not
// look at them.
CohereQuantizationConfig quantizationRecord(const Reader& q) {
  CohereQuantizationConfig c;
  c.groupSize = q.optInteger("group_size");
  c.bits = q.optInteger("bits");
  c.mode = q.optText("mode");
  return c;
}

// An absent member gives no record, while an empty object gives a record with all three fields
// unset.
std::optional<CohereQuantizationConfig> quantizationObject(const Reader& r, const char* key) {
  auto q = r.optObject(key);
  if (!q) return std::nullopt;
  return quantizationRecord(*q);
}


// Array dimensions are 32-bit signed integers in MLX, so a larger size could not be passed on.
constexpr int64_t kMaxDim = std::numeric_limits<int32_t>::max();

// Sizes are bounded by what a model of this family can be (every bound is far
// above the released models), so that no configuration makes start-up or a
// request allocate or work without measure.
constexpr int64_t kMaxSampleRate = 96000;
constexpr int64_t kMaxFft = 16384;
constexpr int64_t kMaxFeatures = 512;
constexpr int64_t kMaxFrameSamples = 65536;  // window and hop
constexpr int64_t kMaxPadTo = 4096;
constexpr int64_t kMaxWidth = 8192;
constexpr int64_t kMaxHeads = 256;
constexpr int64_t kMaxFeedForward = 65536;
constexpr int64_t kMaxLayers = 512;
constexpr int64_t kMaxKernel = 255;
constexpr int64_t kMaxChannels = 1024;
constexpr int64_t kMaxDecoderPositions = 65536;
constexpr int64_t kMaxClasses = int64_t{1} << 20;
// Values of one position table, or of one segment's largest array.
constexpr int64_t kMaxValues = int64_t{1} << 26;
// With |x| <= 1 the mel energies stay below the float range at any n_fft and
// filter weight allowed here.
constexpr float kMaxPreemph = 1e9f;
// 2^63 as a double: products at or beyond it do not fit a signed 64-bit integer.
constexpr double kInt64Limit = 9223372036854775808.0;

// x truncated toward zero, or nothing when it is not finite or out of range.
std::optional<int64_t> truncated(double x) {
  // The bounds are asymmetric because -2^63 fits a signed 64-bit integer and 2^63 does not.
  // Converting a value outside them would be undefined behaviour, so the test comes before the
  // cast.
  if (!std::isfinite(x) || x >= kInt64Limit || x < -kInt64Limit) return std::nullopt;
  return static_cast<int64_t>(x);
}

// x rounded half away from zero, or nothing when it is not finite or out of range.
std::optional<int64_t> rounded(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  // Rounding comes before the range test, so the test sees the value that is cast. 2.5 gives 3 and
  // -2.5 gives -3.
  const double r = std::round(x);
  if (r >= kInt64Limit || r < -kInt64Limit) return std::nullopt;
  return static_cast<int64_t>(r);
}

// Callers rely on this not returning: validate() dereferences optionals such as the chunk and hop
// counts right after the checks that call it.
[[noreturn]] void breach(const std::string& text) { throw SaffrinError::invalidConfig(text); }

std::string str(int64_t v) { return std::to_string(v); }

std::string str(double v) {
  // A value that is not finite is written as null, since JSON has no form for it.
  json j = v;  // shortest form that reads back to the same double
  return j.dump();
}

// Shortest form that reads back to the same float.
std::string str(float v) {
  // A separate overload is needed because widening to double would expose digits the float never
  // carried: 0.1f would print as 0.10000000149011612. The shortest form of a float fits easily in
  // 32 characters.
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, v).ptr;
  return std::string(text, end);
}

void requireAtLeast(const char* key, int64_t value, int64_t least) {
  if (value < least) breach(std::string(key) + " must be at least " + str(least) + " (got " + str(value) + ")");
}

void requireAtMost(const char* key, int64_t value, int64_t most) {
  if (value > most) breach(std::string(key) + " must be at most " + str(most) + " (got " + str(value) + ")");
}

// The lower bound is tested first, and the message names only the bound that was broken.
void requireWithin(const char* key, int64_t value, int64_t least, int64_t most) {
  requireAtLeast(key, value, least);
  requireAtMost(key, value, most);
}

// A size that must be at least 1 and fit one array dimension.
void requireSize(const char* key, int64_t value) { requireWithin(key, value, 1, kMaxDim); }

// Frequency bins left after one 3-wide, stride-2, padding-1 convolution.
int64_t strideTwo(int64_t f) { return (f - 1) / 2 + 1; }

}  // namespace

// Every member here is optional, so an empty object decodes to the defaults of the struct. Ranges
// are left to CohereModelConfig::validate().
CoherePreprocessorConfig CoherePreprocessorConfig::fromJSON(const json& object) {
  const Reader r(object, kLabel, "preprocessor");
  CoherePreprocessorConfig c;
  integer(r, "sample_rate", c.sampleRate);
  text(r, "normalize", c.normalize);
  integer(r, "features", c.features);
  integer(r, "n_fft", c.nFft);
  real(r, "window_size", c.windowSize);
  real(r, "window_stride", c.windowStride);
  text(r, "window", c.window);
  real(r, "dither", c.dither);
  integer(r, "pad_to", c.padTo);
  real32(r, "pad_value", c.padValue);
  real32(r, "preemph", c.preemph);
  boolean(r, "log", c.log);
  real32(r, "log_zero_guard_value", c.logZeroGuardValue);
  return c;
}

int64_t CoherePreprocessorConfig::winLength() const {
  return truncated(windowSize * static_cast<double>(sampleRate)).value_or(0);
}

// Follows the same rule as winLength(), with the preprocessor's own sample rate and not the one at
// the root. 0.01 s at 16000 Hz gives 160. The result is used as a divisor in frame counts, so 0
// must not get past validate().
int64_t CoherePreprocessorConfig::hopLength() const {
  return truncated(windowStride * static_cast<double>(sampleRate)).value_or(0);
}

// Unlike the preprocessor, this section is read through the required getters, so no default hides
// a missing size.
CohereEncoderConfig CohereEncoderConfig::fromJSON(const json& object) {
  const Reader r(object, kLabel, "encoder");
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
  // The guard avoids a division by zero when this is called on a configuration not yet validated.
  // Fewer bins than the factor still count as one: 4 / 8 becomes 1. CohereConvSubsampling sizes
  // its projection by the same formula.
  const int64_t perChannel = subsamplingFactor >= 1 ? std::max<int64_t>(featIn / subsamplingFactor, 1) : 1;
  return subsamplingConvChannels * perChannel;
}

CohereDecoderInnerConfig CohereDecoderInnerConfig::fromJSON(const json& object) {
  // The full path is given so that errors name the nested key and not just its last part.
  const Reader r(object, kLabel, "transf_decoder.config_dict");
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
  const Reader r(object, kLabel, "transf_decoder");
  CohereDecoderConfig c;
  r.object("config_dict");  // present, not null, an object
  // The check above must come first: at() on a missing key would throw the JSON library's own
  // exception instead of the reader's error.
  c.configDict = CohereDecoderInnerConfig::fromJSON(object.at("config_dict"));
  return c;
}

CohereHeadConfig CohereHeadConfig::fromJSON(const json& object) {
  const Reader r(object, kLabel, "head");
  CohereHeadConfig c;
  c.hiddenSize = r.integer("hidden_size");
  c.numClasses = r.integer("num_classes");
  c.logSoftmax = r.boolean("log_softmax");
  return c;
}

CohereQuantizationConfig CohereQuantizationConfig::fromJSON(const json& object) {
  return quantizationRecord(Reader(object, kLabel, "quantization"));
}

std::vector<std::string> CohereModelConfig::defaultSupportedLanguages() {
  return {"en", "fr", "de", "es", "it", "pt", "nl", "pl", "el", "ar", "ja", "zh", "vi", "ko"};
}

// Decodes without validating, so a result may still hold sizes that cannot be used. The four
// sections are required, while the members read through the helpers keep their defaults when
// absent.
CohereModelConfig CohereModelConfig::fromJSON(const json& root) {
  const Reader r(root, kLabel);
  CohereModelConfig c;
  text(r, "model_type", c.modelType);
  integer(r, "vocab_size", c.vocabSize);
  // Each nested record checks that its member is present and an object.
  r.object("encoder");
  c.encoder = CohereEncoderConfig::fromJSON(root.at("encoder"));
  r.object("transf_decoder");
  c.transfDecoder = CohereDecoderConfig::fromJSON(root.at("transf_decoder"));
  r.object("head");
  c.head = CohereHeadConfig::fromJSON(root.at("head"));
  r.object("preprocessor");
  c.preprocessor = CoherePreprocessorConfig::fromJSON(root.at("preprocessor"));
  real(r, "max_audio_clip_s", c.maxAudioClipS);
  real(r, "overlap_chunk_second", c.overlapChunkSecond);
  integer(r, "min_energy_window_samples", c.minEnergyWindowSamples);
  integer(r, "sample_rate", c.sampleRate);
  // A list that is present replaces the default languages as a whole and is not merged with them.
  if (auto languages = r.optTextList("supported_languages")) c.supportedLanguages = std::move(*languages);
  boolean(r, "codex_pointwise_linearized", c.codexPointwiseLinearized);
  // The two quantization members are kept apart, and neither takes precedence here.
  c.quantization = quantizationObject(r, "quantization");
  c.quantizationConfig = quantizationObject(r, "quantization_config");
  return c;
}

CohereModelConfig CohereModelConfig::decode(const std::string& bytes) {
  return fromJSON(ostrel::parseConfigJSON(bytes, kLabel));
}

// Uses the root sample rate: 35 s at 16000 Hz gives 560000. A product that cannot be represented,
// or one that rounds below 1, gives 1, so this result alone does not show that the setting was
// valid.
int64_t CohereModelConfig::chunkSamples() const {
  return std::max<int64_t>(rounded(maxAudioClipS * static_cast<double>(sampleRate)).value_or(1), 1);
}

// An overlap of 0 s counts as 1 sample, because the result is never below 1. 5 s at 16000 Hz gives
// 80000.
int64_t CohereModelConfig::overlapSamples() const {
  return std::max<int64_t>(rounded(overlapChunkSecond * static_cast<double>(sampleRate)).value_or(1), 1);
}

// The order of the checks matters. Positive divisors and bounded factors are established first,
// and the products and quotients of the segment estimate build on them.
void CohereModelConfig::validate() const {
  // Segmentation.
  requireAtLeast("sample_rate", sampleRate, 1);
  requireAtLeast("min_energy_window_samples", minEnergyWindowSamples, 1);
  if (!(std::isfinite(maxAudioClipS) && maxAudioClipS > 0)) {
    breach("max_audio_clip_s must be finite and positive (got " + str(maxAudioClipS) + ")");
  }
  // Recomputed here and not taken from chunkSamples(), which would turn a failed conversion into 1
  // and hide it.
  const auto chunk = rounded(maxAudioClipS * static_cast<double>(sampleRate));
  if (!chunk || *chunk > kMaxDim) {
    breach("max_audio_clip_s of " + str(maxAudioClipS) + " s at " + str(sampleRate) +
           " Hz exceeds the largest array dimension " + str(kMaxDim) + " samples");
  }
  // A negative overlap lengthens the span kept whole without limit.
  if (overlapChunkSecond < 0) {
    breach("overlap_chunk_second must not be negative (got " + str(overlapChunkSecond) + ")");
  }
  const auto overlap = rounded(overlapChunkSecond * static_cast<double>(sampleRate));
  // A NaN overlap passes the comparison with 0 above and is caught here, as is an infinite one.
  if (!overlap) {
    breach("overlap_chunk_second of " + str(overlapChunkSecond) + " s at " + str(sampleRate) +
           " Hz is not a finite sample count");
  }
  // Both sides are the clamped counts. With an overlap of 0 s the left side is 1, so a chunk of a
  // single sample is refused and one of 2 samples passes.
  if (overlapSamples() >= chunkSamples()) {
    breach("overlap_chunk_second (" + str(overlapSamples()) + " samples) must be below max_audio_clip_s (" +
           str(chunkSamples()) + " samples)");
  }

  // Front end.
  const CoherePreprocessorConfig& p = preprocessor;
  requireWithin("preprocessor.sample_rate", p.sampleRate, 1, kMaxSampleRate);
  requireWithin("preprocessor.n_fft", p.nFft, 1, kMaxFft);
  requireWithin("preprocessor.features", p.features, 1, kMaxFeatures);
  // There is no lower bound: 0 and negative values pass, and the frame estimate below adds no
  // padding for them.
  requireAtMost("preprocessor.pad_to", p.padTo, kMaxPadTo);
  const auto win = truncated(p.windowSize * static_cast<double>(p.sampleRate));
  if (!win || *win < 1 || *win > kMaxFrameSamples) {
    breach("preprocessor.window_size of " + str(p.windowSize) + " s at " + str(p.sampleRate) +
           " Hz must give between 1 and " + str(kMaxFrameSamples) + " samples");
  }
  const auto hop = truncated(p.windowStride * static_cast<double>(p.sampleRate));
  // A hop of at least 1 is also what makes the division in the frame estimate valid.
  if (!hop || *hop < 1 || *hop > kMaxFrameSamples) {
    breach("preprocessor.window_stride of " + str(p.windowStride) + " s at " + str(p.sampleRate) +
           " Hz must give between 1 and " + str(kMaxFrameSamples) + " samples");
  }
  if (p.preemph > kMaxPreemph) {
    breach("preprocessor.preemph must be at most " + str(kMaxPreemph) + " (got " + str(p.preemph) + ")");
  }
  // Silent frames take the logarithm of the guard alone.
  if (p.log && !(p.logZeroGuardValue > 0)) {
    breach("preprocessor.log_zero_guard_value must be greater than 0 (got " + str(p.logZeroGuardValue) + ")");
  }

  // Encoder.
  const CohereEncoderConfig& e = encoder;
  requireWithin("encoder.feat_in", e.featIn, 1, kMaxFeatures);
  // The front end's features are the encoder's input bins, so two different counts could not be
  // connected.
  if (p.features != e.featIn) {
    breach("preprocessor.features (" + str(p.features) + ") must equal encoder.feat_in (" + str(e.featIn) + ")");
  }
  // Zero layers are allowed. The encoder then returns the subsampled frames after position
  // encoding.
  requireWithin("encoder.n_layers", e.nLayers, 0, kMaxLayers);
  requireWithin("encoder.d_model", e.dModel, 1, kMaxWidth);
  requireWithin("encoder.n_heads", e.nHeads, 1, kMaxHeads);
  // The remainder is defined because n_heads is already known to be at least 1. Each head takes an
  // equal share of the width, such as 1280 / 8 = 160.
  if (e.dModel % e.nHeads != 0) {
    breach("encoder.n_heads (" + str(e.nHeads) + ") must divide encoder.d_model (" + str(e.dModel) + ")");
  }
  requireSize("encoder.ff_expansion_factor", e.ffExpansionFactor);
  // The factors are at most 2^13 and just under 2^31, so the product stays below 2^44. It is also
  // at least 1, which the division by it further down needs.
  const int64_t ffWidth = e.dModel * e.ffExpansionFactor;  // both bounded: no overflow
  if (ffWidth > kMaxFeedForward) {
    breach("the feed-forward width (encoder.d_model x encoder.ff_expansion_factor = " + str(e.dModel) + " x " +
           str(e.ffExpansionFactor) + ") is more than " + str(kMaxFeedForward));
  }
  requireWithin("encoder.conv_kernel_size", e.convKernelSize, 1, kMaxKernel);
  // An odd kernel has a centre frame: a width of 9 reaches 4 frames to each side, so equal padding
  // on both sides can keep the frame count.
  if (e.convKernelSize % 2 == 0) {
    breach("encoder.conv_kernel_size must be odd (got " + str(e.convKernelSize) + ")");
  }
  requireSize("encoder.subsampling_factor", e.subsamplingFactor);
  requireWithin("encoder.subsampling_conv_channels", e.subsamplingConvChannels, 1, kMaxChannels);
  // The projection is sized by division, but the convolutions round up at each stage. 128 bins
  // with factor 8 agree at 16 (128, 64, 32, 16). 100 bins with factor 8 do not: the division gives
  // 12, the stages leave 13 (100, 50, 25, 13). Factor 4 with 128 bins fails as well, 32 against
  // 16.
  const int64_t perChannel = std::max<int64_t>(e.featIn / e.subsamplingFactor, 1);
  const int64_t afterStages = strideTwo(strideTwo(strideTwo(e.featIn)));
  if (perChannel != afterStages) {
    breach("encoder.feat_in (" + str(e.featIn) + ") over encoder.subsampling_factor (" + str(e.subsamplingFactor) +
           ") gives " + str(perChannel) + " bins per channel, but three stride-2 stages leave " + str(afterStages));
  }
  // The subsampling projects to feat_out when it is at least 1 and to d_model otherwise, while the
  // layers take d_model.
  if (e.featOut >= 1 && e.featOut != e.dModel) {
    breach("encoder.feat_out (" + str(e.featOut) + ") must be below 1 or equal encoder.d_model (" + str(e.dModel) + ")");
  }
  requireSize("encoder.pos_emb_max_len", e.posEmbMaxLen);

  // One segment: the front end's frames, the encoder positions they take
  // (the position table grows to them) and the widest activation.
  const int64_t frames = *chunk / *hop + 1 + std::max<int64_t>(p.padTo - 1, 0);
  // The frame count above is a worst case: 560000 samples with hop 160 make 3501 frames, and a
  // pad_to of 16 adds up to 15 more.
  const int64_t frameWidth = std::max(p.nFft, p.features);
  // Dividing the limit avoids a product that could overflow. At a width of 512 the limit is 2^26 /
  // 512 = 131072 frames.
  if (frames > kMaxValues / frameWidth) {
    breach("one segment of max_audio_clip_s (" + str(*chunk) + " samples) makes " + str(frames) + " frames of up to " +
           str(frameWidth) + " values (the larger of preprocessor.n_fft and features), more than " + str(kMaxValues) +
           " values");
  }
  // Never below the true count and at most one above it: 3501 frames give 438, which is exact,
  // while 3504 give 439 where the stages leave 438.
  const int64_t encoderFrames = frames / 8 + 1;  // the subsampling stack halves time three times
  const int64_t positions = std::max(e.posEmbMaxLen, encoderFrames + 1);
  // A relative table needs a row for each offset in both directions, so 5000 positions take 9999
  // rows. With d_model 1280 up to 52428 rows are accepted.
  if (2 * positions - 1 > kMaxValues / e.dModel) {
    breach("the relative position table of 2 x " + str(positions) +
           " - 1 rows (encoder.pos_emb_max_len, or one segment's " + str(encoderFrames) +
           " encoder frames when longer) of encoder.d_model (" + str(e.dModel) + ") values is more than " +
           str(kMaxValues) + " values");
  }
  // The feed-forward layers widen every frame to ffWidth: at 5120, up to 13107 encoder frames are
  // accepted.
  if (encoderFrames > kMaxValues / ffWidth) {
    breach("one segment's " + str(encoderFrames) + " encoder frames of the feed-forward width " + str(ffWidth) +
           " are more than " + str(kMaxValues) + " values");
  }

  // Decoder and head.
  const CohereDecoderInnerConfig& d = transfDecoder.configDict;
  requireWithin("transf_decoder.config_dict.hidden_size", d.hiddenSize, 1, kMaxWidth);
  requireWithin("transf_decoder.config_dict.num_attention_heads", d.numAttentionHeads, 1, kMaxHeads);
  // As in the encoder, the heads split the width evenly, and the range check above rules out a
  // zero divisor.
  if (d.hiddenSize % d.numAttentionHeads != 0) {
    breach("transf_decoder.config_dict.num_attention_heads (" + str(d.numAttentionHeads) +
           ") must divide transf_decoder.config_dict.hidden_size (" + str(d.hiddenSize) + ")");
  }
  requireWithin("transf_decoder.config_dict.inner_size", d.innerSize, 1, kMaxFeedForward);
  requireWithin("transf_decoder.config_dict.num_layers", d.numLayers, 0, kMaxLayers);
  requireWithin("transf_decoder.config_dict.max_sequence_length", d.maxSequenceLength, 1, kMaxDecoderPositions);
  // Each size can pass its own bound while the table is still too large: 65536 rows of 8192 values
  // would be 2^29, eight times the limit.
  if (d.maxSequenceLength > kMaxValues / d.hiddenSize) {
    breach("the decoder position table of transf_decoder.config_dict.max_sequence_length (" +
           str(d.maxSequenceLength) + ") rows of hidden_size (" + str(d.hiddenSize) + ") values is more than " +
           str(kMaxValues) + " values");
  }
  // The head reads the decoder's states, so its input width has to be theirs.
  if (head.hiddenSize != d.hiddenSize) {
    breach("head.hidden_size (" + str(head.hiddenSize) + ") must equal transf_decoder.config_dict.hidden_size (" +
           str(d.hiddenSize) + ")");
  }
  // validateCoherePrompts() later compares the prompt's token ids with this count, so it must be
  // bounded and positive by then.
  requireWithin("head.num_classes", head.numClasses, 1, kMaxClasses);
}

}  // namespace saffrin
