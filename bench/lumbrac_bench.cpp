// lumbrac end to end on a random-weight model of the shape of
// parakeet-tdt-0.6b-v3, in float32, bfloat16 and 4-bit affine (group 64):
// per-stage times and real-time factors for 10 s and 60 s of audio, peak
// resident memory, and the encoder's time against its floor (its
// multiply-add count at the float32 matmul rate measured in the same run).
// Each variant runs in a child process so its peak memory is its own.
//
//   lumbrac_bench [--seconds 10,60] [--variants float32,bfloat16,q4]
//                 [--reps 3] [--peer "/usr/bin/python3 bench/torch_encoder_peer.py"]
//                 [--onnx-peer "node bench/onnx_encoder_peer.js encoder.onnx"]
//                 [--background-load K] [--rounds N]
//   lumbrac_bench --encoder-only [--seconds 10] [--variants float32,bfloat16]
//                 [--reps 5] [--layers 24] [--perf-control FIFO]
//
// Each peer command is run with "--threads N --reps R --frames T1,T2" and its
// "peer frames=T encoder_ms=X" lines are compared with the encoder of every
// variant. With --background-load K everything is measured again with K busy
// processes running, and each figure is printed with its ratio to the idle run.
// With --rounds N the variants and the peers take turns N times and the
// comparison keeps each side's best round, so a slow spell of a shared
// machine does not fall on one side only.
// --encoder-only runs the encoder alone on fixed random features, every
// parameter random (norms and batch statistics too), and prints per run the
// wall time and the process CPU time (min and median) and a hash of the
// output bytes, so two builds can be compared on time and on numerics. With
// --perf-control it writes "enable" to a perf control FIFO after the model is
// built, so a profile (perf record --control fifo:FIFO -D -1) holds the
// encoder only.
// Threads: OSTREL_THREADS, else OMP_NUM_THREADS, else all cores.

#include <sys/resource.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <mlx/mlx.h>

#include "lumbrac/ConformerEncoder.h"
#include "lumbrac/LogMel.h"
#include "lumbrac/ParakeetConfig.h"
#include "lumbrac/ParakeetTDT.h"
#include "nn/Quantized.h"
#include "../engine/src/thread_pool.h"
#include "background_load.h"
#include "bench_helpers.h"

namespace mx = mlx::core;
using lumbrac::ParakeetConfig;
using ostrel::bench::median;
using ostrel::bench::now;
using ostrel::bench::peakRssMb;
using ostrel::bench::splitList;

