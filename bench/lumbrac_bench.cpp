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
//                 [--background-load K]
//
// Each peer command is run with "--threads N --reps R --frames T1,T2" and its
// "peer frames=T encoder_ms=X" lines are compared with the encoder of every
// variant. With --background-load K everything is measured again with K busy
// processes running, and each figure is printed with its ratio to the idle run.
// Threads: OSTREL_THREADS, else OMP_NUM_THREADS, else all cores.

#include <sys/resource.h>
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

#include "lumbrac/LogMel.h"
#include "lumbrac/ParakeetConfig.h"
#include "lumbrac/ParakeetTDT.h"
#include "nn/Quantized.h"
#include "../engine/src/thread_pool.h"
#include "background_load.h"

namespace mx = mlx::core;
using lumbrac::ParakeetConfig;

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

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Uniform weights of about the size training leaves: +-1/sqrt(fan-in) for
// matrices, unit scales and zero shifts for the norms.
void randomize(ostrel::nn::Module& model, mx::Dtype dtype) {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  ostrel::nn::FlatParameters flat;
  for (auto& [path, a] : model.parameters()) {
    std::vector<float> v(a.size());
    if (endsWith(path, "running_var") || (path.find("norm") != std::string::npos && endsWith(path, "weight")) ||
        (path.find("Norm") != std::string::npos && endsWith(path, "weight"))) {
      std::fill(v.begin(), v.end(), 1.0f);
    } else if (endsWith(path, "running_mean") || path.find("norm") != std::string::npos ||
               path.find("Norm") != std::string::npos) {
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

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

mx::array randomAudio(double seconds, uint32_t seed) {
  const int n = static_cast<int>(seconds * 16000);
  std::vector<float> v(n);
  uint32_t s = seed;
  for (int i = 0; i < n; ++i) {
    s = s * 1664525u + 1013904223u;
    float noise = static_cast<float>(s >> 8) / static_cast<float>(1 << 24) - 0.5f;
    v[i] = 0.05f * noise + 0.2f * std::sin(0.002f * i + 3.0f * std::sin(0.00005f * i));
  }
  return mx::array(v.begin(), {n}, mx::float32);
}

// Float32 matmul rate at an encoder shape, FLOP/s.
double matmulRate() {
  std::vector<float> av(750 * 1024), bv(1024 * 4096);
  for (size_t i = 0; i < av.size(); ++i) av[i] = static_cast<float>((i * 7919) % 1000) / 1000.0f - 0.5f;
  for (size_t i = 0; i < bv.size(); ++i) bv[i] = static_cast<float>((i * 104729) % 1000) / 1000.0f - 0.5f;
  mx::array a(av.begin(), {750, 1024}, mx::float32), b(bv.begin(), {1024, 4096}, mx::float32);
  mx::eval(mx::matmul(a, b));
  // The best of many calls: other load on the machine only ever slows a
  // call down, and the floor should be the machine's real rate.
  double best = 1e30;
  for (int r = 0; r < 20; ++r) {
    double s = now();
    mx::array c = mx::matmul(a, b);
    mx::eval(c);
    best = std::min(best, now() - s);
  }
  return 2.0 * 750 * 1024 * 4096 / best;
}

// Feature frames of N samples and the encoder frames after subsampling.
int melFrames(int samples) { return samples / 160 + 1; }

// Multiply-adds of the encoder for F feature frames (T' after subsampling),
// counting only the arithmetic the model needs: T'^2 position scores, not
// the wider products some schedules use.
double encoderMacs(const ParakeetConfig::EncoderConfig& e, int frames) {
  const double C = static_cast<double>(e.subsampling_conv_channels), D = static_cast<double>(e.d_model);
  const double H = static_cast<double>(e.n_heads), K = static_cast<double>(e.conv_kernel_size);
  const double ff = D * static_cast<double>(e.ff_expansion_factor);
  int t = frames, f = static_cast<int>(e.feat_in);
  double macs = 0;
  const int stages = static_cast<int>(std::log2(static_cast<double>(e.subsampling_factor)));
  for (int s = 0; s < stages; ++s) {
    t = (t - 1) / 2 + 1;
    f = (f - 1) / 2 + 1;
    macs += s == 0 ? static_cast<double>(t) * f * C * 9 : static_cast<double>(t) * f * C * (9 + C);
  }
  const double T = t;
  macs += T * (C * f) * D;
  double block = 2 * T * D * ff * 2;        // two feed-forward halves
  block += 4 * T * D * D;                   // q, k, v, out
  block += (2 * T - 1) * D * D;             // position projection
  block += 3 * T * T * D;                   // content scores, position scores, weighted values
  block += T * D * 2 * D + T * D * K + T * D * D;  // convolution module
  (void)H;
  return macs + static_cast<double>(e.n_layers) * block;
}

double peakRssMb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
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
  randomize(model, f32 ? mx::float32 : mx::bfloat16);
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

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string item; std::getline(ss, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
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
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    try {
      runVariant(variant, durations, reps, load);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "variant %s failed: %s\n", variant.c_str(), e.what());
      std::fflush(stdout);
      _exit(1);
    }
    std::fflush(stdout);
    _exit(0);
  }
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<double> durations{10, 60};
  std::vector<std::string> variants{"float32", "bfloat16", "q4"};
  int reps = 3;
  // (label, command) of each peer: PyTorch, ONNX Runtime.
  std::vector<std::pair<std::string, std::string>> peers;
  const int load = ostrel::bench::take_background_load(argc, argv);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--seconds") {
      durations.clear();
      for (auto& s : splitList(next())) durations.push_back(std::atof(s.c_str()));
    } else if (a == "--variants") {
      variants = splitList(next());
    } else if (a == "--reps") {
      reps = std::max(1, std::atoi(next().c_str()));
    } else if (a == "--peer") {
      peers.emplace_back("pytorch", next());
    } else if (a == "--onnx-peer") {
      peers.emplace_back("onnxruntime", next());
    } else {
      std::fprintf(stderr,
                   "usage: lumbrac_bench [--seconds 10,60] [--variants float32,bfloat16,q4] [--reps N] "
                   "[--peer COMMAND] [--onnx-peer COMMAND] [--background-load K]\n");
      return 2;
    }
  }

  // encoderMs[variant][load][seconds]
  std::map<std::string, std::map<int, std::map<double, double>>> encoderMs;
  for (const std::string& v : variants) {
    for (const std::string& line : runChild(v, durations, reps, load)) {
      const double l = field(line, "load");
      encoderMs[v][std::isnan(l) ? 0 : static_cast<int>(l)][field(line, "seconds")] = field(line, "encoder_ms");
    }
  }

  std::ostringstream frames;
  for (size_t i = 0; i < durations.size(); ++i) {
    frames << (i ? "," : "") << melFrames(static_cast<int>(durations[i] * 16000));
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
        const int f = melFrames(static_cast<int>(s * 16000));
        if (!byFrames.count(f)) continue;
        std::printf("encoder vs %s%s, %3.0fs audio: %s %.1fms", label.c_str(),
                    l > 0 ? (" with " + std::to_string(l) + " busy").c_str() : "", s, label.c_str(), byFrames.at(f));
        if (l > 0 && peerMs[0].count(f)) std::printf(" (%.2fx idle)", byFrames.at(f) / peerMs[0].at(f));
        for (const std::string& v : variants) {
          if (encoderMs[v][l].count(s)) {
            std::printf(", %s %.1fms (%.2fx)", v.c_str(), encoderMs[v][l][s], byFrames.at(f) / encoderMs[v][l][s]);
          }
        }
        std::printf("\n");
      }
    }
  }
  return 0;
}
