// The engine's speed ratios, measured in one run against the kernel
// libraries and a plain parallel read on the same shapes. Without arguments
// it prints the summary table; --background-load K measures everything again
// with K busy processes running and prints each figure with its ratio to the
// idle run; Google Benchmark flags (e.g. --benchmark_filter=.) also run the
// individual benchmarks.

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <dnnl.hpp>
#include <omp.h>

#include "../engine/src/cpu.h"
#include "../engine/src/gemm.h"
#include "../engine/src/thread_pool.h"
#include "background_load.h"
#include "read_bandwidth.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>
#include <random>
#include <string>
#include <vector>

#include "mlx/mlx.h"

namespace mx = mlx::core;

namespace {

// The fixed seed gives the same values in every run, drawn from [-scale, scale), so timings of
// repeated runs work on identical data.
mx::array random_array(const mx::Shape& shape, uint32_t seed, float scale = 1.f) {
  // Starting from 1 in size_t keeps the element count out of int range limits; an empty shape
  // gives one element.
  size_t n = 1;
  for (int d : shape) n *= static_cast<size_t>(d);
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(gen);
  return mx::array(v.data(), shape, mx::float32);
}

// Median seconds per call over at least `min_reps` calls and ~0.4 s.
double time_it(const std::function<void()>& fn, int min_reps = 5) {
  fn();  // warm-up: plans, page faults, thread start
  std::vector<double> t;
  auto start = std::chrono::steady_clock::now();
  // Both limits must be met before the loop ends: a 1 s call still runs min_reps times, and a 1 ms
  // call goes on until 0.4 s have passed.
  while (static_cast<int>(t.size()) < min_reps ||
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < 0.4) {
    auto a = std::chrono::steady_clock::now();
    fn();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
    // Caps very short calls at 2001 samples even if 0.4 s have not passed: at 20 us a call the
    // loop ends after about 40 ms. A min_reps above 2001 would be cut here too.
    if (t.size() > 2000) break;
  }
  std::sort(t.begin(), t.end());
  // For an even count this is the upper of the two middle samples: with 6 samples it is t[3]. The
  // median keeps a few slow calls from shifting the result.
  return t[t.size() / 2];
}

// ---- Workloads ----

struct Gemm {
  int m, k, n;
  mx::array a, b;
  std::vector<float> c;
  Gemm(int m_, int k_, int n_) : m(m_), k(k_), n(n_), a(random_array({m_, k_}, 1)), b(random_array({k_, n_}, 2)) {
    c.resize(static_cast<size_t>(m) * n);
  }
  // The leading 2.0 makes the whole product a double. For 750 x 1024 x 4096 it is 6,291,456,000,
  // which does not fit an int.
  double flops() const { return 2.0 * m * k * n; }
  void blas() {
    // Row-major storage makes each leading dimension the row length: k for a, n for b and c. Beta
    // is 0, so what an earlier call left in c does not enter the result.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.f, a.data<float>(), k, b.data<float>(), n,
                0.f, c.data(), n);
  }
  void engine() { benchmark::DoNotOptimize(mx::matmul(a, b)); }
};

// The same x goes through a 4-bit product and a dense one of equal shape. The dense weight wt is
// separate random data, not the dequantized wq, so the two can be compared on time but not on
// values.
struct QuantMatmul {
  int rows, k, n;
  mx::array x, wq, scales, biases, wt;  // wt: the dense [k, n] float32 weight for the matmul reference
  QuantMatmul(int rows_, int k_, int n_)
      : rows(rows_), k(k_), n(n_), x(random_array({rows_, k_}, 3)), wq(mx::array(0.f)), scales(mx::array(0.f)),
        biases(mx::array(0.f)), wt(mx::array(0.f)) {
    // The weight is stored as [n, k] because quantization groups run along the last axis and run()
    // multiplies by the transpose. k must be a multiple of the group size: 2048 / 64 gives 32
    // groups per row.
    mx::array w = random_array({n, k}, 4, 0.05f);
    auto q = mx::quantize(w, 64, 4, "affine");
    wq = q[0];
    scales = q[1];
    biases = q[2];
    wt = random_array({k, n}, 10, 0.05f);
  }
  double flops() const { return 2.0 * rows * k * n; }
  // Counts the packed weights only, without scales and biases: 2048 x 6144 at 4 bits is 6,291,456
  // bytes.
  double packed_bytes() const { return static_cast<double>(wq.nbytes()); }
  // Group size, bits and mode must repeat those given to quantize in the constructor, or the
  // packed words would be read in the wrong layout.
  void run() { benchmark::DoNotOptimize(mx::quantized_matmul(x, wq, scales, biases, true, 64, 4, "affine")); }
  void dense() { benchmark::DoNotOptimize(mx::matmul(x, wt)); }
};

