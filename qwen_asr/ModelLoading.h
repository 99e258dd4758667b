#pragma once

// Model size and quantization width, read from the model's name: no
// configuration file is read and the checkpoint is not probed for them.

#include <filesystem>
#include <string>

#include "qwen_asr/AudioEncoder.h"
#include "qwen_asr/Configuration.h"

namespace qwen_asr {

class ASRModelSize {
 public:
  enum Value { small, large };

  constexpr ASRModelSize(Value v) : value_(v) {}  // NOLINT: used like the enumeration it wraps
  constexpr operator Value() const { return value_; }  // NOLINT

  // large when the identity contains "1.7B" or "1.7b".
  static ASRModelSize detect(const std::string& identity);
  // 8 for "8bit"/"8-bit", else 4 for "4bit"/"4-bit" (any case), else 8 for
  // the large model and 4 for the small one.
  static int detectBits(const std::string& identity);

  Qwen3AudioEncoderConfig audioConfig() const;
  TextDecoderConfig textConfig() const;
  // The 8-bit preset for exactly 8, the 4-bit one otherwise.
  TextDecoderConfig textConfig(int bits) const;
  std::string defaultModelId() const;
  // "0.6B" or "1.7B".
  std::string label() const;

 private:
  Value value_;
};

// The name a model folder goes by: its last non-empty path component, so
// that "dir/" is "dir".
std::string modelNameOf(const std::filesystem::path& directory);

}  // namespace qwen_asr
