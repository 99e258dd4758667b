/*
 * Runs small throwaway computations so that the engine's one-time setup happens before real work.
 * Products come first, then transforms, and the memory prefault last.
 */
#include "OstrelCore/EnginePreparation.h"

#include <algorithm>

#include <mlx/fft.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>
#include <ostrel/engine_memory.h>

namespace ostrel {

namespace mx = mlx::core;

EnginePreparation EnginePreparation::frontEnd(int64_t sampleRate, int64_t hopLength, int64_t fftSize,
                                              int64_t mels) {
  EnginePreparation p;
  // With rate 16000, hop 160, transform 400 and 80 mels this is {100, 201, 80}. The maximum keeps
  // a zero hop from dividing by zero.
  p.products = {{static_cast<int>(sampleRate / std::max<int64_t>(hopLength, 1)), static_cast<int>(fftSize / 2 + 1),
                 static_cast<int>(mels)}};
  p.fftSizes = {static_cast<int>(fftSize)};
  return p;
}

void prepareEngine(const EnginePreparation& preparation) {
  std::vector<EnginePreparation::Product> products = {{512, 512, 512}};
  products.insert(products.end(), preparation.products.begin(), preparation.products.end());
  for (const EnginePreparation::Product& p : products) {
    // Skips empty shapes, such as the 0 rows frontEnd gives when the hop exceeds the rate.
    if (p.rows < 1 || p.depth < 1 || p.cols < 1) continue;
    // MLX is lazy, so without eval nothing would be computed.
    mx::eval(mx::matmul(mx::full({p.rows, p.depth}, 0.5f), mx::full({p.depth, p.cols}, 0.5f)));
  }
  for (int n : preparation.fftSizes) {
    if (n >= 1) mx::eval(mx::fft::rfft(mx::zeros({1, n}, mx::float32), n, 1));
  }
  // Last, so that none of it goes to the products above.
  ostrel::engine::prefault_buffers(preparation.prefaultBytes);
}

}  // namespace ostrel
