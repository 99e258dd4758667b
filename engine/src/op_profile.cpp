/*
 * Keeps process-wide time and call counters per kind, which Scope feeds through add when the
 * outermost timed op of a thread ends.
 */
#include "op_profile.h"

namespace ostrel::engine::op_profile {

std::atomic<bool> g_on{false};
thread_local bool Scope::t_inside = false;

namespace {
std::atomic<int64_t> g_ns[kKinds];
std::atomic<int64_t> g_calls[kKinds];
}  // namespace

void enable(bool on) { g_on.store(on, std::memory_order_relaxed); }

// Relaxed order is enough because the counters publish no other data; totals() taken while ops run
// can see a time without its call.
void add(Kind kind, int64_t nanoseconds) {
  const int k = static_cast<int>(kind);
  g_ns[k].fetch_add(nanoseconds, std::memory_order_relaxed);
  g_calls[k].fetch_add(1, std::memory_order_relaxed);
}

Totals totals() {
  Totals t;
  for (int k = 0; k < kKinds; ++k) {
    t.seconds[k] = static_cast<double>(g_ns[k].load(std::memory_order_relaxed)) * 1e-9;
    t.calls[k] = g_calls[k].load(std::memory_order_relaxed);
  }
  return t;
}

void reset() {
  for (int k = 0; k < kKinds; ++k) {
    g_ns[k].store(0, std::memory_order_relaxed);
    g_calls[k].store(0, std::memory_order_relaxed);
  }
}

}  // namespace ostrel::engine::op_profile
