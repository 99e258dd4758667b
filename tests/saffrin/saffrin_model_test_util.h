// Helpers of saffrin's tests: temporary model folders, clips, reading arrays
// back, random parameters, small configurations and vocabularies.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <mlx/mlx.h>
#include <nlohmann/json.hpp>

#include "nn/Module.h"
#include "saffrin/CohereModelConfig.h"
#include "saffrin/DemoModel.h"

namespace saffrin::test {

namespace mx = mlx::core;

// A fresh folder under the system's temporary folder, removed with its
// contents at the end of the scope.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "saffrin-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << pattern;
    path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::filesystem::path path;
};

// A clip without silent stretches: `seconds` at `rate` samples per second.
inline std::vector<float> clip(double seconds, int rate = 16000) {
  std::vector<float> v(static_cast<size_t>(std::llround(seconds * rate)));
  for (size_t i = 0; i < v.size(); ++i) v[i] = 0.2f * std::sin(0.01f * static_cast<float>(i * (1 + i % 7)));
  return v;
}

// One safetensors file holding the tensors.
inline void writeTensors(const std::filesystem::path& file, const CheckpointMap& tensors) {
  mx::save_safetensors(file.string(), std::unordered_map<std::string, mx::array>(tensors.begin(), tensors.end()));
}

// The bytes of a "tokenizer.model" whose pieces have these texts, all of one
// type (1 normal, 3 control, ...).
inline std::string tokenizerModelOf(const std::vector<std::string>& texts, int type = 1) {
  std::vector<DemoPiece> pieces;
  for (const auto& t : texts) pieces.push_back({t, type});
  return sentencePieceModelBytes(pieces);
}

inline std::vector<float> values(const mx::array& a) {
  mx::array f = mx::copy(mx::astype(a, mx::float32));
  return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
}

inline double maxAbsDiff(const mx::array& a, const mx::array& b) {
  EXPECT_EQ(a.shape(), b.shape());
  auto x = values(a), y = values(b);
  double m = 0;
  for (size_t i = 0; i < std::min(x.size(), y.size()); ++i) m = std::max(m, std::abs(double(x[i]) - double(y[i])));
  return m;
}

inline mx::array randomArray(const mx::Shape& shape, std::mt19937& rng, float amplitude) {
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  size_t n = 1;
  for (int d : shape) n *= static_cast<size_t>(d);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return mx::array(v.begin(), shape, mx::float32);
}

// Every parameter random (norm scales near one, variances positive).
inline void randomize(ostrel::nn::Module& module, uint32_t seed, float amplitude = 0.3f) {
  std::mt19937 rng(seed);
  ostrel::nn::FlatParameters flat;
  for (const auto& [key, value] : module.parameters()) {
    mx::array r = randomArray(value.shape(), rng, amplitude);
    const bool scale = key.find("norm") != std::string::npos &&
                       (key.ends_with(".weight") || key.ends_with("running_var"));
    flat.emplace_back(key, scale ? r + 1.0f : r);
  }
  module.update(flat);
}

// The demo configuration with a patch.
inline CohereModelConfig smallConfig(const nlohmann::json& patch = nlohmann::json::object()) {
  DemoModelOptions options;
  options.configPatch = patch;
  return CohereModelConfig::fromJSON(demoConfigJSON(options));
}

}  // namespace saffrin::test
