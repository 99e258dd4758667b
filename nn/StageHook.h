#pragma once

// A computation reports each of its steps as it finishes, by name and with
// the step's result. Profiles, traces and stage timers observe a model
// through it, so no block needs a second, instrumented copy.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <mlx/array.h>

namespace ostrel::nn {

class StageHook {
 public:
  virtual ~StageHook() = default;
  // `stage` has just been formed. `output` is its result, not evaluated
  // (absent for a step whose work is not an array, such as host-side text).
  virtual void stageDone(std::string_view stage, const std::optional<mlx::core::array>& output) = 0;
};

// Reports to `hook` when there is one.
inline void reportStage(StageHook* hook, std::string_view stage,
                        const std::optional<mlx::core::array>& output = std::nullopt) {
  if (hook != nullptr) hook->stageDone(stage, output);
}

// Passes every report on with a prefix in front of the stage's name, so a
// block's steps can be told apart from another's ("layer3." + "attn").
class PrefixedStageHook : public StageHook {
 public:
  PrefixedStageHook(StageHook& inner, std::string prefix) : inner_(inner), prefix_(std::move(prefix)) {}
  void stageDone(std::string_view stage, const std::optional<mlx::core::array>& output) override;

 private:
  StageHook& inner_;
  std::string prefix_;
};

}  // namespace ostrel::nn
