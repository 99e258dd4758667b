#pragma once

// The machine's read rate, which decode bounds and the one-row products are
// measured against. Several independent sums keep every core's loads in
// flight, so what is measured is the memory, not an adder's latency.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../engine/src/thread_pool.h"

namespace ostrel::bench {

struct ParallelRead {
  std::vector<uint64_t> data;
  explicit ParallelRead(size_t bytes) : data(bytes / 8) {
    // Written, so that every page is backed and read from memory.
    for (size_t i = 0; i < data.size(); ++i) data[i] = i * 0x9E3779B97F4A7C15ull;
  }
  // Reads the whole buffer once on the engine's threads.
  uint64_t run() const {
    const uint64_t* p = data.data();
    std::atomic<uint64_t> total{0};
    ostrel::engine::parallel_for(static_cast<int64_t>(data.size()) / 8, 1 << 13, [&](int64_t b, int64_t e) {
      uint64_t s[8] = {};
      for (int64_t i = b * 8; i < e * 8; i += 8) {
        for (int k = 0; k < 8; ++k) s[k] += p[i + k];
      }
      total.fetch_add(s[0] + s[1] + s[2] + s[3] + s[4] + s[5] + s[6] + s[7], std::memory_order_relaxed);
    });
    return total.load();
  }
  size_t bytes() const { return data.size() / 8 * 64; }
};

}  // namespace ostrel::bench
