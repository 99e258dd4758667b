#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <mlx/dtype.h>

namespace ostrel {

// "float32"/"fp32", "float16"/"fp16", "bfloat16"/"bf16", in any letter
// case; nothing for any other text.
std::optional<mlx::core::Dtype> dtypeFromName(std::string_view name);

// "float32", "float16", "bfloat16", ... (the engine's lower-case name).
std::string dtypeName(mlx::core::Dtype dtype);

// The element type an `*_INFERENCE_DTYPE` variable selects: `fallback` when
// unset; the named type when it is one of `allowed`; otherwise `fallback`
// after the line "Unknown <variable>='<value as given>'; using <fallback>"
// on standard error.
mlx::core::Dtype inferenceDTypeSetting(std::string_view variable, const std::optional<std::string>& value,
                                       mlx::core::Dtype fallback,
                                       std::initializer_list<mlx::core::Dtype> allowed);

}  // namespace ostrel
