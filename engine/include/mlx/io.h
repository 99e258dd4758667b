#pragma once

#include <string>
#include <unordered_map>
#include <utility>

#include "mlx/array.h"
#include "mlx/stream.h"

namespace mlx::core {

using SafetensorsLoad = std::pair<std::unordered_map<std::string, array>,
                                  std::unordered_map<std::string, std::string>>;

// Reads every tensor into memory of its own (nothing refers to the file
// afterwards). A malformed file throws std::runtime_error naming the path and
// the problem.
SafetensorsLoad load_safetensors(const std::string& file, StreamOrDevice s = {});

void save_safetensors(std::string file,
                      std::unordered_map<std::string, array> a,
                      std::unordered_map<std::string, std::string> metadata = {});

}  // namespace mlx::core
