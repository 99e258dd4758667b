#pragma once

// Which leaf modules a checkpoint holds in quantized form, and with which
// layout: a map from module path to (group size, bits, mode), one entry per
// module. Built before the checkpoint is applied, so the model can take
// quantized layers of exactly the stored shapes.

#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include "nn/Checkpoint.h"
#include "nn/Module.h"

namespace ostrel::nn {

struct QuantizationSpec {
  int groupSize = 64;
  int bits = 4;
  std::string mode = "affine";  // "affine" or "mxfp4"
  bool operator==(const QuantizationSpec&) const = default;
};

// Module path -> its layout.
using QuantizationPlan = std::map<std::string, QuantizationSpec>;

// A plan that cannot be built; the message names the module path.
class QuantizationPlanError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The module paths P for which a key "P.scales" exists.
std::set<std::string> scaleModulePaths(const TensorMap& tensors);
std::set<std::string> scaleModulePaths(const FlatParameters& parameters);

// One layout for every listed module (a configuration's single setting).
QuantizationPlan uniformQuantizationPlan(const std::set<std::string>& modulePaths, const QuantizationSpec& spec);

// Bits b in 2, 3, 4, 6, 8 with inputDims * b == packedColumns * 32; exactly
// one must fit, else QuantizationPlanError "Could not infer quantization
// bits for '<path>' from input_dims=<n> packed_cols=<n>".
int inferQuantizationBits(std::int64_t inputDims, std::int64_t packedColumns, const std::string& path);
// inputDims / scaleColumns when scaleColumns > 0 divides inputDims, else
// QuantizationPlanError "Could not infer group size for '<path>' from
// input_dims=<n> scale_cols=<n>".
int inferQuantizationGroupSize(std::int64_t inputDims, std::int64_t scaleColumns, const std::string& path);
// The input width of a linear ([out, in]) or embedding ([count, dims])
// layer; QuantizationPlanError "Unsupported quantized module type for
// '<path>': <type>" for any other module.
std::int64_t quantizationInputDimensions(const Module& module, const std::string& path);

// The layout of every module that has "<path>.scales" in `tensors`, read
// off the stored shapes: bits from the packed "<path>.weight" columns,
// group size from the scale columns, `mode` for all. Keys are taken in
// ascending order, so the first failing key is reported:
//   "Quantized checkpoint references unknown module '<path>'" (no leaf there),
//   "Missing quantized weight tensor for '<path>'",
//   "Unsupported quantized weight rank <rank> for '<path>'",
//   and the messages of the three functions above.
QuantizationPlan inferQuantizationPlan(const TensorMap& tensors, Module& model, const std::string& mode);
QuantizationPlan inferQuantizationPlan(const FlatParameters& parameters, Module& model, const std::string& mode);

// Replaces every linear and embedding leaf whose path is in `plan` by a
// quantized layer of the plan's layout holding zero placeholders of the
// quantized shapes (the checkpoint sets every value). Leaves already
// quantized, other modules and paths naming no leaf are left alone. A layout
// the engine cannot quantize throws its error before anything is replaced.
// Returns the number replaced.
size_t quantizeByPlan(Module& model, const QuantizationPlan& plan);

}  // namespace ostrel::nn
