#pragma once

// What the service benchmarks share: the clock, the machine's reference
// rates that floors are measured against, peak memory, a child process per
// variant, random weights and audio, conformer encoder arithmetic, and
// option parsing.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <mlx/mlx.h>

#include "OstrelCore/StageTimer.h"
#include "nn/Module.h"
#include <ostrel/engine_memory.h>
#include "../engine/src/op_profile.h"
#include "read_bandwidth.h"

namespace ostrel::bench {

namespace mx = mlx::core;

inline double now() { return ostrel::monotonicSeconds(); }

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? NAN : v[v.size() / 2];
}

// The shortest of `reps` calls, in seconds: other load on the machine only
// ever slows a call down, and a floor should be the machine's real rate.
inline double bestSeconds(int reps, const std::function<void()>& call) {
  double best = 1e30;
  for (int r = 0; r < reps; ++r) {
    const double s = now();
    call();
    best = std::min(best, now() - s);
  }
  return best;
}

// Float32 matmul rate of an (m x k) by (k x n) product, FLOP/s.
inline double matmulRate(int m, int k, int n) {
  std::vector<float> av(static_cast<size_t>(m) * k), bv(static_cast<size_t>(k) * n);
  for (size_t i = 0; i < av.size(); ++i) av[i] = static_cast<float>((i * 7919) % 1000) / 1000.0f - 0.5f;
  for (size_t i = 0; i < bv.size(); ++i) bv[i] = static_cast<float>((i * 104729) % 1000) / 1000.0f - 0.5f;
  mx::array a(av.begin(), {m, k}, mx::float32), b(bv.begin(), {k, n}, mx::float32);
  mx::eval(mx::matmul(a, b));
  const double best = bestSeconds(20, [&] { mx::eval(mx::matmul(a, b)); });
  return 2.0 * m * k * static_cast<double>(n) / best;
}

// Bytes per second a parallel read gets from a buffer far larger than the
// caches.
inline double readBandwidth() {
  const ParallelRead big(size_t{1} << 30);
  const double best = bestSeconds(5, [&] {
    volatile uint64_t sink = big.run();
    (void)sink;
  });
  return static_cast<double>(big.bytes()) / best;
}

// Bytes per second of a large copy (read plus write).
inline double copyBandwidth() {
  mx::array a = mx::ones({64 << 20}, mx::float32);  // 256 MB
  const double best = bestSeconds(5, [&] { mx::eval(mx::copy(a)); });
  return 2.0 * static_cast<double>(a.nbytes()) / best;
}

inline double peakRssMb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// Starts `body` in a child process, so that the variant's peak memory is
// its own; the child's standard output goes to `outFd` when one is given.
// The caller waits for the returned child.
inline pid_t startVariantChild(const std::string& variant, const std::function<void()>& body, int outFd = -1) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    if (outFd >= 0) {
      dup2(outFd, STDOUT_FILENO);
      close(outFd);
    }
    try {
      body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "variant %s failed: %s\n", variant.c_str(), e.what());
      std::fflush(stdout);
      _exit(1);
    }
    std::fflush(stdout);
    _exit(0);
  }
  return pid;
}

inline void runVariantChild(const std::string& variant, const std::function<void()>& body) {
  int status = 0;
  waitpid(startVariantChild(variant, body), &status, 0);
}

// Uniform weights of about the size training leaves: +-1/sqrt(fan-in) for
// matrices, unit scales and zero shifts for the norms.
// Weights made in memory, laid out as the service's loader lays out a
// checkpoint's: the small ones side by side on huge pages.
inline void placeAsLoaded(ostrel::nn::Module& model) {
  ostrel::nn::FlatParameters flat = model.parameters();
  std::vector<mx::array> all;
  for (auto& [path, a] : flat) all.push_back(a);
  mx::eval(all);
  all = ostrel::engine::gather_small_arrays(all);
  for (size_t i = 0; i < flat.size(); ++i) flat[i].second = all[i];
  model.update(flat);
}

inline void randomizeUniform(ostrel::nn::Module& model, mx::Dtype dtype) {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  ostrel::nn::FlatParameters flat;
  for (auto& [path, a] : model.parameters()) {
    std::vector<float> v(a.size());
    const bool norm = path.find("norm") != std::string::npos || path.find("Norm") != std::string::npos;
    if (path.ends_with("running_var") || (norm && path.ends_with("weight"))) {
      std::fill(v.begin(), v.end(), 1.0f);
    } else if (path.ends_with("running_mean") || norm) {
      std::fill(v.begin(), v.end(), 0.0f);
    } else {
      const int fanIn = a.ndim() >= 2 ? static_cast<int>(a.size() / a.shape(0)) : a.shape(-1);
      const float bound = 1.0f / std::sqrt(static_cast<float>(std::max(fanIn, 1)));
      for (auto& x : v) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        x = bound * (static_cast<float>(state >> 40) / static_cast<float>(1 << 24) * 2.0f - 1.0f);
      }
    }
    flat.emplace_back(path, mx::astype(mx::array(v.begin(), a.shape(), mx::float32), dtype));
  }
  model.update(flat);
}