struct Conv3x3s2 {
  mx::array x, w;
  double fl;
  Conv3x3s2(int n, int h, int wd, int cin, int cout)
      : x(random_array({n, h, wd, cin}, 5)), w(random_array({cout, 3, 3, cin}, 6, 0.05f)) {
    // Output size for padding 1 and stride 2, with integer division: 64 gives 63 / 2 + 1 = 32 and
    // 80 gives 40. It has to change together with the stride and padding in run(), or the reported
    // rate is wrong.
    int oh = (h + 2 - 3) / 2 + 1;
    int ow = (wd + 2 - 3) / 2 + 1;
    // Each output value takes 9 * cin multiply-adds, counted as two operations each. For
    // [1,64,80,256] to 256 channels this is about 1.51e9.
    fl = 2.0 * n * oh * ow * cout * 9.0 * cin;
  }
  void run() { benchmark::DoNotOptimize(mx::conv2d(x, w, {2, 2}, {1, 1})); }
};

struct Attention {
  mx::array q, k, v;
  double fl;
  Attention(int b, int h, int l, int d)
      : q(random_array({b, h, l, d}, 7)), k(random_array({b, h, l, d}, 8)), v(random_array({b, h, l, d}, 9)) {
    // Two products per head, queries by keys and weights by values, each cost 2 * l * l * d; the
    // softmax is not counted. One batch of 8 heads with l = 750 and d = 128 gives 2.304e9.
    fl = 4.0 * b * h * static_cast<double>(l) * l * d;
  }
  void run() {
    // The scale is a constant and does not follow d. It is close to 1/sqrt(128) = 0.0884, the
    // usual factor for the d used in this benchmark.
    benchmark::DoNotOptimize(mx::fast::scaled_dot_product_attention(q, k, v, 0.088f));
  }
};

// A chain of element-wise ops on [1, 1024], the size of a decoding step's
// activations: what each op costs besides its arithmetic.
struct TinyChain {
  // Must stay a multiple of 4: run() does kOps / 4 = 16 passes of four ops, and measure_all
  // divides the chain's time by kOps.
  static constexpr int kOps = 64;
  mx::array x, y;
  explicit TinyChain(mx::Dtype t)
      : x(mx::astype(random_array({1, 1024}, 31), t)), y(mx::astype(random_array({1, 1024}, 32), t)) {}
  void run() {
    // Each op takes the previous result, so they have to run one after another. With x and y
    // within [-1, 1], a pass raises the magnitude of z by at most about 2, so it stays near 33 or
    // below after 16 passes and never overflows.
    mx::array z = x;
    for (int i = 0; i < kOps / 4; ++i) {
      z = mx::add(z, y);
      z = mx::multiply(z, y);
      z = mx::subtract(z, x);
      z = mx::maximum(z, x);
    }
    benchmark::DoNotOptimize(z);
  }
};

// ---- Google Benchmark entries ----

