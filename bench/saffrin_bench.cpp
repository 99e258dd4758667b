// saffrin on a random-weight model of the shape of Cohere Transcribe
// (48 conformer layers of width 1280, 8 heads, feed-forward 5120, kernel 9,
// 256 subsampling channels, 128 mel bins; decoder 8 x 1024, 8 heads, inner
// 4096, 1024 positions; 16384 classes) in float32, bfloat16 and 4-bit affine
// (group 64): stage times of one 35 s segment, decoding tokens/s, a
// 5-minute transcription end to end, peak resident memory; the encoder
// against its floor (its FLOPs at the float32 matmul rate of the same run)
// and decoding against the bandwidth bound of one step's bytes (at the
// copy bandwidth of the same run). Each variant runs in a child process so
// its peak memory is its own.
//
//   saffrin_bench [--variants float32,bfloat16,q4] [--reps 3] [--segment 35]
//                 [--minutes 5] [--steps 64] [--encoder-layers 48]
//
// --encoder-layers shrinks the encoder for a quick check of the program
// itself. Threads: OMP_NUM_THREADS (all cores when unset). Random weights
// never produce the end token, so each segment decodes its whole budget
// (256 tokens): the end-to-end figure is an upper bound.

#include <omp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <mlx/mlx.h>

#include "nn/Quantized.h"
#include "saffrin/CohereASRModel.h"
#include "saffrin/CohereAsrTokenizer.h"
#include "saffrin/DSP.h"
#include "saffrin/DemoModel.h"
#include "saffrin/SaffrinEngine.h"

namespace mx = mlx::core;
namespace fs = std::filesystem;
using namespace saffrin;

