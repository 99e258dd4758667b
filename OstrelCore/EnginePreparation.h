#pragma once

// What a service's first request would otherwise set up inside the engine:
// the choice of product kernel, the pool's threads, the code the product
// library generates for the shapes in use, transform plans and fresh pages.
// Each service runs it once while it loads, with the shapes its requests
// use; it prints nothing and changes no result.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ostrel {

struct EnginePreparation {
  // A float32 product [rows, depth] x [depth, cols].
  struct Product {
    int rows = 0;
    int depth = 0;
    int cols = 0;
  };

  // Besides these, one float32 product always runs: it makes the engine
  // choose its product kernels.
  std::vector<Product> products;
  // Real transform lengths of the front end.
  std::vector<int> fftSizes;
  // Memory written now for the first request's fresh buffers; it counts as
  // kept for reuse, so it should stay within what a request leaves kept.
  size_t prefaultBytes = 0;

  // A log-mel front end's transform and its filter-bank product for one
  // second of audio: [frames, fftSize / 2 + 1] x [fftSize / 2 + 1, mels].
  static EnginePreparation frontEnd(int64_t sampleRate, int64_t hopLength, int64_t fftSize, int64_t mels);
};

void prepareEngine(const EnginePreparation& preparation);

}  // namespace ostrel
