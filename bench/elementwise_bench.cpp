// Element-wise and reduction throughput at the shapes the services run,
// next to a hand-written OpenMP loop over the same bytes as the yardstick.

#include <benchmark/benchmark.h>
#include "../engine/src/thread_pool.h"

#include <cmath>
#include <random>
#include <vector>

#include "mlx/mlx.h"

namespace mx = mlx::core;

namespace {

// The fixed seed gives the same values on each run, and callers pass a different seed for the
// second operand so that the two inputs differ. Values are drawn as float32 and then converted, so
// other dtypes hold rounded versions of the same numbers.
mx::array random_array(const mx::Shape& shape, mx::Dtype dtype = mx::float32, uint32_t seed = 1) {
  size_t n = 1;
  for (int d : shape) n *= static_cast<size_t>(d);
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-3.f, 3.f);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(gen);
  return mx::astype(mx::array(v.data(), shape, mx::float32), dtype);
}

// 750 frames x 1024 channels x 4: an encoder activation.
const mx::Shape kAct = {4, 750, 1024};

// The caller passes how many arrays of a's size an operation reads and writes. An addition on kAct
// counts 3: 3,072,000 floats are 12,288,000 bytes, so 36,864,000 bytes per iteration.
void set_bytes(benchmark::State& st, const mx::array& a, int arrays) {
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * a.nbytes() * arrays);
}

// The yardstick for BM_add_f32: same shapes, seeds and byte count, but the output buffer is
// allocated once, before the timed loop.
void BM_loop_add_f32(benchmark::State& st) {
  mx::array a = random_array(kAct), b = random_array(kAct, mx::float32, 2);
  std::vector<float> c(a.size());
  const float* x = a.data<float>();
  const float* y = b.data<float>();
  float* z = c.data();
  int64_t n = a.size();
  for (auto _ : st) {
    // The lambda's b is a range start and hides the array b, which is why the data pointers are
    // taken beforehand. Threads write z without a lock, which relies on their ranges not
    // overlapping.
    ostrel::engine::parallel_for(n, 1 << 15, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) z[i] = x[i] + y[i];
    });
    benchmark::DoNotOptimize(z);
  }
  set_bytes(st, a, 3);
}

void BM_add_f32(benchmark::State& st) {
  mx::array a = random_array(kAct), b = random_array(kAct, mx::float32, 2);
  for (auto _ : st) benchmark::DoNotOptimize(mx::add(a, b));
  set_bytes(st, a, 3);
}

// The 1024 bias values are broadcast along the last axis. Their 4 KB are left out of the count,
// which covers the activation and the result.
void BM_add_bias_f32(benchmark::State& st) {
  mx::array a = random_array(kAct), b = random_array({1024}, mx::float32, 2);
  for (auto _ : st) benchmark::DoNotOptimize(mx::add(a, b));
  set_bytes(st, a, 2);
}

void BM_mul_scalar_bf16(benchmark::State& st) {
  mx::array a = random_array(kAct, mx::bfloat16);
  for (auto _ : st) benchmark::DoNotOptimize(a * 0.5f);
  set_bytes(st, a, 2);
}

void BM_add_bf16(benchmark::State& st) {
  mx::array a = random_array(kAct, mx::bfloat16), b = random_array(kAct, mx::bfloat16, 2);
  for (auto _ : st) benchmark::DoNotOptimize(mx::add(a, b));
  set_bytes(st, a, 3);
}

void BM_add_f16(benchmark::State& st) {
  mx::array a = random_array(kAct, mx::float16), b = random_array(kAct, mx::float16, 2);
  for (auto _ : st) benchmark::DoNotOptimize(mx::add(a, b));
  set_bytes(st, a, 3);
}

// Both operands have shape {3000, 1024}, but a is a transposed view: neighbours along its last
// axis lie 3000 elements apart in memory, while those of b are adjacent. This measures an
// element-wise product over mismatched memory orders.
void BM_mul_transposed_f32(benchmark::State& st) {
  mx::array a = mx::transpose(random_array({1024, 3000})), b = random_array({3000, 1024}, mx::float32, 2);
  for (auto _ : st) benchmark::DoNotOptimize(mx::multiply(a, b));
  set_bytes(st, b, 3);
}

// The operation is a template argument, so one body serves each unary function with this
// signature; the empty braces select the default stream.
template <mx::array (*F)(const mx::array&, mx::StreamOrDevice)>
void BM_unary(benchmark::State& st) {
  mx::array a = random_array(kAct);
  for (auto _ : st) benchmark::DoNotOptimize(F(a, {}));
  set_bytes(st, a, 2);
}