void BM_sgemm_750x1024x4096(benchmark::State& st) {
  Gemm g(750, 1024, 4096);
  for (auto _ : st) g.blas();
  // The counter takes the work of one call; the library multiplies it by the iterations and
  // divides by the measured time. The inputs are built before the loop and are not timed.
  st.counters["GFLOP/s"] = benchmark::Counter(g.flops(), benchmark::Counter::kIsIterationInvariantRate);
}
void BM_matmul_750x1024x4096(benchmark::State& st) {
  Gemm g(750, 1024, 4096);
  for (auto _ : st) g.engine();
  st.counters["GFLOP/s"] = benchmark::Counter(g.flops(), benchmark::Counter::kIsIterationInvariantRate);
}
void BM_qmm4_1x2048x6144(benchmark::State& st) {
  QuantMatmul q(1, 2048, 6144);
  for (auto _ : st) q.run();
  // With a single row each packed weight is used once per call, so bytes per second describes this
  // case better than FLOP/s.
  st.counters["packed B/s"] = benchmark::Counter(q.packed_bytes(), benchmark::Counter::kIsIterationInvariantRate);
}
void BM_qmm4_750x2048x6144(benchmark::State& st) {
  QuantMatmul q(750, 2048, 6144);
  for (auto _ : st) q.run();
  st.counters["GFLOP/s"] = benchmark::Counter(q.flops(), benchmark::Counter::kIsIterationInvariantRate);
}
void BM_conv2d_3x3s2_256(benchmark::State& st) {
  Conv3x3s2 c(1, 64, 80, 256, 256);
  for (auto _ : st) c.run();
  st.counters["GFLOP/s"] = benchmark::Counter(c.fl, benchmark::Counter::kIsIterationInvariantRate);
}
void BM_conv2d_3x3s2_480(benchmark::State& st) {
  Conv3x3s2 c(2, 50, 64, 480, 480);
  for (auto _ : st) c.run();
  st.counters["GFLOP/s"] = benchmark::Counter(c.fl, benchmark::Counter::kIsIterationInvariantRate);
}
void BM_sdpa_8x750x128(benchmark::State& st) {
  Attention a(1, 8, 750, 128);
  for (auto _ : st) a.run();
  st.counters["GFLOP/s"] = benchmark::Counter(a.fl, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_sgemm_750x1024x4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_matmul_750x1024x4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_qmm4_1x2048x6144)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_qmm4_750x2048x6144)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_conv2d_3x3s2_256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_conv2d_3x3s2_480)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sdpa_8x750x128)->Unit(benchmark::kMillisecond);

// One printed figure: a rate, and (when ref_what is set) its ratio to a
// reference measured in the same run, with the target for that ratio.
struct Figure {
  std::string what, unit;
  double value = 0;
  std::string ref_what = {};
  // ref divides value in print(), so it must be nonzero whenever ref_what is set on a rate. For a
  // cost, target stays unused.
  double ref = 0, target = 0;
  // A cost, not a rate: lower is better, and `ref` is its bound.
  bool cost = false;
};

