#pragma once

// The decoded "config.json" of a Parakeet TDT model folder, and the second,
// lenient view of the same file that only looks for "quantization".

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "OstrelCore/JSONConfigReader.h"

namespace lumbrac {

// A "config.json" that does not decode (missing key, wrong type, bad JSON).
using ConfigDecodingError = ostrel::ConfigDecodingError;

// A configuration that decodes but describes a model that cannot run:
// the message names the breached relation and the values involved.
class ConfigConsistencyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The zero-advance cap when the configuration sets no "max_symbols".
inline constexpr int64_t kDefaultMaxSymbols = 10;
// The largest "max_symbols" accepted: with a zero-advance cap c one request
// takes at most (c + 1) decode steps per encoder frame, so the cap bounds
// the work of every request.
inline constexpr int64_t kMaxMaxSymbols = 100;

struct ParakeetConfig {
  struct PreprocessorConfig {
    int64_t sample_rate = 0;
    std::string normalize;
    double window_size = 0;
    double window_stride = 0;
    std::string window;
    int64_t features = 0;
    int64_t n_fft = 0;
    std::optional<double> dither;
    std::optional<double> preemph;  // absent means 0.97

    double preemphasis() const { return preemph.value_or(0.97); }
    // Window and hop lengths in samples, truncated toward zero; -1 when
    // not finite or beyond 32 bits.
    int64_t winLength() const;
    int64_t hopLength() const;
  };

  struct EncoderConfig {
    int64_t feat_in = 0;
    int64_t n_layers = 0;
    int64_t d_model = 0;
    int64_t n_heads = 0;
    int64_t ff_expansion_factor = 0;
    int64_t subsampling_factor = 0;
    std::string self_attention_model;
    std::string subsampling;
    int64_t conv_kernel_size = 0;
    int64_t subsampling_conv_channels = 0;
    int64_t pos_emb_max_len = 0;
    std::optional<bool> use_bias;  // absent means true

    bool useBias() const { return use_bias.value_or(true); }
    // Stride-2 stages: log2 of the factor, truncated.
    int subsamplingStages() const;
  };

  struct PrednetConfig {
    int64_t pred_hidden = 0;
    int64_t pred_rnn_layers = 0;
  };

  struct DecoderConfig {
    bool blank_as_pad = false;
    int64_t vocab_size = 0;
    PrednetConfig prednet;
  };

  struct JointnetConfig {
    int64_t joint_hidden = 0;
    std::string activation;
    int64_t encoder_hidden = 0;
    int64_t pred_hidden = 0;
  };

  struct JointConfig {
    int64_t num_classes = 0;
    std::vector<std::string> vocabulary;
    JointnetConfig jointnet;
    std::optional<int64_t> num_extra_outputs;  // absent means 0

    int64_t numExtraOutputs() const { return num_extra_outputs.value_or(0); }
    // "num_classes" + "num_extra_outputs" + 1.
    int64_t outputWidth() const { return num_classes + numExtraOutputs() + 1; }
  };

  struct GreedyConfig {
    std::optional<int64_t> max_symbols;
  };

  struct DecodingConfig {
    std::optional<std::string> model_type;
    std::optional<std::vector<int64_t>> durations;  // absent means [0, 1, 2, 3, 4]
    std::optional<GreedyConfig> greedy;
  };

  PreprocessorConfig preprocessor;
  EncoderConfig encoder;
  DecoderConfig decoder;
  JointConfig joint;
  DecodingConfig decoding;

  // Decodes the root object; throws ConfigDecodingError naming the key path.
  static ParakeetConfig fromJSON(const nlohmann::json& root);
  // Parses the file's bytes, then decodes them.
  static ParakeetConfig decode(const std::string& bytes);
  // Absent optional members are left out.
  nlohmann::json toJSON() const;

  // Throws ConfigConsistencyError when the model described cannot run:
  // the five relations between the records plus the preconditions of the
  // front end and the encoder.
  void validate() const;

  // Values with the defaults of the parts that use them applied (the
  // records hold the defaults; these read them).
  double preemphasis() const { return preprocessor.preemphasis(); }
  bool encoderUseBias() const { return encoder.useBias(); }
  int64_t numExtraOutputs() const { return joint.numExtraOutputs(); }
  int64_t jointOutputWidth() const { return joint.outputWidth(); }
  std::vector<int64_t> durationTable() const;
  // "max_symbols" as configured; nothing when not configured.
  std::optional<int64_t> maxSymbols() const;
  int64_t winLength() const { return preprocessor.winLength(); }
  int64_t hopLength() const { return preprocessor.hopLength(); }
};

void from_json(const nlohmann::json& j, ParakeetConfig& c);
void to_json(nlohmann::json& j, const ParakeetConfig& c);

// The "quantization" view; any decoding failure means "no quantization".
struct QuantConfig {
  struct QuantDetails {
    int64_t bits = 0;
    int64_t group_size = 0;
    std::optional<std::string> mode;
    // Only the exact text selects mxfp4; everything else is affine.
    std::string effectiveMode() const { return mode && *mode == "mxfp4" ? "mxfp4" : "affine"; }
  };

  std::optional<QuantDetails> quantization;

  // Never throws: malformed bytes or a malformed object give no quantization.
  static QuantConfig decode(const std::string& bytes);
  nlohmann::json toJSON() const;
};

}  // namespace lumbrac