// 3,072,000 inputs shrink to 3000 sums, so the output is too small to matter and only the input is
// counted.
void BM_sum_last_f32(benchmark::State& st) {
  mx::array a = random_array(kAct);
  for (auto _ : st) benchmark::DoNotOptimize(mx::sum(a, -1));
  set_bytes(st, a, 1);
}

void BM_mean_last_bf16(benchmark::State& st) {
  mx::array a = random_array(kAct, mx::bfloat16);
  for (auto _ : st) benchmark::DoNotOptimize(mx::mean(a, -1, true));
  set_bytes(st, a, 1);
}

void BM_max_last_f32(benchmark::State& st) {
  mx::array a = random_array(kAct);
  for (auto _ : st) benchmark::DoNotOptimize(mx::max(a, -1, true));
  set_bytes(st, a, 1);
}

// Reducing the first axis adds 3000 rows into 1024 column totals, a different access pattern from
// the last-axis reductions above.
void BM_sum_first_f32(benchmark::State& st) {
  mx::array a = random_array({3000, 1024});
  for (auto _ : st) benchmark::DoNotOptimize(mx::sum(a, 0));
  set_bytes(st, a, 1);
}

// One row of 151936 floats, 607,744 bytes, is searched for a single index.
void BM_argmax_vocab(benchmark::State& st) {
  mx::array a = random_array({1, 151936});
  for (auto _ : st) benchmark::DoNotOptimize(mx::argmax(a, -1));
  set_bytes(st, a, 1);
}

void BM_where_f32(benchmark::State& st) {
  mx::array a = random_array(kAct), b = random_array(kAct, mx::float32, 2);
  // The condition is built once, outside the loop, and its bytes are not part of the count of 3,
  // which stands for a, b and the result.
  mx::array c = mx::greater(a, b);
  for (auto _ : st) benchmark::DoNotOptimize(mx::where(c, a, b));
  set_bytes(st, a, 3);
}

// Decoder-step sizes, where the fixed cost of an op dominates.
void BM_small_add_f32(benchmark::State& st) {
  // No byte count is set for the small cases, so they report time per call and no throughput.
  mx::array a = random_array({1, 640}), b = random_array({640}, mx::float32, 2);
  for (auto _ : st) benchmark::DoNotOptimize(mx::add(a, b));
}

void BM_small_sigmoid_f32(benchmark::State& st) {
  mx::array a = random_array({1, 640});
  for (auto _ : st) benchmark::DoNotOptimize(mx::sigmoid(a));
}

void BM_small_argmax(benchmark::State& st) {
  mx::array a = random_array({1, 1, 1025});
  for (auto _ : st) benchmark::DoNotOptimize(mx::argmax(a, -1));
}

}  // namespace

BENCHMARK(BM_small_add_f32);
BENCHMARK(BM_small_sigmoid_f32);
BENCHMARK(BM_small_argmax);
// Real time is used from here on because the default is the CPU time of the main thread, which
// misses work done by pool threads and would overstate the throughput.
BENCHMARK(BM_loop_add_f32)->UseRealTime();
BENCHMARK(BM_add_f32)->UseRealTime();
BENCHMARK(BM_add_bias_f32)->UseRealTime();
BENCHMARK(BM_mul_scalar_bf16)->UseRealTime();
BENCHMARK(BM_add_bf16)->UseRealTime();
BENCHMARK(BM_add_f16)->UseRealTime();
BENCHMARK(BM_mul_transposed_f32)->UseRealTime();
// The explicit name replaces the template expression in the report and keeps the entry in line
// with the other BM_ names.
BENCHMARK(BM_unary<mx::exp>)->Name("BM_exp_f32")->UseRealTime();
BENCHMARK(BM_unary<mx::sigmoid>)->Name("BM_sigmoid_f32")->UseRealTime();
BENCHMARK(BM_unary<mx::erf>)->Name("BM_erf_f32")->UseRealTime();
BENCHMARK(BM_unary<mx::tanh>)->Name("BM_tanh_f32")->UseRealTime();
BENCHMARK(BM_unary<mx::square>)->Name("BM_square_f32")->UseRealTime();
BENCHMARK(BM_sum_last_f32)->UseRealTime();
BENCHMARK(BM_mean_last_bf16)->UseRealTime();
BENCHMARK(BM_max_last_f32)->UseRealTime();
BENCHMARK(BM_sum_first_f32)->UseRealTime();
BENCHMARK(BM_argmax_vocab)->UseRealTime();
BENCHMARK(BM_where_f32)->UseRealTime();

BENCHMARK_MAIN();
