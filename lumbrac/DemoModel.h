#pragma once

// A small Parakeet TDT model folder written from code, whose transcript is
// known whatever the audio: the joint ignores the encoder frames (its
// encoder projection is zero) and the prediction network and joint are set
// by hand so that the tokens "▁hello ▁from ▁lum brac" follow one another
// at the first frame and every later step is a blank that advances one
// frame. The encoder still runs, with small pseudo-random weights. Used by
// the demo and by the tests, which also mutate its pieces.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <mlx/mlx.h>
#include <nlohmann/json.hpp>

namespace lumbrac {

struct DemoModelOptions {
  // "affine" or "mxfp4"; none for a dense checkpoint.
  std::optional<std::string> quantMode;
  int quantBits = 4;
  int quantGroupSize = 32;
  int encoderLayers = 1;
  int predRnnLayers = 2;
  // Element type of the dense tensors.
  mlx::core::Dtype dtype = mlx::core::float32;
};

// The transcript of any clip.
inline constexpr const char* kDemoTranscript = "hello from lumbrac";

// The "config.json" object.
nlohmann::json demoConfigJSON(const DemoModelOptions& options = {});

// The checkpoint tensors under NeMo-style keys, in the layouts the loader
// expects.
std::unordered_map<std::string, mlx::core::array> demoCheckpoint(const DemoModelOptions& options = {});

// The NeMo-style key of a model parameter path (the inverse of mapKey).
std::string checkpointKeyFor(const std::string& modelKey);

// Writes "config.json" and "model.safetensors" into `folder` (created).
void writeDemoModel(const std::string& folder, const DemoModelOptions& options = {});

// A chirp of `seconds` at `sampleRate`.
std::vector<float> demoClip(double seconds, int sampleRate = 16000);
// The same as a request body: little-endian float32 bytes.
std::vector<uint8_t> demoClipBytes(double seconds, int sampleRate = 16000);

}  // namespace lumbrac