// Speech-like 16 kHz samples: a slowly swept tone under a little noise.
inline std::vector<float> randomAudio(double seconds, uint32_t seed) {
  const int n = static_cast<int>(seconds * 16000);
  std::vector<float> v(n);
  uint32_t s = seed;
  for (int i = 0; i < n; ++i) {
    s = s * 1664525u + 1013904223u;
    const float noise = static_cast<float>(s >> 8) / static_cast<float>(1 << 24) - 0.5f;
    v[i] = 0.05f * noise + 0.2f * std::sin(0.002f * i + 3.0f * std::sin(0.00005f * i));
  }
  return v;
}

// The sizes of a conformer encoder that its arithmetic depends on.
struct ConformerShape {
  int64_t featIn;
  int subsamplingStages;  // stride-2 convolutions in front
  double channels;        // of the subsampling convolutions
  double dModel;
  double ffExpansion;
  double convKernel;
  int64_t layers;
};

// Multiply-adds of a conformer encoder for F feature frames (T' after
// subsampling), counting only the arithmetic the model needs: T'^2 position
// scores, not the wider products some schedules use.
inline double conformerEncoderMacs(const ConformerShape& e, int64_t frames) {
  const double C = e.channels, D = e.dModel, K = e.convKernel, ff = D * e.ffExpansion;
  int64_t t = frames, f = e.featIn;
  double macs = 0;
  for (int s = 0; s < e.subsamplingStages; ++s) {
    t = (t - 1) / 2 + 1;
    f = (f - 1) / 2 + 1;
    const double cells = static_cast<double>(t) * static_cast<double>(f);
    macs += s == 0 ? cells * C * 9 : cells * C * (9 + C);
  }
  const double T = static_cast<double>(t);
  macs += T * (C * static_cast<double>(f)) * D;
  double layer = 2 * (2 * T * D * ff);             // two feed-forward blocks
  layer += 4 * T * D * D;                          // q, k, v, out
  layer += (2 * T - 1) * D * D;                    // position projection
  layer += 3 * T * T * D;                          // content scores, position scores, weighted values
  layer += 2 * T * D * D + T * D * K + T * D * D;  // convolution module
  return macs + static_cast<double>(e.layers) * layer;
}

// A decoding step's time split by the engine's op counters: products
// (matmul, addmm, quantized_matmul), attention and the rest, ms per step.
struct StepSplit {
  double productsMs = 0, attentionMs = 0, restMs = 0;
  std::string text() const {
    char buf[160];
    std::snprintf(buf, sizeof buf, "[per step: products %.2fms, attention %.2fms, rest %.2fms]", productsMs,
                  attentionMs, restMs);
    return buf;
  }
};

// Counts the engine's product and attention time while it lives.
class ProfiledSteps {
 public:
  ProfiledSteps() {
    ostrel::engine::op_profile::reset();
    ostrel::engine::op_profile::enable(true);
  }
  ~ProfiledSteps() { ostrel::engine::op_profile::enable(false); }
  ProfiledSteps(const ProfiledSteps&) = delete;
  ProfiledSteps& operator=(const ProfiledSteps&) = delete;
  // The split of `seconds` spent on `steps` steps so far.
  StepSplit split(double seconds, int steps) const {
    using ostrel::engine::op_profile::Kind;
    const auto t = ostrel::engine::op_profile::totals();
    StepSplit s;
    s.productsMs = t.seconds[static_cast<int>(Kind::product)] * 1e3 / steps;
    s.attentionMs = t.seconds[static_cast<int>(Kind::attention)] * 1e3 / steps;
    s.restMs = seconds * 1e3 / steps - s.productsMs - s.attentionMs;
    return s;
  }
};

inline std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string item; std::getline(ss, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// The value after option argv[i], stepping i over it; exits when missing.
inline std::string optionValue(int argc, char** argv, int& i) {
  if (i + 1 >= argc) {
    std::fprintf(stderr, "%s needs a value\n", argv[i]);
    std::exit(2);
  }
  return argv[++i];
}

}  // namespace ostrel::bench
