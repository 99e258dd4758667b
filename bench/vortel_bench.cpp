// vortel's stages on random-weight models of the real shapes: 0.6B with
// 4-bit and 1.7B with 8-bit decoder weights (group 64), the encoder in
// bfloat16 as checkpoints hold it. For each audio length: log-mel, encoder
// and prefill times against their floors (multiply-adds at the float32
// matmul rate measured in the same run), and decode tokens per second
// against the read bandwidth over the bytes one step reads, with the
// quantized and the dense output head; peak resident memory. Each variant
// runs in a child process so its peak memory is its own.
//
//   vortel_bench [--seconds 10,30] [--variants 0.6b-q4,1.7b-q8] [--reps 2]
//                [--decode-steps 32] [--background-load N]
//
// --background-load N keeps N other processes spinning while decoding is
// measured once more. Threads: OMP_NUM_THREADS (all cores when unset).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <mlx/mlx.h>

#include "qwen_asr/AudioEncoder.h"
#include "qwen_asr/AudioPreprocessing.h"
#include "qwen_asr/ModelLoading.h"
#include "qwen_asr/QuantizedTextDecoder.h"
#include "background_load.h"
#include "bench_helpers.h"
#include "../engine/src/op_profile.h"
#include "../engine/src/thread_pool.h"

namespace mx = mlx::core;
using namespace qwen_asr;
using ostrel::bench::median;
using ostrel::bench::now;
using ostrel::bench::peakRssMb;
using ostrel::bench::splitList;

namespace {

struct Random {
  uint64_t s;
  explicit Random(uint64_t seed) : s(seed * 2654435761u + 1) {}
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<uint32_t>(s >> 16);
  }
  float uniform(float a) { return (static_cast<float>(next() & 0xFFFFFF) / 8388608.0f - 1.0f) * a; }
};

mx::array randomFloats(const mx::Shape& shape, float scale, mx::Dtype dtype, Random& rng) {
  size_t n = 1;
  for (int d : shape) n *= static_cast<size_t>(d);
  std::vector<float> v(n);
  for (float& x : v) x = rng.uniform(scale);
  return mx::astype(mx::array(v.data(), shape, mx::float32), dtype);
}

// Random weights of every parameter: encoder values scaled by fan-in,
// random packed words with small scales for quantized layers, ones for norms.
void randomize(ostrel::nn::Module& model, Random& rng) {
  ostrel::nn::FlatParameters updated;
  for (auto& [path, leaf] : model.leafModules()) {
    const bool norm = leaf->typeName().find("Norm") != std::string::npos;
    for (auto& [name, value] : leaf->parameters()) {
      const std::string key = path + "." + name;
      if (value.dtype() == mx::uint32) {
        std::vector<uint32_t> words(value.size());
        for (uint32_t& w : words) w = rng.next();
        updated.emplace_back(key, mx::array(words.data(), value.shape(), mx::uint32));
      } else if (name == "scales") {
        updated.emplace_back(key, mx::full(value.shape(), 0.002f, mx::bfloat16));
      } else if (name == "biases" && !norm) {
        updated.emplace_back(key, mx::full(value.shape(), -0.015f, mx::bfloat16));
      } else if (norm && name == "weight") {
        updated.emplace_back(key, mx::ones(value.shape(), mx::bfloat16));
      } else {
        const float fanIn = value.ndim() > 1 ? static_cast<float>(value.size() / value.shape(0)) : 1.0f;
        updated.emplace_back(key, randomFloats(value.shape(), 1.0f / std::sqrt(fanIn), mx::bfloat16, rng));
      }
    }
  }
  model.update(updated, ostrel::nn::Verify::none);
}

size_t parameterBytes(const ostrel::nn::Module& model) {
  size_t bytes = 0;
  for (auto& [name, value] : model.parameters()) bytes += value.nbytes();
  return bytes;
}

// Multiply-adds of the encoder over T feature frames.
double encoderMacs(const Qwen3AudioEncoderConfig& c, int64_t T, int64_t L) {
  const double chunks = std::ceil(static_cast<double>(T) / 100.0);
  const double h = static_cast<double>(c.downsampleHiddenSize), d = static_cast<double>(c.dModel);
  double front = 64 * 50 * h * 9 + 32 * 25 * h * h * 9 + 16 * 13 * h * h * 9 + 13 * 7680 * d;
  double layer = static_cast<double>(L) * (4 * d * d + 2 * d * static_cast<double>(c.encoderFFNDim)) +
                 2.0 * static_cast<double>(L) * 104 * d;
  double head = static_cast<double>(L) * (d * d + d * static_cast<double>(c.outputDim));
  return chunks * front + static_cast<double>(c.encoderLayers) * layer + head;
}

