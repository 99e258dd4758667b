#pragma once

// Text forms used by the debug trace lines on standard error.

#include <optional>
#include <string>
#include <string_view>

#include <mlx/mlx.h>

#include "nn/StageHook.h"

namespace lumbrac {

// Shortest decimal form that reads back to the same float.
std::string formatFloat(float value);
// "[1, 13, 1024]".
std::string formatShape(const mlx::core::Shape& shape);
// The array library's text form, e.g. "array([0.5, -1], dtype=float32)".
std::string formatArray(const mlx::core::array& a);
// Mean over all elements and the population standard deviation, in float32.
std::pair<float, float> meanAndStd(const mlx::core::array& a);

// "debug <name> shape=[...] mean=... std=... first=<array>" on standard error.
void debugArraySummary(const std::string& name, const mlx::core::array& x);

// Writes the summary of every reported stage (PARAKEET_DEBUG_ENCODER).
class ArraySummaryTrace : public ostrel::nn::StageHook {
 public:
  void stageDone(std::string_view stage, const std::optional<mlx::core::array>& output) override;
};

}  // namespace lumbrac
