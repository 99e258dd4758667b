/*
 * Maps between element types and their names, and picks a type from a setting's text. A setting
 * that cannot be used is reported and replaced by the fallback, never thrown.
 */
#include "OstrelCore/DTypeName.h"

#include <algorithm>
#include <sstream>

#include "OstrelCore/ASCIIText.h"
#include "OstrelCore/Console.h"

namespace ostrel {

namespace mx = mlx::core;

std::optional<mx::Dtype> dtypeFromName(std::string_view name) {
  const std::string v = lowerASCII(name);
  if (v == "float32" || v == "fp32") return mx::float32;
  if (v == "float16" || v == "fp16") return mx::float16;
  if (v == "bfloat16" || v == "bf16") return mx::bfloat16;
  return std::nullopt;
}

std::string dtypeName(mx::Dtype dtype) {
  std::ostringstream name;
  name << dtype;
  return name.str();
}

mx::Dtype inferenceDTypeSetting(std::string_view variable, const std::optional<std::string>& value,
                                mx::Dtype fallback, std::initializer_list<mx::Dtype> allowed) {
  if (!value) return fallback;
  auto named = dtypeFromName(*value);
  // A known name outside the allowed list falls through to the same message as an unknown one:
  // "bf16" with only float32 and float16 allowed gives the fallback.
  if (named && std::find(allowed.begin(), allowed.end(), *named) != allowed.end()) return *named;
  printErrorLine("Unknown " + std::string(variable) + "='" + *value + "'; using " + dtypeName(fallback));
  return fallback;
}

}  // namespace ostrel
