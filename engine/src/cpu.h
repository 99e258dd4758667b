#pragma once

// The instruction sets the engine's own kernels are built for, chosen at run
// time: one build runs on any x86-64 machine with AVX2 and uses AVX-512 where
// the CPU has it. Kernels for a wider set carry OSTREL_TARGET_AVX512 and are
// only called when cpu_target() allows.

namespace ostrel::engine {

enum class CpuTarget { avx2 = 0, avx512 = 1 };

#define OSTREL_TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx2,fma,f16c,bmi2")))
// AVX-512 with the bfloat16 dot products, only called where
// bf16_products_enabled() (gemm.h) holds.
#define OSTREL_TARGET_AVX512_BF16 \
  __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512bf16,avx2,fma,f16c,bmi2")))

bool cpu_supports(CpuTarget t);
// The widest target the CPU has, unless limited (OSTREL_CPU_TARGET=avx2, or a
// test forcing each target in turn).
CpuTarget cpu_target();
// Limits the kernels to `t` and narrower; a target the CPU lacks is ignored.
void limit_cpu_target(CpuTarget t);
const char* cpu_target_name(CpuTarget t);

}  // namespace ostrel::engine
