/*
 * Chooses between two kernel tiers from a CPU probe, cached on first use, and an adjustable
 * ceiling. The ceiling is an atomic read again on each selection, so a change affects later calls
 * but not a choice already made. AVX-512 needs both to allow it.
 */
#include "cpu.h"

#include <atomic>
#include <cstdlib>
#include <string>

namespace ostrel::engine {

namespace {

CpuTarget widest() {
  __builtin_cpu_init();
  // OSTREL_TARGET_AVX512 enables all four subsets, so lacking one must rule it out.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512vl")) {
    return CpuTarget::avx512;
  }
  return CpuTarget::avx2;
}

// Only the exact value avx2 lowers the ceiling.
std::atomic<int> g_limit{[] {
  const char* env = std::getenv("OSTREL_CPU_TARGET");
  return env != nullptr && std::string(env) == "avx2" ? static_cast<int>(CpuTarget::avx2)
                                                      : static_cast<int>(CpuTarget::avx512);
}()};

}  // namespace

bool cpu_supports(CpuTarget t) {
  static const CpuTarget w = widest();
  return static_cast<int>(t) <= static_cast<int>(w);
}

CpuTarget cpu_target() {
  const int limit = g_limit.load(std::memory_order_relaxed);
  return cpu_supports(CpuTarget::avx512) && limit >= static_cast<int>(CpuTarget::avx512) ? CpuTarget::avx512
                                                                                         : CpuTarget::avx2;
}

void limit_cpu_target(CpuTarget t) { g_limit.store(static_cast<int>(t), std::memory_order_relaxed); }

const char* cpu_target_name(CpuTarget t) { return t == CpuTarget::avx512 ? "avx512" : "avx2"; }

}  // namespace ostrel::engine
