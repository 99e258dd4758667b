// config.json bytes through decoding and the load-time checks: any input
// either decodes and passes or fails with one of the two configuration
// errors, and a configuration that passes keeps the sizes the model relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lumbrac/KeyMapping.h"
#include "lumbrac/ParakeetConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  (void)lumbrac::mapKey(bytes);
  (void)lumbrac::QuantConfig::decode(bytes);
  lumbrac::ParakeetConfig config;
  try {
    config = lumbrac::ParakeetConfig::decode(bytes);
  } catch (const lumbrac::ConfigDecodingError&) {
    return 0;
  }
  (void)config.toJSON();
  try {
    config.validate();
  } catch (const lumbrac::ConfigConsistencyError&) {
    return 0;
  }
  const auto V = static_cast<int64_t>(config.joint.vocabulary.size());
  if (config.winLength() < 1 || config.winLength() > config.preprocessor.n_fft || config.hopLength() < 1 ||
      config.jointOutputWidth() <= V + 1 || config.durationTable().empty() ||
      config.encoder.d_model % config.encoder.n_heads != 0) {
    std::abort();
  }
  return 0;
}