namespace {

struct Options {
  std::vector<std::string> variants{"float32", "bfloat16", "q4"};
  int reps = 3;
  double segmentSeconds = 35;
  double minutes = 5;
  int steps = 64;
  int encoderLayers = 48;
};

nlohmann::json realShape(int encoderLayers) {
  return {{"encoder",
           {{"feat_in", 128}, {"feat_out", -1}, {"n_layers", encoderLayers}, {"d_model", 1280}, {"n_heads", 8},
            {"ff_expansion_factor", 4}, {"conv_kernel_size", 9}, {"subsampling_factor", 8},
            {"subsampling_conv_channels", 256}, {"pos_emb_max_len", 5000}, {"self_attention_model", "rel_pos"},
            {"xscaling", true}}},
          {"transf_decoder",
           {{"config_dict",
             {{"hidden_size", 1024}, {"inner_size", 4096}, {"num_attention_heads", 8}, {"num_layers", 8},
              {"hidden_act", "relu"}, {"max_sequence_length", 1024}}}}},
          {"head", {{"hidden_size", 1024}, {"num_classes", 16384}, {"log_softmax", true}}},
          {"preprocessor", nlohmann::json::object()}};
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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
    const bool norm = path.find("norm") != std::string::npos;
    if (endsWith(path, "running_var") || (norm && endsWith(path, "weight"))) {
      std::fill(v.begin(), v.end(), 1.0f);
    } else if (norm) {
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

std::vector<float> randomAudio(double seconds, uint32_t seed) {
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

// Float32 matmul rate at an encoder shape, FLOP/s (the best of many calls:
// other load only ever slows a call down).
double matmulRate() {
  std::vector<float> av(438 * 1280), bv(1280 * 5120);
  for (size_t i = 0; i < av.size(); ++i) av[i] = static_cast<float>((i * 7919) % 1000) / 1000.0f - 0.5f;
  for (size_t i = 0; i < bv.size(); ++i) bv[i] = static_cast<float>((i * 104729) % 1000) / 1000.0f - 0.5f;
  mx::array a(av.begin(), {438, 1280}, mx::float32), b(bv.begin(), {1280, 5120}, mx::float32);
  mx::eval(mx::matmul(a, b));
  double best = 1e30;
  for (int r = 0; r < 20; ++r) {
    const double s = now();
    mx::array c = mx::matmul(a, b);
    mx::eval(c);
    best = std::min(best, now() - s);
  }
  return 2.0 * 438 * 1280 * 5120 / best;
}

// Bytes per second of a large copy (read plus write), the best of several.
double copyBandwidth() {
  mx::array a = mx::ones({64 << 20}, mx::float32);  // 256 MB
  double best = 1e30;
  for (int r = 0; r < 5; ++r) {
    const double s = now();
    mx::array c = mx::copy(a);
    mx::eval(c);
    best = std::min(best, now() - s);
  }
  return 2.0 * static_cast<double>(a.nbytes()) / best;
}

// Multiply-adds of the encoder for F feature frames.
double encoderMacs(const CohereEncoderConfig& e, int64_t frames) {
  const double C = static_cast<double>(e.subsamplingConvChannels), D = static_cast<double>(e.dModel);
  const double K = static_cast<double>(e.convKernelSize), ff = D * static_cast<double>(e.ffExpansionFactor);
  int64_t t = frames, f = e.featIn;
  double macs = 0;
  for (int s = 0; s < 3; ++s) {
    t = (t - 1) / 2 + 1;
    f = (f - 1) / 2 + 1;
    const double cells = static_cast<double>(t) * static_cast<double>(f);
    macs += s == 0 ? cells * C * 9 : cells * C * (9 + C);
  }
  const double T = static_cast<double>(t);
  macs += T * (C * static_cast<double>(f)) * D;
  double layer = 2 * (2 * T * D * ff);   // two feed-forward blocks
  layer += 4 * T * D * D;                // q, k, v, out
  layer += (2 * T - 1) * D * D;          // position projection
  layer += 3 * T * T * D;                // content scores, position scores, weighted values
  layer += 2 * T * D * D + T * D * K + T * D * D;  // convolution module
  return macs + static_cast<double>(e.nLayers) * layer;
}

// Bytes one decoding step reads: every decoder weight but the cross keys
// and values (computed once per segment), the head, and the caches.
double stepBytes(CohereASRModel& model, int64_t encoderFrames, int64_t position) {
  double bytes = 0;
  for (const auto& [key, value] : model.parameters()) {
    if (key.rfind("encoder", 0) == 0) continue;
    if (key.find("second_sub_layer.key_net") != std::string::npos ||
        key.find("second_sub_layer.value_net") != std::string::npos) {
      continue;
    }
    if (key.find("token_embedding") != std::string::npos) continue;  // one row
    bytes += static_cast<double>(value.nbytes());
  }
  const auto& d = model.config.transfDecoder.configDict;
  const double kv = 2.0 * static_cast<double>(d.hiddenSize) * 4.0 * static_cast<double>(d.numLayers);
  return bytes + kv * static_cast<double>(encoderFrames + position);
}

double peakRssMb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// A vocabulary of num_classes plain pieces plus the control pieces.
std::shared_ptr<CohereAsrTokenizer> makeTokenizer(const fs::path& dir, int64_t classes) {
  std::vector<DemoPiece> pieces;
  for (const auto& p : demoDefaultPieces()) {
    if (p.type != 1) pieces.push_back(p);
  }
  while (static_cast<int64_t>(pieces.size()) < classes) {
    pieces.push_back({"\xE2\x96\x81t" + std::to_string(pieces.size()), 1});
  }
  fs::create_directories(dir);
  std::ofstream(dir / "tokenizer.model", std::ios::binary) << sentencePieceModelBytes(pieces);
  std::ofstream(dir / "tokenizer_config.json") << "{}";
  std::ofstream(dir / "special_tokens_map.json") << "{}";
  return std::make_shared<CohereAsrTokenizer>(dir / "tokenizer.model", dir / "tokenizer_config.json",
                                              dir / "special_tokens_map.json");
}

void runVariant(const std::string& variant, const Options& o) {
  double rate = matmulRate();
  const double bandwidth = copyBandwidth();
  const CohereModelConfig config = CohereModelConfig::fromJSON(realShape(o.encoderLayers));
  config.validate();
  const bool f32 = variant == "float32";

  const double buildStart = now();
  auto model = std::make_shared<CohereASRModel>(config);
  randomize(*model, f32 ? mx::float32 : mx::bfloat16);
  if (variant == "q4") ostrel::nn::quantize(*model, 64, 4, "affine");
  model->train(false);
  const double buildS = now() - buildStart;

  const fs::path dir = fs::temp_directory_path() / ("saffrin_bench_" + std::to_string(::getpid()));
  SaffrinEngine engine(dir, config, makeTokenizer(dir, config.head.numClasses), model,
                       f32 ? mx::float32 : mx::bfloat16);
  fs::remove_all(dir);

  // Warm-up: caches, position table, first touch of every weight.
  engine.transcribePCM(randomAudio(2.0, 1), "en", true, 4);

  // One segment, stage by stage.
  const std::vector<float> segment = randomAudio(o.segmentSeconds, 7);
  std::vector<double> feature, encoder, step;
  int64_t frames = 0, encoded = 0;
  const std::vector<int> prompt = engine.tokenizer->buildPromptTokens("en", true);
  for (int r = 0; r < o.reps; ++r) {
    double t0 = now();
    auto [features, valid] = engine.audioFrontend->extractFeatures(segment);
    mx::eval(features);
    double t1 = now();
    mx::array states = (*model->encoder)(mx::astype(features, engine.inferenceDType), valid).first;
    if (model->encoderDecoderProj) states = (*model->encoderDecoderProj)(states);
    mx::eval(states);
    double t2 = now();
    frames = features.shape(1);
    encoded = states.shape(1);
    feature.push_back((t1 - t0) * 1e3);
    encoder.push_back((t2 - t1) * 1e3);

    std::vector<int32_t> ids(prompt.begin(), prompt.end());
    auto [out, cache] = (*model->transfDecoder)(mx::array(ids.begin(), {1, static_cast<int>(ids.size())}, mx::int32),
                                                states, std::nullopt, 0);
    int32_t token = 100;
    const double s0 = now();
    for (int k = 0; k < o.steps; ++k) {
      auto [y, next] = (*model->transfDecoder)(mx::array(&token, {1, 1}, mx::int32), states, cache,
                                               static_cast<int64_t>(prompt.size()) + k);
      cache = std::move(next);
      mx::array id = mx::argmax(model->logits(y), -1);
      mx::eval(id);
      token = id.item<int32_t>();
    }
    step.push_back((now() - s0) * 1e3 / o.steps);
  }
  rate = std::max(rate, matmulRate());

  // The whole road on a few minutes of audio.
  const std::vector<float> long_ = randomAudio(o.minutes * 60, 11);
  const double e0 = now();
  CohereTranscriptionResult whole = engine.transcribePCM(long_, "en", true, 256);
  const double endToEndMs = (now() - e0) * 1e3;

  const double encoderFloorMs = 2.0 * encoderMacs(config.encoder, frames) / rate * 1e3;
  const double bytes = stepBytes(*model, encoded, static_cast<int64_t>(prompt.size()) + o.steps / 2);
  const double stepFloorMs = bytes / bandwidth * 1e3;
  std::printf("variant %-8s threads=%d build=%.1fs f32_matmul=%.0f GFLOP/s copy=%.1f GB/s peak_rss=%.0f MB\n",
              variant.c_str(), omp_get_max_threads(), buildS, rate / 1e9, bandwidth / 1e9, peakRssMb());
  std::printf(
      "  segment=%.0fs frames=%lld encoder_frames=%lld feature=%.1fms encoder=%.1fms (%.1fx real time) "
      "encoder_floor=%.1fms (%.2f TFLOP) floor/encoder=%.2f\n",
      o.segmentSeconds, static_cast<long long>(frames), static_cast<long long>(encoded), median(feature),
      median(encoder), o.segmentSeconds * 1e3 / median(encoder), encoderFloorMs,
      2.0 * encoderMacs(config.encoder, frames) / 1e12, encoderFloorMs / median(encoder));
  std::printf("  decode step=%.2fms (%.1f tokens/s) step_bytes=%.0f MB step_floor=%.2fms floor/step=%.2f\n",
              median(step), 1e3 / median(step), bytes / 1e6, stepFloorMs, stepFloorMs / median(step));
  std::printf("  end_to_end audio=%.0fs segments=%lld tokens=%zu total=%.1fms rtf=%.3f\n", o.minutes * 60,
              static_cast<long long>(whole.segmentCount), whole.tokenIds.size(), endToEndMs,
              endToEndMs / 1e3 / (o.minutes * 60));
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

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--variants") {
      o.variants = splitList(next());
    } else if (a == "--reps") {
      o.reps = std::max(1, std::atoi(next().c_str()));
    } else if (a == "--segment") {
      o.segmentSeconds = std::max(1.0, std::atof(next().c_str()));
    } else if (a == "--minutes") {
      o.minutes = std::max(0.1, std::atof(next().c_str()));
    } else if (a == "--steps") {
      o.steps = std::max(1, std::atoi(next().c_str()));
    } else if (a == "--encoder-layers") {
      o.encoderLayers = std::max(0, std::atoi(next().c_str()));
    } else {
      std::fprintf(stderr,
                   "usage: saffrin_bench [--variants float32,bfloat16,q4] [--reps N] [--segment S] [--minutes M] "
                   "[--steps N] [--encoder-layers N]\n");
      return 2;
    }
  }
  for (const std::string& v : o.variants) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      try {
        runVariant(v, o);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "variant %s failed: %s\n", v.c_str(), e.what());
        _exit(1);
      }
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  return 0;
}
