#pragma once

#include <string>
#include <unordered_map>
#include <utility>

#include "mlx/array.h"
#include "mlx/stream.h"

namespace mlx::core {

using SafetensorsLoad = std::pair<std::unordered_map<std::string, array>,
                                  std::unordered_map<std::string, std::string>>;

// Maps the file; tensors point into the mapping. A malformed file throws
// std::runtime_error naming the path and the problem.
SafetensorsLoad load_safetensors(const std::string& file, StreamOrDevice s = {});

void save_safetensors(std::string file,
                      std::unordered_map<std::string, array> a,
                      std::unordered_map<std::string, std::string> metadata = {});

}  // namespace mlx::core