// The best multi-threaded rate of the kernel libraries themselves on the
// matmul shape: OpenBLAS and oneDNN each with all the pool's threads.
double library_rate(Gemm& g) {
  const int nt = ostrel::engine::num_threads();
  // OpenBLAS gets the pool's thread count for its own turn only, then goes back to 1 before
  // oneDNN's OpenMP threads are raised. Both are left at one thread for the engine measurements
  // that follow.
  openblas_set_num_threads(nt);
  const double blas = g.flops() / time_it([&] { g.blas(); }) / 1e9;
  openblas_set_num_threads(1);
  omp_set_num_threads(nt);
  using dt = dnnl::memory::data_type;
  dnnl::engine eng(dnnl::engine::kind::cpu, 0);
  dnnl::stream st(eng);
  // Explicit strides {k, 1} describe plain row-major data, so oneDNN works from the same layout as
  // OpenBLAS and any repacking it does falls inside the timed call.
  dnnl::memory::desc a_md({g.m, g.k}, dt::f32, dnnl::memory::dims{g.k, 1});
  dnnl::memory::desc b_md({g.k, g.n}, dt::f32, dnnl::memory::dims{g.n, 1});
  dnnl::memory::desc c_md({g.m, g.n}, dt::f32, dnnl::memory::dims{g.n, 1});
  dnnl::matmul mm(dnnl::matmul::primitive_desc(dnnl::matmul::desc(a_md, b_md, c_md), eng));
  // These memory objects wrap the existing buffers without copying, so g must outlive them. The
  // product overwrites the OpenBLAS result in g.c.
  dnnl::memory am(a_md, eng, g.a.data<float>()), bm(b_md, eng, g.b.data<float>()), cm(c_md, eng, g.c.data());
  const double dnnl_rate = g.flops() / time_it([&] {
    mm.execute(st, {{DNNL_ARG_SRC, am}, {DNNL_ARG_WEIGHTS, bm}, {DNNL_ARG_DST, cm}});
    // A stream may run work asynchronously; without the wait the timer could stop before the
    // product is finished.
    st.wait();
  }) / 1e9;
  omp_set_num_threads(1);
  std::printf("kernel libraries on [750,1024]x[1024,4096], %d threads: OpenBLAS %.1f GFLOP/s, oneDNN %.1f GFLOP/s\n",
              nt, blas, dnnl_rate);
  return std::max(blas, dnnl_rate);
}