namespace {

// parakeet-tdt-0.6b-v3.
ParakeetConfig realShape() {
  ParakeetConfig c;
  auto& p = c.preprocessor;
  p.sample_rate = 16000;
  p.normalize = "per_feature";
  p.window_size = 0.025;
  p.window_stride = 0.01;
  p.window = "hann";
  p.features = 128;
  p.n_fft = 512;
  p.dither = 1e-5;
  auto& e = c.encoder;
  e.feat_in = 128;
  e.n_layers = 24;
  e.d_model = 1024;
  e.n_heads = 8;
  e.ff_expansion_factor = 4;
  e.subsampling_factor = 8;
  e.self_attention_model = "rel_pos";
  e.subsampling = "dw_striding";
  e.conv_kernel_size = 9;
  e.subsampling_conv_channels = 256;
  e.pos_emb_max_len = 5000;
  c.decoder.blank_as_pad = true;
  c.decoder.vocab_size = 8192;
  c.decoder.prednet = {640, 2};
  c.joint.num_classes = 8192;
  for (int i = 0; i < 8192; ++i) c.joint.vocabulary.push_back("\xe2\x96\x81t" + std::to_string(i));
  c.joint.jointnet = {640, "relu", 1024, 640};
  c.joint.num_extra_outputs = 5;
  c.decoding.durations = std::vector<int64_t>{0, 1, 2, 3, 4};
  c.decoding.greedy = ParakeetConfig::GreedyConfig{10};
  return c;
}

mx::array randomAudio(double seconds, uint32_t seed) {
  const std::vector<float> v = ostrel::bench::randomAudio(seconds, seed);
  return mx::array(v.begin(), {static_cast<int>(v.size())}, mx::float32);
}

// Feature frames of N samples and the encoder frames after subsampling.
int melFrames(int samples) { return samples / 160 + 1; }

// Float32 matmul rate at an encoder shape, FLOP/s.
double matmulRate() { return ostrel::bench::matmulRate(750, 1024, 4096); }

double encoderMacs(const ParakeetConfig::EncoderConfig& e, int frames) {
  const ostrel::bench::ConformerShape shape{
      e.feat_in,
      e.subsamplingStages(),
      static_cast<double>(e.subsampling_conv_channels),
      static_cast<double>(e.d_model),
      static_cast<double>(e.ff_expansion_factor),
      static_cast<double>(e.conv_kernel_size),
      e.n_layers};
  return ostrel::bench::conformerEncoderMacs(shape, frames);
}

struct Measured {
  double seconds;
  int encoderFrames;
  int64_t steps;
  double melMs, encoderMs, decodeMs, totalMs;
};

void runVariant(const std::string& variant, const std::vector<double>& durations, int reps, int load) {
  double rate = matmulRate();
  ParakeetConfig config = realShape();
  config.validate();
  const bool f32 = variant == "float32";
  ostrel::Environment env{{"LUMBRAC_INFERENCE_DTYPE", f32 ? "float32" : "bfloat16"}};

  double buildStart = now();
  lumbrac::ParakeetTDT model(config, env);
  ostrel::bench::randomizeUniform(model, f32 ? mx::float32 : mx::bfloat16);
  if (variant == "q4") {
    ostrel::nn::quantize(model, 64, 4, "affine");
  }
  model.train(false);
  const double buildS = now() - buildStart;

  // Warm-up: caches, position table, first-touch of every weight.
  model.transcribe(randomAudio(2.0, 1));

  auto measure = [&] {
    std::vector<Measured> results;
    for (double seconds : durations) {
      mx::array audio = randomAudio(seconds, 7);
      std::vector<double> mel, enc, dec, total;
      Measured m{seconds, 0, 0, 0, 0, 0, 0};
      for (int r = 0; r < reps; ++r) {
        ostrel::TranscriptionResult res = model.transcribe(audio);
        mel.push_back(res.profile.melMs);
        enc.push_back(res.profile.encoderMs);
        dec.push_back(res.profile.decodeMs);
        total.push_back(res.profile.totalMs);
        m.encoderFrames = static_cast<int>(res.profile.encoderFrames);
        m.steps = res.profile.decodeSteps;
      }
      m.melMs = median(mel);
      m.encoderMs = median(enc);
      m.decodeMs = median(dec);
      m.totalMs = median(total);
      results.push_back(m);
    }
    return results;
  };
  const std::vector<Measured> results = measure();
  std::vector<Measured> loaded;
  if (load > 0) {
    ostrel::bench::BackgroundLoad busy(load);
    loaded = measure();
  }
  rate = std::max(rate, matmulRate());

  std::printf("variant %-8s threads=%d build=%.1fs f32_matmul=%.0f GFLOP/s peak_rss=%.0f MB\n", variant.c_str(),
              ostrel::engine::num_threads(), buildS, rate / 1e9, peakRssMb());
  for (const Measured& m : results) {
    const double floorMs = 2.0 * encoderMacs(config.encoder, melFrames(static_cast<int>(m.seconds * 16000))) / rate * 1e3;
    std::printf(
        "  audio=%4.0fs frames=%5d mel=%7.1fms encoder=%8.1fms decode=%7.1fms (%lld steps) total=%8.1fms "
        "rtf=%.4f encoder_x_realtime=%.1f encoder_floor=%.1fms encoder/floor=%.2f\n",
        m.seconds, m.encoderFrames, m.melMs, m.encoderMs, m.decodeMs, static_cast<long long>(m.steps), m.totalMs,
        m.totalMs / 1000.0 / m.seconds, m.seconds * 1000.0 / m.encoderMs, floorMs, m.encoderMs / floorMs);
    // Machine-readable line for the peer comparison.
    std::printf("result variant=%s seconds=%.0f encoder_ms=%.3f total_ms=%.3f\n", variant.c_str(), m.seconds,
                m.encoderMs, m.totalMs);
  }
  for (size_t i = 0; i < loaded.size(); ++i) {
    const Measured& m = loaded[i];
    const Measured& idle = results[i];
    std::printf(
        "  with %d busy: audio=%4.0fs mel=%7.1fms (%.2fx idle) encoder=%8.1fms (%.2fx) decode=%7.1fms (%.2fx) "
        "total=%8.1fms (%.2fx idle)\n",
        load, m.seconds, m.melMs, m.melMs / idle.melMs, m.encoderMs, m.encoderMs / idle.encoderMs, m.decodeMs,
        m.decodeMs / idle.decodeMs, m.totalMs, m.totalMs / idle.totalMs);
    std::printf("result variant=%s load=%d seconds=%.0f encoder_ms=%.3f total_ms=%.3f\n", variant.c_str(), load,
                m.seconds, m.encoderMs, m.totalMs);
  }
  std::fflush(stdout);
}

// Runs the variant in a child and passes its lines through, keeping the
// "result" lines for the peer comparison.
std::vector<std::string> runChild(const std::string& variant, const std::vector<double>& durations, int reps,
                                  int load) {
  int fds[2];
  if (pipe(fds) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  const pid_t pid = ostrel::bench::startVariantChild(
      variant,
      [&] {
        close(fds[0]);
        runVariant(variant, durations, reps, load);
      },
      fds[1]);
  close(fds[1]);
  std::vector<std::string> results;
  FILE* in = fdopen(fds[0], "r");
  char line[4096];
  while (std::fgets(line, sizeof(line), in)) {
    std::string l(line);
    if (l.rfind("result ", 0) == 0) {
      results.push_back(l);
    } else {
      std::fputs(line, stdout);
      std::fflush(stdout);
    }
  }
  std::fclose(in);
  int status = 0;
  waitpid(pid, &status, 0);
  return results;
}

double field(const std::string& line, const std::string& key) {
  auto at = line.find(key + "=");
  if (at == std::string::npos) return NAN;
  return std::atof(line.c_str() + at + key.size() + 1);
}

// Runs a peer command and keeps its "peer frames=T encoder_ms=X" lines by
// frame count, passing its output through.
std::map<int, double> runPeer(const std::string& command) {
  std::printf("peer: %s\n", command.c_str());
  std::fflush(stdout);
  std::map<int, double> ms;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    std::perror("popen");
    return ms;
  }
  char line[4096];
  while (std::fgets(line, sizeof(line), p)) {
    std::string l(line);
    std::fputs(line, stdout);
    if (l.rfind("peer frames=", 0) == 0) ms[static_cast<int>(field(l, "frames"))] = field(l, "encoder_ms");
  }
  int status = pclose(p);
  if (status != 0) std::printf("peer exited with status %d\n", status);
  return ms;
}

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Every parameter random, deterministically: weights as randomizeUniform,
// norm and batch-norm scales near 1, shifts and running means small,
// running variances in [1, 2).
void randomizeAll(ostrel::nn::Module& model, mx::Dtype dtype) {
  uint64_t state = 0x2545F4914F6CDD1Dull;
  auto uniform = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<float>(state >> 40) / static_cast<float>(1 << 24) * 2.0f - 1.0f;
  };
  ostrel::nn::FlatParameters flat;
  for (auto& [path, a] : model.parameters()) {
    std::vector<float> v(a.size());
    const bool norm = path.find("norm") != std::string::npos || path.find("Norm") != std::string::npos;
    const int fanIn = a.ndim() >= 2 ? static_cast<int>(a.size() / a.shape(0)) : a.shape(-1);
    const float bound = 1.0f / std::sqrt(static_cast<float>(std::max(fanIn, 1)));
    for (auto& x : v) {
      const float u = uniform();
      if (path.ends_with("running_var")) {
        x = 1.5f + 0.5f * u;
      } else if (norm && path.ends_with("weight")) {
        x = 1.0f + 0.2f * u;
      } else if (norm || path.ends_with("running_mean")) {
        x = 0.1f * u;
      } else {
        x = bound * u;
      }
    }
    flat.emplace_back(path, mx::astype(mx::array(v.begin(), a.shape(), mx::float32), dtype));
  }
  model.update(flat);
}

