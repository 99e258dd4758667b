#pragma once

// The Parakeet TDT model: log-mel front end, conformer encoder, and greedy
// token-and-duration decoding with the prediction and joint networks.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <mlx/mlx.h>

#include "OstrelCore/Profiling.h"
#include "OstrelCore/RuntimeConfig.h"
#include "lumbrac/ConformerEncoder.h"
#include "lumbrac/JointNetwork.h"
#include "lumbrac/ParakeetConfig.h"
#include "lumbrac/PredictNetwork.h"
#include "nn/Module.h"

namespace lumbrac {

// LUMBRAC_INFERENCE_DTYPE: unset -> bfloat16; "float32"/"fp32" -> float32;
// "bfloat16"/"bf16" -> bfloat16 (any case); anything else -> bfloat16 with a
// warning line on standard error.
mlx::core::Dtype parseInferenceDType(const std::optional<std::string>& value);

// PARAKEET_DEBUG_STEPS: a decimal integer with an optional sign; anything
// else, and unset, gives 0.
int64_t parseDebugSteps(const std::optional<std::string>& value);

// The pieces of the emitted ids joined into text: ids outside the
// vocabulary and pieces in angle brackets are dropped, U+2581 becomes a
// space, and spaces and tabs are trimmed from both ends.
std::string assembleText(const std::vector<std::string>& vocabulary, const std::vector<int64_t>& tokens);

// What one decode step chose.
struct DecodeStepResult {
  int64_t token = 0;
  int64_t durationIndex = 0;
  LSTMState state;  // proposed (h', c'), kept only when a token is emitted
};

// The greedy loop over T frames, independent of the networks: `step(t,
// lastToken, state)` scores frame t. `onStep` sees every step before its
// advance (step index, frame, result). Returns the emitted tokens and the
// number of steps.
struct GreedyDecodeOutcome {
  std::vector<int64_t> tokens;
  int64_t steps = 0;
};
GreedyDecodeOutcome greedyDecode(
    int64_t frames, int64_t blank, const std::vector<int64_t>& durations, int64_t zeroAdvanceCap,
    const std::function<DecodeStepResult(int64_t t, int64_t lastToken, const std::optional<LSTMState>& state)>& step,
    const std::function<void(int64_t step, int64_t t, const DecodeStepResult& result)>& onStep = {});

class ParakeetTDT : public ostrel::nn::Module {
 public:
  // Reads the switches from `environment` (the process environment when
  // called from the loader).
  explicit ParakeetTDT(const ParakeetConfig& config,
                       const ostrel::Environment& environment = ostrel::RuntimeEnv::processEnvironment());
  std::string typeName() const override { return "ParakeetTDT"; }

  // Runs the compiled decode step once on zeros; nothing when decode
  // compilation is off.
  void prewarmDecodeStep();
  // audio: one-dimensional float32 samples at "sample_rate".
  ostrel::TranscriptionResult transcribe(const mlx::core::array& audio);
  std::string decodeTokens(const std::vector<int64_t>& tokens) const;

  // One step computed directly. lastToken == blank (V) feeds the blank input.
  DecodeStepResult decodeStep(int64_t lastToken, const std::optional<LSTMState>& state,
                              const mlx::core::array& frame);
  // The same through the compiled function (a token has been emitted).
  DecodeStepResult compiledStep(int64_t lastToken, const LSTMState& state, const mlx::core::array& frame);

  ParakeetConfig config;
  std::shared_ptr<ConformerEncoder> encoder;
  std::shared_ptr<PredictNetwork> decoder;
  std::shared_ptr<JointNetwork> joint;
  std::vector<std::string> vocabulary;
  std::vector<int64_t> durations;
  std::optional<int64_t> maxSymbols;
  int64_t debugSteps = 0;
  bool profileEnabled = false;
  mlx::core::Dtype inferenceDType = mlx::core::bfloat16;
  std::optional<std::function<std::vector<mlx::core::array>(const std::vector<mlx::core::array>&)>>
      compiledDecodeStep;

  int64_t zeroAdvanceCap() const { return maxSymbols.value_or(kDefaultMaxSymbols); }

 private:
  // Embedding (or blank input), LSTM and joint: [token, k, h', c'] with the
  // state cast to the frame's type.
  std::vector<mlx::core::array> stepArrays(const mlx::core::array& predictionInput,
                                           const std::optional<LSTMState>& state,
                                           const mlx::core::array& frame);
  void traceSummaries(const mlx::core::array& features, const mlx::core::array& encoded,
                      const mlx::core::array& lengths) const;
};

}  // namespace lumbrac
