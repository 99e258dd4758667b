#pragma once

// Time spent inside the engine's products and attention, for benchmarks that
// split a decoding step into products, attention and the rest. Off unless a
// benchmark turns it on; off, an op pays one relaxed load. Only the outermost
// timed op of a thread counts, so a product called from inside attention is
// attention's time.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace ostrel::engine::op_profile {

enum class Kind { product = 0, attention = 1 };
inline constexpr int kKinds = 2;

struct Totals {
  double seconds[kKinds] = {};
  int64_t calls[kKinds] = {};
};

extern std::atomic<bool> g_on;

void enable(bool on);
// Totals since the last reset.
Totals totals();
void reset();
void add(Kind kind, int64_t nanoseconds);

class Scope {
 public:
  explicit Scope(Kind kind) {
    if (g_on.load(std::memory_order_relaxed) && !t_inside) {
      t_inside = true;
      active_ = true;
      kind_ = kind;
      start_ = std::chrono::steady_clock::now();
    }
  }
  ~Scope() {
    if (active_) {
      add(kind_, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_)
                     .count());
      t_inside = false;
    }
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  static thread_local bool t_inside;
  bool active_ = false;
  Kind kind_ = Kind::product;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace ostrel::engine::op_profile