// Figures must be added in the same order with the same count on each call, because print() pairs
// a loaded run with the idle one by index.
std::vector<Figure> measure_all() {
  std::vector<Figure> f;
  for (mx::Dtype t : {mx::float32, mx::bfloat16}) {
    TinyChain chain(t);
    // Seconds per chain become microseconds per op: a chain of 128 us gives 128 / 64 = 2 us, just
    // within the bound of 2.0.
    const double us = time_it([&] { chain.run(); }, 200) / TinyChain::kOps * 1e6;
    f.push_back({std::string("tiny element-wise op [1,1024] ") + (t == mx::float32 ? "float32" : "bfloat16"),
                 "us/op", us, "target us/op", 2.0, 0, true});
  }
  Gemm g(750, 1024, 4096);
  const double lib_rate = library_rate(g);
  // This rate is also the reference for both convolutions and the attention below, so it has to be
  // measured before them.
  const double mm_rate = g.flops() / time_it([&] { g.engine(); }) / 1e9;
  f.push_back({"matmul f32 [750,1024]x[1024,4096]", "GFLOP/s", mm_rate, "best library GFLOP/s", lib_rate, 0.9});

  QuantMatmul q1(1, 2048, 6144);
  // The plain read covers as many bytes as the packed weights, so both rates come from the same
  // place in the memory hierarchy.
  ostrel::bench::ParallelRead rd(static_cast<size_t>(q1.packed_bytes()));
  double q1_bw = q1.packed_bytes() / time_it([&] { q1.run(); }, 20) / 1e9;
  double rd_bw = q1.packed_bytes() / time_it([&] { benchmark::DoNotOptimize(rd.run()); }, 20) / 1e9;
  f.push_back({"qmm 4-bit [1,2048]x[2048,6144]^T g64 packed", "GB/s", q1_bw, "parallel read GB/s (same B)", rd_bw,
               0.6});

  // 256 MB of packed weights: main memory, not the cache.
  for (const auto& [bits, mode] : {std::pair{4, "affine"}, std::pair{8, "affine"}, std::pair{4, "mxfp4"}}) {
    const bool mx4 = std::string(mode) == "mxfp4";
    const int group = mx4 ? 32 : 64;
    // N shrinks as bits grow, which keeps the weights at 268,435,456 bytes: 32768 rows at 4 bits,
    // 16384 rows at 8 bits.
    const int K = 16384, N = 32768 * 4 / bits;
    // The cast comes first because N * K * bits reaches 2^31 and would overflow an int. The result
    // is 2^26 words.
    std::vector<uint32_t> words(static_cast<size_t>(N) * K * bits / 32);
    // The product is cut to its low 32 bits; since the multiplier is odd, different indices below
    // 2^32 give different words.
    for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint32_t>(i * 2654435761u);
    mx::array wq(words.data(), {N, K * bits / 32});
    words = {};
    std::optional<mx::array> bi;
    mx::array sc = mx::astype(random_array({N, K / group}, 21, 0.01f), mx::bfloat16);
    // mxfp4 takes one uint8 exponent per group of 32 and no biases, so bi stays empty. The affine
    // modes keep the bfloat16 scales and add biases of the same shape.
    if (mx4) {
      std::vector<uint8_t> e(static_cast<size_t>(N) * (K / group));
      // Exponents cycle from 120 to 130, which in the MX shared-scale format (bias 127) means
      // factors from 2^-7 to 2^3.
      for (size_t i = 0; i < e.size(); ++i) e[i] = static_cast<uint8_t>(120 + i % 11);
      sc = mx::array(e.data(), {N, K / group}, mx::uint8);
    } else {
      bi = mx::astype(random_array({N, K / group}, 22, 0.01f), mx::bfloat16);
    }
    mx::array x = mx::astype(random_array({1, K}, 23), mx::bfloat16);
    ostrel::bench::ParallelRead big(static_cast<size_t>(wq.nbytes()));
    const double bytes = static_cast<double>(wq.nbytes());
    // Only the packed weights are counted in the rate. At 4-bit affine each 32-byte group also
    // brings 4 bytes of scale and bias, so the product reads more than the plain read it is
    // compared with.
    double qbw = bytes / time_it([&] {
                   benchmark::DoNotOptimize(mx::quantized_matmul(x, wq, sc, bi, true, group, bits, mode));
                 }) / 1e9;
    double rbw = bytes / time_it([&] { benchmark::DoNotOptimize(big.run()); }) / 1e9;
    const std::string what = mx4 ? "qmm mxfp4 [1,16384]x[16384,32768]^T 256 MB"
                                 : "qmm " + std::to_string(bits) + "-bit [1,16384]x[16384," + std::to_string(N) +
                                       "]^T 256 MB";
    f.push_back({what, "GB/s", qbw, "parallel read GB/s (256 MB)", rbw, 0.8});
  }

  QuantMatmul q750(750, 2048, 6144);
  double q750_rate = q750.flops() / time_it([&] { q750.run(); }) / 1e9;
  // Both rates use the same operation count, so their ratio is simply dense time over quantized
  // time.
  double dense_rate = q750.flops() / time_it([&] { q750.dense(); }) / 1e9;
  f.push_back({"qmm 4-bit [750,2048]x[2048,6144]^T g64", "GFLOP/s", q750_rate, "matmul f32 same shape GFLOP/s",
               dense_rate, 0.7});

  Conv3x3s2 c256(1, 64, 80, 256, 256);
  f.push_back({"conv2d 3x3 s2 [1,64,80,256] -> 256", "GFLOP/s", c256.fl / time_it([&] { c256.run(); }) / 1e9,
               "matmul f32 GFLOP/s", mm_rate, 0.5});
  Conv3x3s2 c480(2, 50, 64, 480, 480);
  f.push_back({"conv2d 3x3 s2 [2,50,64,480] -> 480", "GFLOP/s", c480.fl / time_it([&] { c480.run(); }) / 1e9,
               "matmul f32 GFLOP/s", mm_rate, 0.5});
  Attention att(1, 8, 750, 128);
  f.push_back({"sdpa 8 heads 750x750 D128", "GFLOP/s", att.fl / time_it([&] { att.run(); }) / 1e9,
               "matmul f32 GFLOP/s", mm_rate, 0.5});

  // For information: the depthwise kernels of the conformer encoders and the
  // log-mel FFT (no targets).
  mx::array dw_x = random_array({1, 750, 1024}, 12);
  // One filter of 31 taps per channel, with groups equal to the 1024 channels. Padding 15 keeps
  // the length at 750 + 30 - 31 + 1 = 750, the length used in the operation count.
  mx::array dw_w = random_array({1024, 31, 1}, 13);
  f.push_back({"depthwise conv1d [1,750,1024] k31", "GFLOP/s",
               2.0 * 750 * 1024 * 31 /
                   time_it([&] { benchmark::DoNotOptimize(mx::conv1d(dw_x, dw_w, 1, 15, 1, 1024)); }) / 1e9});
  mx::array dw2_x = random_array({1, 128, 64, 256}, 14);
  mx::array dw2_w = random_array({256, 3, 3, 1}, 15);
  // The count uses the output size: stride 2 and padding 1 turn 128 x 64 into 64 x 32, with 9
  // multiply-adds per value because each channel is filtered alone.
  f.push_back({"depthwise conv2d 3x3 s2 [1,128,64,256]", "GFLOP/s",
               2.0 * 64 * 32 * 256 * 9 /
                   time_it([&] { benchmark::DoNotOptimize(mx::conv2d(dw2_x, dw2_w, {2, 2}, {1, 1}, {1, 1}, 256)); }) /
                   1e9});
  mx::array frames = random_array({3000, 400}, 16);
  // One call transforms all 3000 rows, each zero-padded from 400 to 512 samples, so the figure is
  // batches per second, not frames.
  f.push_back({"rfft 3000 frames of 400 -> 512", "calls/s",
               1.0 / time_it([&] { benchmark::DoNotOptimize(mx::fft::rfft(frames, 512, -1)); })});
  return f;
}