// Multiply-adds of one position through the decoder's projections.
double decoderMacsPerPosition(const TextDecoderConfig& c) {
  const double H = static_cast<double>(c.hiddenSize), I = static_cast<double>(c.intermediateSize);
  const double q = static_cast<double>(c.numHeads * c.headDim), kv = static_cast<double>(c.numKVHeads * c.headDim);
  return static_cast<double>(c.numLayers) * (H * q + 2 * H * kv + q * H + 3 * H * I);
}

struct DecodeRate {
  double tokensPerSecond;
  double bytesPerStep;
  ostrel::bench::StepSplit split;
};

// Greedy steps after a prefill of P positions: embed, 28 layers, head, arg-max.
DecodeRate decode(QuantizedTextModel& decoder, QuantizedKVCacheList& caches, int steps, int32_t first,
                  double weightBytes, double headBytes) {
  int32_t token = first;
  const int start = caches[0]->offset();
  ostrel::bench::ProfiledSteps profiled;
  const double t0 = now();
  for (int i = 0; i < steps; ++i) {
    mx::array h = decoder(std::nullopt, (*decoder.embedTokens)(mx::array(&token, {1, 1}, mx::int32)), std::nullopt,
                          &caches);
    mx::array scores = decoder.embedTokens->asLinear(h);
    token = static_cast<int32_t>(mx::argmax(scores, -1).item<uint32_t>()) % 151000;
  }
  const double seconds = now() - t0;
  const auto& c = decoder.config;
  const double kvPerPosition = 2.0 * static_cast<double>(c.numLayers * c.numKVHeads * c.headDim) *
                               static_cast<double>(caches[0]->keysArray()->itemsize());
  const double meanPositions = start + steps / 2.0;
  return {steps / seconds, weightBytes + headBytes + kvPerPosition * meanPositions, profiled.split(seconds, steps)};
}

