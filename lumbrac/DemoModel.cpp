/*
 * Builds a tiny Parakeet model as configuration JSON and checkpoint tensors, plus a synthetic clip
 * to feed it. demoConfigJSON is the starting point: demoCheckpoint parses its result, constructs a
 * real ParakeetTDT from it to learn every parameter's path and shape, fills encoder tensors with
 * noise and the rest with hand-set values, then renames them through checkpointKeyFor.
 * writeDemoModel stores both halves from the same options, which keeps them consistent. The
 * vocabulary, the blank id and the width constants feed the configuration and the hand-set values
 * alike, so they have to change together.
 */
#include "lumbrac/DemoModel.h"

#include <cmath>
#include <filesystem>
#include <numbers>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "OstrelCore/DemoModelTool.h"
#include "OstrelCore/DeterministicNoise.h"
#include "lumbrac/ParakeetConfig.h"
#include "lumbrac/ParakeetTDT.h"
#include "nn/Embedding.h"
#include "nn/Linear.h"

namespace lumbrac {

namespace mx = mlx::core;
namespace fs = std::filesystem;

namespace {

// The hand-set values use hidden units 1 to 4, one per spoken token. A width of 32 also divides
// evenly by the default quantization group size of 32.
constexpr int kPredHidden = 32;
// Must not exceed kPredHidden: the identity written for joint.predProj.weight would otherwise
// spill into wrong rows.
constexpr int kJointHidden = 32;
constexpr int kModelWidth = 32;

// Token ids of the pieces; the blank is the vocabulary size.
const std::vector<std::string> kVocabulary = {"<unk>", "\xE2\x96\x81hello", "\xE2\x96\x81" "from",
                                              "\xE2\x96\x81lum", "brac", "\xE2\x96\x81" "extra"};
// Must equal kVocabulary.size(). Joint output rows 0 to 5 are then tokens, row 6 the blank and
// rows 7 to 11 the five durations.
constexpr int kBlank = 6;

using Noise = ostrel::DeterministicNoise;

// The iterator carries no length, so values must hold as many elements as shape multiplies out to.
mx::array fromValues(const std::vector<float>& values, const mx::Shape& shape) {
  return mx::array(values.begin(), shape, mx::float32);
}

// The size test comes first because the unsigned subtraction would wrap for a string shorter than
// the suffix.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Edits in place and resumes after the inserted text, so a replacement is not itself searched
// again. An empty `from` would match forever.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// The hand-set value of a prediction or joint network parameter.
mx::array craftedDecoderValue(const std::string& key, const mx::Shape& shape) {
  const int H = kPredHidden;
  size_t count = 1;
  for (int d : shape) count *= static_cast<size_t>(d);
  // Starting from zeros lets each branch below write just its non-zero entries; a key that matches
  // no branch yields an all-zero tensor.
  std::vector<float> v(count, 0.0f);
  if (key == "decoder.embed.weight") {
    // One-hot rows: token k lights hidden unit k.
    for (int k = 0; k < shape[0] && k < shape[1] && k < kBlank; ++k) v[static_cast<size_t>(k) * shape[1] + k] = 1.0f;
  } else if (endsWith(key, ".Wx")) {
    // Cell candidate = tanh(3 x); other gates are driven by the bias only.
    for (int m = 0; m < H; ++m) v[static_cast<size_t>(2 * H + m) * H + m] = 3.0f;
  } else if (endsWith(key, ".bias") && key.starts_with("decoder.decRNN")) {
    // Input and output gates open, forget gate shut.
    for (int m = 0; m < H; ++m) {
      // sigmoid(10) is about 0.99995 and sigmoid(-10) about 0.00005, so the cell keeps just the
      // latest token: tanh(3) = 0.995 on its unit, giving an output near tanh(0.995) = 0.76. A
      // second layer turns that into about 0.75.
      v[m] = 10.0f;
      v[H + m] = -10.0f;
      v[3 * H + m] = 10.0f;
    }
  } else if (key == "joint.predProj.weight") {
    // Identity, so hidden unit k of the joint still stands for token k.
    for (int m = 0; m < kJointHidden; ++m) v[static_cast<size_t>(m) * H + m] = 1.0f;
  } else if (key == "joint.outProj.weight") {
    const int J = kJointHidden;
    // A row is an output score and a column a hidden unit: set(2, 1, 10) raises token 2 when token
    // 1 was the last one emitted.
    auto set = [&](int row, int col, float value) { v[static_cast<size_t>(row) * J + col] = value; };
    const int durationBase = kBlank + 1;
    // After hello -> from -> lum -> brac, each at duration index 0.
    set(2, 1, 10.0f);
    set(3, 2, 10.0f);
    set(4, 3, 10.0f);
    // Row 7, duration index 0, keeps the decoder on the same frame while the words are spelled
    // out.
    for (int k = 1; k <= 3; ++k) set(durationBase + 0, k, 10.0f);
    // After brac: blank, advancing one frame.
    set(kBlank, 4, 10.0f);
    set(durationBase + 1, 4, 20.0f);
  } else if (key == "joint.outProj.bias") {
    // With nothing emitted yet (zero prediction output): hello, duration 0.
    v[1] = 1.0f;
    // A bias of 1 wins only while the hidden units are zero. Once a token is active, its weight of
    // 10 times roughly 0.75 gives 7.5 and outvotes it.
    v[kBlank + 1] = 1.0f;
  }
  // encProj weight and bias, predProj bias and Wh stay zero: the scores do
  // not depend on the encoder frames.
  return fromValues(v, shape);
}

// The noise source is shared between calls and advances with each draw, so a tensor's values
// depend on which parameters were filled before it.
mx::array encoderValue(const std::string& key, const mx::Shape& shape, Noise& noise) {
  size_t count = 1;
  for (int d : shape) count *= static_cast<size_t>(d);
  std::vector<float> v(count);
  // ".norm" finds path segments such as normFF1; batchNorm needs its own test because its capital
  // N and prefix escape the first one.
  bool isNorm = key.find(".norm") != std::string::npos || key.find("batchNorm") != std::string::npos;
  if (endsWith(key, "running_var")) {
    std::fill(v.begin(), v.end(), 1.0f);
  } else if (endsWith(key, "running_mean")) {
    // Mean 0 with variance 1 makes batch normalisation leave its input practically unscaled.
    std::fill(v.begin(), v.end(), 0.0f);
  } else if (isNorm && endsWith(key, ".weight")) {
    // Scales centre on one so that activations neither vanish nor grow through the layers.
    for (auto& x : v) x = 1.0f + noise.next(0.05f);
  } else {
    // Norm biases end up here too, since the branch above takes weights alone.
    for (auto& x : v) x = noise.next(0.1f);
  }
  return fromValues(v, shape);
}

}  // namespace

// Several entries depend on each other: features equals feat_in, and num_extra_outputs equals the
// number of durations. Subsampling by 4 takes 16 mel features to 8 and then 4, so 8 channels
// flatten to 32 inputs for the output projection.
nlohmann::json demoConfigJSON(const DemoModelOptions& options) {
  nlohmann::json config = {
      {"preprocessor",
       {{"sample_rate", 16000},
        {"normalize", "per_feature"},
        {"window_size", 0.025},
        {"window_stride", 0.01},
        {"window", "hann"},
        {"features", 16},
        {"n_fft", 512},
        {"dither", 1e-5}}},
      {"encoder",
       {{"feat_in", 16},
        {"n_layers", options.encoderLayers},
        {"d_model", kModelWidth},
        {"n_heads", 2},
        {"ff_expansion_factor", 2},
        {"subsampling_factor", 4},
        {"self_attention_model", "rel_pos"},
        {"subsampling", "dw_striding"},
        {"conv_kernel_size", 3},
        {"subsampling_conv_channels", 8},
        {"pos_emb_max_len", 64},
        {"use_bias", true}}},
      {"decoder",
       {{"blank_as_pad", true},
        {"vocab_size", static_cast<int>(kVocabulary.size())},
        {"prednet", {{"pred_hidden", kPredHidden}, {"pred_rnn_layers", options.predRnnLayers}}}}},
      {"joint",
       {{"num_classes", static_cast<int>(kVocabulary.size())},
        {"vocabulary", kVocabulary},
        {"jointnet",
         {{"joint_hidden", kJointHidden},
          {"activation", "relu"},
          {"encoder_hidden", kModelWidth},
          {"pred_hidden", kPredHidden}}},
        {"num_extra_outputs", 5}}},
      {"decoding", {{"model_type", "tdt"}, {"durations", {0, 1, 2, 3, 4}}, {"greedy", {{"max_symbols", 10}}}}},
  };
  // demoCheckpoint passes these same three options to mx::quantize, so the declared packing
  // matches the stored tensors.
  if (options.quantMode) {
    config["quantization"] = {
        {"bits", options.quantBits}, {"group_size", options.quantGroupSize}, {"mode", *options.quantMode}};
  }
  return config;
}

// Applies each pair to the whole path in table order, so "encoder.layers.0.normFF1.weight" becomes
// "encoder.layers.0.norm_feed_forward1.weight". Names without a pair pass through unchanged.
std::string checkpointKeyFor(const std::string& modelKey) {
  static const std::pair<std::string_view, std::string_view> kInverse[] = {
      {"encoder.preEncode.outLinear", "encoder.pre_encode.out"},
      {"encoder.preEncode.conv", "encoder.pre_encode.conv"},
      {"encoder.posEnc", "encoder.pos_enc"},
      {"decoder.embed", "decoder.prediction.embed"},
      {"decoder.decRNN.lstm", "decoder.prediction.dec_rnn.lstm"},
      {"joint.encProj", "joint.enc"},
      {"joint.predProj", "joint.pred"},
      {"joint.outProj", "joint.joint_net.2"},
      {"normFF1", "norm_feed_forward1"},
      {"normFF2", "norm_feed_forward2"},
      {"ff1", "feed_forward1"},
      {"ff2", "feed_forward2"},
      {"normSelfAtt", "norm_self_att"},
      {"selfAttn", "self_attn"},
      {"normConv", "norm_conv"},
      {"normOut", "norm_out"},
      {"linearQ", "linear_q"},
      {"linearK", "linear_k"},
      {"linearV", "linear_v"},
      {"linearOut", "linear_out"},
      {"linearPos", "linear_pos"},
      {"posBiasU", "pos_bias_u"},
      {"posBiasV", "pos_bias_v"},
      {"pointwiseConv1", "pointwise_conv1"},
      {"depthwiseConv", "depthwise_conv"},
      {"batchNorm", "batch_norm"},
      {"pointwiseConv2", "pointwise_conv2"},
  };
  std::string k = modelKey;
  for (const auto& [from, to] : kInverse) replaceAll(k, from, to);
  return k;
}

std::unordered_map<std::string, mx::array> demoCheckpoint(const DemoModelOptions& options) {
  ParakeetConfig config = ParakeetConfig::fromJSON(demoConfigJSON(options));
  // Serves only as a list of paths and shapes; its own parameter values are not read.
  ParakeetTDT model(config, ostrel::Environment{});

  // Leaf modules that a quantized checkpoint stores in packed form.
  std::unordered_map<std::string, bool> quantizable;
  for (auto& [path, leaf] : model.leafModules()) {
    bool linearOrEmbedding = std::dynamic_pointer_cast<ostrel::nn::Linear>(leaf) != nullptr ||
                             std::dynamic_pointer_cast<ostrel::nn::Embedding>(leaf) != nullptr;
    quantizable[path] = linearOrEmbedding;
  }

  // A fixed seed gives every run the same starting noise.
  Noise noise(20240611);
  std::unordered_map<std::string, mx::array> out;
  for (auto& [key, param] : model.parameters()) {
    mx::array value = key.starts_with("encoder.") ? encoderValue(key, param.shape(), noise)
                                                  : craftedDecoderValue(key, param.shape());
    // Splits at the last dot: "joint.predProj.weight" gives "joint.predProj" and "weight". The
    // first part is the lookup key into quantizable.
    std::string modulePath = key.substr(0, key.rfind('.'));
    std::string name = key.substr(key.rfind('.') + 1);
    // Groups run along the last axis, so its width must be a multiple of the group size: 32 packs
    // with groups of 32 but stays dense with groups of 64.
    bool quantize = options.quantMode && name == "weight" && quantizable[modulePath] && value.ndim() == 2 &&
                    value.shape(1) % options.quantGroupSize == 0;
    if (quantize) {
      std::vector<mx::array> parts = mx::quantize(value, options.quantGroupSize, options.quantBits, *options.quantMode);
      std::string base = checkpointKeyFor(modulePath);
      out.insert_or_assign(base + ".weight", parts[0]);
      out.insert_or_assign(base + ".scales", parts[1]);
      // Affine mode returns biases as a third part; a mode without them returns two. This
      // ".biases" is separate from the layer's own ".bias", which is stored dense.
      if (parts.size() > 2) out.insert_or_assign(base + ".biases", parts[2]);
    } else {
      // The requested type applies to dense tensors alone; packed parts keep the types
      // mx::quantize gave them.
      if (options.dtype != mx::float32) value = mx::astype(value, options.dtype);
      out.insert_or_assign(checkpointKeyFor(key), value);
    }
  }
  return out;
}

void writeDemoModel(const std::string& folder, const DemoModelOptions& options) {
  fs::create_directories(folder);
  {
    // The inner scope closes the stream before the tensors are written.
    std::ofstream config(fs::path(folder) / "config.json");
    config << demoConfigJSON(options).dump(2) << "\n";
    if (!config) throw std::runtime_error("cannot write " + (fs::path(folder) / "config.json").string());
  }
  mx::save_safetensors((fs::path(folder) / "model.safetensors").string(), demoCheckpoint(options));
}

std::vector<float> demoClip(double seconds, int sampleRate) {
  // A fractional sample is cut off; zero seconds gives an empty clip.
  const size_t n = static_cast<size_t>(seconds * sampleRate);
  std::vector<float> samples(n);
  const double f0 = 200.0;
  const double f1 = 2000.0;
  for (size_t i = 0; i < n; ++i) {
    double t = static_cast<double>(i) / sampleRate;
    // The phase is the integral of a frequency rising linearly from f0 to f1, which is where the
    // factor 2 in the divisor comes from. Using frequency times t directly would overshoot f1 by
    // the end.
    double phase = 2.0 * std::numbers::pi * (f0 * t + (f1 - f0) * t * t / (2.0 * std::max(seconds, 1e-9)));
    samples[i] = static_cast<float>(0.3 * std::sin(phase));
  }
  return samples;
}

// Four bytes per sample: one second at 16000 Hz is 64000 bytes.
std::vector<uint8_t> demoClipBytes(double seconds, int sampleRate) {
  return ostrel::encodeFloat32LEPCM(demoClip(seconds, sampleRate));
}

}  // namespace lumbrac