uint64_t hashBytes(const mx::array& a) {
  mx::array c = mx::copy(a);  // row-contiguous
  const auto* p = reinterpret_cast<const unsigned char*>(c.data<uint8_t>());
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < c.nbytes(); ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

int runEncoderOnly(const std::vector<std::string>& variants, const std::vector<double>& durations, int reps,
                   int layers, const std::string& perfControl) {
  ParakeetConfig config = realShape();
  if (layers > 0) config.encoder.n_layers = layers;
  config.validate();
  for (const std::string& variant : variants) {
    if (variant != "float32" && variant != "bfloat16") continue;
    const mx::Dtype dt = variant == "bfloat16" ? mx::bfloat16 : mx::float32;
    lumbrac::ConformerEncoder encoder(config.encoder);
    randomizeAll(encoder, dt);
    encoder.train(false);
    std::vector<mx::array> inputs;
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (double seconds : durations) {
      const int T = melFrames(static_cast<int>(seconds * 16000));
      std::vector<float> f(static_cast<size_t>(T) * 128);
      for (auto& x : f) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        x = static_cast<float>(state >> 40) / static_cast<float>(1 << 24) * 4.0f - 2.0f;
      }
      inputs.push_back(mx::astype(mx::array(f.begin(), {1, T, 128}, mx::float32), dt));
      mx::eval(encoder(inputs.back()).first);  // warm-up
    }
    if (!perfControl.empty()) {
      FILE* ctl = std::fopen(perfControl.c_str(), "w");
      if (ctl) {
        std::fputs("enable\n", ctl);
        std::fclose(ctl);
      }
    }
    for (size_t i = 0; i < durations.size(); ++i) {
      std::vector<double> wall, cpu;
      uint64_t hash = 0;
      for (int r = 0; r < reps; ++r) {
        const double w0 = now(), c0 = processCpuSeconds();
        mx::array out = encoder(inputs[i]).first;
        mx::eval(out);
        wall.push_back((now() - w0) * 1e3);
        cpu.push_back((processCpuSeconds() - c0) * 1e3);
        hash = hashBytes(out);
      }
      // One more run split by the engine's op counters.
      ostrel::bench::StepSplit split;
      {
        ostrel::bench::ProfiledSteps profiled;
        const double w0 = now();
        mx::eval(encoder(inputs[i]).first);
        split = profiled.split(now() - w0, 1);
      }
      std::printf(
          "encoder-only variant=%s layers=%lld threads=%d audio=%.0fs wall_min=%.1fms wall_median=%.1fms "
          "cpu_min=%.1fms cpu_median=%.1fms hash=%016llx [products %.1fms, attention %.1fms, rest %.1fms]\n",
          variant.c_str(), static_cast<long long>(config.encoder.n_layers), ostrel::engine::num_threads(),
          durations[i], *std::min_element(wall.begin(), wall.end()), median(wall),
          *std::min_element(cpu.begin(), cpu.end()), median(cpu), static_cast<unsigned long long>(hash),
          split.productsMs, split.attentionMs, split.restMs);
      std::fflush(stdout);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<double> durations{10, 60};
  std::vector<std::string> variants{"float32", "bfloat16", "q4"};
  int reps = 3;
  int rounds = 1;
  bool encoderOnly = false;
  int layers = 0;
  std::string perfControl;
  // (label, command) of each peer: PyTorch, ONNX Runtime.
  std::vector<std::pair<std::string, std::string>> peers;
  const int load = ostrel::bench::take_background_load(argc, argv);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return ostrel::bench::optionValue(argc, argv, i); };
    if (a == "--seconds") {
      durations.clear();
      for (auto& s : splitList(next())) durations.push_back(std::atof(s.c_str()));
    } else if (a == "--variants") {
      variants = splitList(next());
    } else if (a == "--reps") {
      reps = std::max(1, std::atoi(next().c_str()));
    } else if (a == "--rounds") {
      rounds = std::max(1, std::atoi(next().c_str()));
    } else if (a == "--encoder-only") {
      encoderOnly = true;
    } else if (a == "--layers") {
      layers = std::max(1, std::atoi(next().c_str()));
    } else if (a == "--perf-control") {
      perfControl = next();
    } else if (a == "--peer") {
      peers.emplace_back("pytorch", next());
    } else if (a == "--onnx-peer") {
      peers.emplace_back("onnxruntime", next());
    } else {
      std::fprintf(stderr,
                   "usage: lumbrac_bench [--seconds 10,60] [--variants float32,bfloat16,q4] [--reps N] "
                   "[--peer COMMAND] [--onnx-peer COMMAND] [--background-load K] [--rounds N]\n"
                   "       lumbrac_bench --encoder-only [--seconds 10] [--variants float32,bfloat16] [--reps N] "
                   "[--layers N] [--perf-control FIFO]\n");
      return 2;
    }
  }
  if (encoderOnly) return runEncoderOnly(variants, durations, reps, layers, perfControl);

  std::ostringstream frames;
  for (size_t i = 0; i < durations.size(); ++i) {
    frames << (i ? "," : "") << melFrames(static_cast<int>(durations[i] * 16000));
  }
  // Best encoder time of each side over the rounds: [variant or peer][load][seconds].
  std::map<std::string, std::map<int, std::map<double, double>>> best;
  auto keep = [&](const std::string& who, int l, double s, double ms) {
    auto& slot = best[who][l];
    slot[s] = slot.count(s) ? std::min(slot[s], ms) : ms;
  };
  for (int round = 1; round <= rounds; ++round) {
    if (rounds > 1) std::printf("round %d of %d\n", round, rounds);
    for (const std::string& v : variants) {
      for (const std::string& line : runChild(v, durations, reps, load)) {
        const double l = field(line, "load");
        keep(v, std::isnan(l) ? 0 : static_cast<int>(l), field(line, "seconds"), field(line, "encoder_ms"));
      }
    }
    for (const auto& [label, command] : peers) {
      std::ostringstream cmd;
      cmd << command << " --threads " << ostrel::engine::num_threads() << " --reps " << reps << " --frames "
          << frames.str();
      std::map<int, std::map<int, double>> peerMs;  // [load][frames]
      peerMs[0] = runPeer(cmd.str());
      if (load > 0) {
        ostrel::bench::BackgroundLoad busy(load);
        peerMs[load] = runPeer(cmd.str());
      }
      for (const auto& [l, byFrames] : peerMs) {
        for (double s : durations) {
          const auto it = byFrames.find(melFrames(static_cast<int>(s * 16000)));
          if (it != byFrames.end()) keep(label, l, s, it->second);
        }
      }
    }
  }

  if (rounds > 1) std::printf("best of %d rounds:\n", rounds);
  for (const auto& [label, command] : peers) {
    for (const auto& [l, bySeconds] : best[label]) {
      for (double s : durations) {
        if (!bySeconds.count(s)) continue;
        const double peer = bySeconds.at(s);
        std::printf("encoder vs %s%s, %3.0fs audio: %s %.1fms", label.c_str(),
                    l > 0 ? (" with " + std::to_string(l) + " busy").c_str() : "", s, label.c_str(), peer);
        if (l > 0 && best[label][0].count(s)) std::printf(" (%.2fx idle)", peer / best[label][0].at(s));
        for (const std::string& v : variants) {
          if (best[v][l].count(s)) {
            std::printf(", %s %.1fms (%.2fx)", v.c_str(), best[v][l][s], peer / best[v][l][s]);
          }
        }
        std::printf("\n");
      }
    }
  }
  return 0;
}