// Prints the figures; with `idle`, each also with its ratio to the idle run.
void print(const std::vector<Figure>& figs, const std::vector<Figure>* idle) {
  for (size_t i = 0; i < figs.size(); ++i) {
    const Figure& f = figs[i];
    std::printf("%-46s %9.1f %-7s", f.what.c_str(), f.value, f.unit.c_str());
    if (idle != nullptr) {
      // Above 1 means faster than idle for a rate but slower than idle for a cost.
      std::printf(" (%.2f x idle)", f.value / (*idle)[i].value);
    }
    // Costs are tested first because they set ref_what as well and would otherwise be judged as a
    // ratio with a lower limit.
    if (f.cost) {
      std::printf(" | at most %.1f %s %s", f.ref, f.unit.c_str(), f.value <= f.ref ? "ok" : "ABOVE");
    } else if (!f.ref_what.empty()) {
      const double ratio = f.value / f.ref;
      std::printf(" | %-28s %9.1f | ratio %5.2f (target >= %.1f) %s", f.ref_what.c_str(), f.ref, ratio, f.target,
                  ratio >= f.target ? "ok" : "BELOW");
    }
    std::printf("\n");
  }
  std::fflush(stdout);
}

void summary(int load) {
  std::printf("engine speed ratios (%d threads, %s tiles for weights, %s tiles for plain B, %s kernels)\n",
              ostrel::engine::num_threads(), ostrel::engine::gemm_kernel_name(ostrel::engine::gemm_kernel(true)),
              ostrel::engine::gemm_kernel_name(ostrel::engine::gemm_kernel(false)),
              ostrel::engine::cpu_target_name(ostrel::engine::cpu_target()));
  const std::vector<Figure> idle = measure_all();
  print(idle, nullptr);
  if (load > 0) {
    std::printf("\nwith %d busy background process%s:\n", load, load == 1 ? "" : "es");
    std::vector<Figure> loaded;
    {
      // busy lives only in this block, so the load spans the second measurement and its destructor
      // has run before the results are printed.
      ostrel::bench::BackgroundLoad busy(load);
      loaded = measure_all();
    }
    print(loaded, &idle);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // --background-load K: the figures again with K busy processes running.
  const int load = ostrel::bench::take_background_load(argc, argv);
  // The summary runs on every start, even when benchmark flags are given, and its figures come
  // before theirs.
  summary(load);
  if (argc > 1) {
    benchmark::Initialize(&argc, argv);
    // Initialize removes the flags it knows from argv; anything left over ends the program with
    // status 1, after the summary has already been printed.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  return 0;
}
