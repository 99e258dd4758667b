/*
 * Forwards stage reports to another hook, with a prefix on their names.
 */
#include "nn/StageHook.h"

namespace ostrel::nn {

void PrefixedStageHook::stageDone(std::string_view stage, const std::optional<mlx::core::array>& output) {
  inner_.stageDone(prefix_ + std::string(stage), output);
}

}  // namespace ostrel::nn
