#include "OstrelCore/EnginePreparation.h"

#include <mlx/fft.h>
#include <mlx/memory.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>
#include <ostrel/engine_memory.h>

namespace ostrel {

namespace mx = mlx::core;

void prepareEngine(const EnginePreparation& preparation) {
  if (preparation.cacheLimitBytes) mx::set_cache_limit(*preparation.cacheLimitBytes);
  for (const EnginePreparation::Product& p : preparation.products) {
    const mx::array a = mx::full({p.rows, p.depth}, 0.5f, p.dtype);
    const mx::array b = p.transposed ? mx::transpose(mx::full({p.cols, p.depth}, 0.5f, p.dtype))
                                     : mx::full({p.depth, p.cols}, 0.5f, p.dtype);
    mx::eval(mx::matmul(a, b));
  }
  for (int n : preparation.fftSizes) mx::eval(mx::fft::rfft(mx::zeros({1, n}, mx::float32), n, 1));
  // Last, so that none of it goes to the products above.
  ostrel::engine::prefault_buffers(preparation.prefaultBytes);
}

}  // namespace ostrel
