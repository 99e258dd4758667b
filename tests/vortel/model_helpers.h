// Helpers of the vortel model tests: random parameters, reading arrays
// back, and small references.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <mlx/mlx.h>

#include "nn/Module.h"
#include "nn/Quantized.h"
#include "vortel_common/PreQuantizedEmbedding.h"

namespace vortel_test {

namespace mx = mlx::core;

// The generator is seeded anew on each call, so equal arguments give equal values and no state
// passes between calls.
inline std::vector<float> randomValues(size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

inline mx::array randomArray(const mx::Shape& shape, uint32_t seed, float scale = 1.0f) {
  // A shape without dimensions leaves n at 1, the element count of a scalar, and a zero dimension
  // gives no values.
  size_t n = 1;
  for (int d : shape) n *= static_cast<size_t>(d);
  std::vector<float> v = randomValues(n, seed, scale);
  return mx::array(v.data(), shape, mx::float32);
}

// Row-major float values of any floating array.
inline std::vector<float> hostValues(const mx::array& a) {
  // The cast has to come before data<float>(), which reinterprets the buffer and converts nothing:
  // float16 or bfloat16 elements would be read as wrong numbers.
  mx::array c = mx::copy(mx::astype(mx::reshape(mx::copy(a), {-1}), mx::float32));
  return std::vector<float>(c.data<float>(), c.data<float>() + c.size());
}

// Different lengths give infinity, so a comparison against any finite tolerance fails instead of
// reading past the shorter vector; two empty vectors differ by 0.
inline double maxAbsDiff(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return INFINITY;
  double m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(static_cast<double>(a[i]) - b[i]));
  return m;
}

// Every parameter of `model` set to uniform random values in
// [-scale, scale]; quantized weights are quantized from random matrices.
// Norm weights are drawn around 1.
inline void randomizeParameters(ostrel::nn::Module& model, uint32_t seed, float scale = 0.3f) {
  // New values are gathered first and applied in one update, so the loops read shapes from a model
  // that is still unchanged.
  ostrel::nn::FlatParameters updated;
  for (auto& [path, moduleLeaf] : model.leafModules()) {
    auto* q = dynamic_cast<const ostrel::nn::Quantized*>(moduleLeaf.get());
    auto* e = dynamic_cast<const vortel_common::PreQuantizedEmbedding*>(moduleLeaf.get());
    // A width of 0 marks a leaf that is not quantized, and the checks of `bits` below rely on it.
    const int bits = q ? q->bits() : e ? static_cast<int>(e->bits) : 0;
    const int groupSize = q ? q->groupSize() : e ? static_cast<int>(e->groupSize) : 0;
    for (auto& [name, value] : moduleLeaf->parameters()) {
      const std::string full = path + "." + name;
      // The seed advances for skipped parameters too, so each draw depends on the order in which
      // leaves and parameters are listed.
      ++seed;
      if (bits && name == "weight") {
        const int rows = value.shape(0);
        // Each packed word holds 32 / bits values: a weight 8 words wide at 4 bits stands for 64
        // columns.
        const int cols = value.shape(1) * 32 / bits;
        auto parts = mx::quantize(randomArray({rows, cols}, seed, scale), groupSize, bits, "affine");
        updated.emplace_back(full, parts[0]);
        updated.emplace_back(path + ".scales", parts[1]);
        updated.emplace_back(path + ".biases", parts[2]);
      } else if (bits && (name == "scales" || name == "biases")) {
        // These were set together with the weight, from the same matrix; a separate random draw
        // would no longer fit the packed words.
        continue;
      } else {
        mx::array r = randomArray(value.shape(), seed, scale);
        const bool isNorm = moduleLeaf->typeName().find("Norm") != std::string::npos && name == "weight";
        // At the default scale of 0.3 norm weights lie between 0.7 and 1.3, so they stay positive
        // and near the identity.
        updated.emplace_back(full, isNorm ? mx::add(r, mx::array(1.0f)) : r);
      }
    }
  }
  model.update(updated, ostrel::nn::Verify::none);
}

}  // namespace vortel_test
