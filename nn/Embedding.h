#pragma once

#include <optional>
#include <string>

#include <mlx/array.h>

#include "nn/Module.h"
#include "nn/Quantized.h"

namespace ostrel::nn {

// Row lookup in "weight" [count, dims]. Placeholder zeros until updated.
class Embedding : public UnaryLayer {
 public:
  Embedding(int embeddingCount, int dimensions);

  // Integer ids of any shape -> [..., dims].
  array operator()(const array& ids) override;
  // x · weightᵀ, for output heads tied to the embedding.
  virtual array asLinear(const array& x);
  std::string typeName() const override { return "Embedding"; }

  array weight;

 protected:
  explicit Embedding(array weight);
};

// "weight" packed uint32 [count, dims * bits / 32], "scales"
// [count, dims / groupSize], "biases" in affine mode only. Looked-up rows
// are dequantized (to the type of "scales" in affine mode, bfloat16 in
// mxfp4 mode).
class QuantizedEmbedding : public Embedding, public Quantized {
 public:
  QuantizedEmbedding(int embeddingCount, int dimensions, int groupSize = 64, int bits = 4,
                     const std::string& mode = "affine");
  // Quantizes `embedding`'s current weight; all parameters frozen.
  QuantizedEmbedding(const Embedding& embedding, int groupSize = 64, int bits = 4,
                     const std::string& mode = "affine");

  array operator()(const array& ids) override;
  array asLinear(const array& x) override;
  std::string typeName() const override { return "QuantizedEmbedding"; }

  array scales;
  std::optional<array> biases;

 private:
  void registerQuantized();
};

}  // namespace ostrel::nn