void runVariant(const std::string& variant, const std::vector<double>& durations, int reps, int steps,
                int backgroundLoad, double bandwidth) {
  const std::string identity = variant == "1.7b-q8" ? "Qwen3-ASR-1.7B-MLX-8bit" : "Qwen3-ASR-0.6B-MLX-4bit";
  const ASRModelSize size = ASRModelSize::detect(identity);
  const TextDecoderConfig textConfig = size.textConfig(ASRModelSize::detectBits(identity));
  const double rate = ostrel::bench::matmulRate(750, 1024, 4096);

  const double buildStart = now();
  Random rng(11);
  Qwen3AudioEncoder encoder(size.audioConfig());
  randomize(encoder, rng);
  QuantizedTextModel decoder(textConfig);
  randomize(decoder, rng);
  encoder.train(false);
  decoder.train(false);
  ostrel::bench::placeAsLoaded(encoder);
  ostrel::bench::placeAsLoaded(decoder);
  WhisperFeatureExtractor features;
  const double buildS = now() - buildStart;

  auto& embed = *decoder.embedTokens;
  const double tableBytes = static_cast<double>(embed.weight.nbytes() + embed.scales.nbytes() + embed.biases.nbytes());
  const double weightBytes = static_cast<double>(parameterBytes(decoder)) - tableBytes;

  std::printf("variant %s threads=%d build=%.1fs f32_matmul=%.0f GFLOP/s read=%.1f GB/s decoder_weights=%.0f MB "
              "table=%.0f MB\n",
              variant.c_str(), ostrel::engine::num_threads(), buildS, rate / 1e9, bandwidth / 1e9, weightBytes / 1e6,
              tableBytes / 1e6);

  for (double seconds : durations) {
    std::vector<float> audio(static_cast<size_t>(seconds * 16000));
    for (float& x : audio) x = rng.uniform(0.3f);
    std::vector<double> melMs, encMs, preMs;
    int64_t T = 0, L = 0, P = 0;
    QuantizedKVCacheList caches;
    for (int r = 0; r < reps + 1; ++r) {  // the first round warms caches and tables up
      double s = now();
      mx::array f = mx::expand_dims(features.extractFeatures(audio), 0);
      const double m = now() - s;
      s = now();
      mx::array e = encoder(f);
      mx::eval(e);
      const double en = now() - s;
      T = f.shape(2);
      L = e.shape(0);
      P = L + 16;
      mx::array input = randomFloats({1, static_cast<int>(P), static_cast<int>(textConfig.hiddenSize)}, 1.0f,
                                     mx::bfloat16, rng);
      // Kept from round to round, as the service keeps them from request to
      // request, so that no round pays for fresh pages.
      const int capacity = static_cast<int>(P) + steps * 3 + 1;
      if (caches.empty()) {
        for (int64_t i = 0; i < textConfig.numLayers; ++i) caches.push_back(std::make_shared<QuantizedKVCache>(capacity));
      }
      for (auto& c : caches) c->reset(capacity);
      s = now();
      mx::array h = decoder(std::nullopt, input, std::nullopt, &caches);
      mx::eval(h);
      const double pre = now() - s;
      // The first round also writes every cache position the decode runs
      // below reach, as an earlier request would have.
      if (r == 0) decode(decoder, caches, steps * 3, 9707, 0, 0);
      if (r > 0) {
        melMs.push_back(m * 1e3);
        encMs.push_back(en * 1e3);
        preMs.push_back(pre * 1e3);
      }
    }
    const double encFloor = 2 * encoderMacs(size.audioConfig(), T, L) / rate * 1e3;
    const double preFloor = 2 * decoderMacsPerPosition(textConfig) * static_cast<double>(P) / rate * 1e3;
    std::printf("  audio=%2.0fs mel_frames=%lld encoder_frames=%lld mel=%.1fms encoder=%.1fms (floor %.1fms, "
                "%.2f) prefill P=%lld %.1fms (floor %.1fms, %.2f)\n",
                seconds, static_cast<long long>(T), static_cast<long long>(L), median(melMs), median(encMs),
                encFloor, encFloor / median(encMs), static_cast<long long>(P), median(preMs), preFloor,
                preFloor / median(preMs));

    DecodeRate quantized = decode(decoder, caches, steps, 9707, weightBytes, tableBytes);
    embed.prepareDenseLinearWeight();
    const double denseBytes = static_cast<double>(embed.weight.shape(0)) * static_cast<double>(embed.dimensions) *
                              static_cast<double>(embed.scales.itemsize());
    DecodeRate dense = decode(decoder, caches, steps, 9707, weightBytes, denseBytes);
    embed.clearDenseLinearWeight();
    auto show = [&](const char* label, const DecodeRate& d) {
      const double bound = bandwidth / d.bytesPerStep;
      std::printf("  decode %-9s %.1f tok/s (bound %.1f tok/s over %.0f MB a step, %.2f) %s\n", label,
                  d.tokensPerSecond, bound, d.bytesPerStep / 1e6, d.tokensPerSecond / bound, d.split.text().c_str());
    };
    show("quantized", quantized);
    show("dense", dense);
    if (backgroundLoad > 0) {
      DecodeRate busy{};
      {
        ostrel::bench::BackgroundLoad load(backgroundLoad);
        busy = decode(decoder, caches, steps, 9707, weightBytes, tableBytes);
      }
      std::printf("  decode busy(%d) %.1f tok/s (%.2f of idle)\n", backgroundLoad, busy.tokensPerSecond,
                  busy.tokensPerSecond / quantized.tokensPerSecond);
    }
  }
  std::printf("  peak_rss=%.0f MB\n", peakRssMb());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<double> durations{10, 30};
  std::vector<std::string> variants{"0.6b-q4", "1.7b-q8"};
  int reps = 2, steps = 32;
  const int backgroundLoad = ostrel::bench::take_background_load(argc, argv);
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--seconds") {
      durations.clear();
      for (const std::string& s : splitList(value)) durations.push_back(std::atof(s.c_str()));
    } else if (key == "--variants") {
      variants = splitList(value);
    } else if (key == "--reps") {
      reps = std::max(1, std::atoi(value.c_str()));
    } else if (key == "--decode-steps") {
      steps = std::max(1, std::atoi(value.c_str()));
    } else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return 2;
    }
  }
  // Measured in a child of its own, so that its 1 GiB buffer counts in no
  // variant's peak memory (and no thread pool exists before the forks).
  double bandwidth = NAN;
  {
    int fds[2];
    if (pipe(fds) != 0) return 1;
    pid_t pid = fork();
    if (pid == 0) {
      const double b = ostrel::bench::readBandwidth();
      (void)!write(fds[1], &b, sizeof(b));
      _exit(0);
    }
    close(fds[1]);
    (void)!read(fds[0], &bandwidth, sizeof(bandwidth));
    close(fds[0]);
    waitpid(pid, nullptr, 0);
  }
  for (const std::string& variant : variants) {
    if (variant != "0.6b-q4" && variant != "1.7b-q8") {
      std::fprintf(stderr, "unknown variant %s (0.6b-q4 or 1.7b-q8)\n", variant.c_str());
      return 2;
    }
    ostrel::bench::runVariantChild(
        variant, [&] { runVariant(variant, durations, reps, steps, backgroundLoad, bandwidth); });
  }
  return 0;
}
