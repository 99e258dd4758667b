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
//                 [--background-load K]
//
// --background-load K keeps K other processes spinning while the decoding
// steps are measured once more.
// --encoder-layers shrinks the encoder for a quick check of the program
// itself. Threads: OMP_NUM_THREADS (all cores when unset). Random weights
// never produce the end token, so each segment decodes its whole budget
// (256 tokens): the end-to-end figure is an upper bound.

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
#include <optional>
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
#include "background_load.h"
#include "bench_helpers.h"
#include "../engine/src/thread_pool.h"

namespace mx = mlx::core;
namespace fs = std::filesystem;
using namespace saffrin;
using ostrel::bench::median;
using ostrel::bench::now;
using ostrel::bench::peakRssMb;
using ostrel::bench::randomAudio;
using ostrel::bench::splitList;

namespace {

struct Options {
  std::vector<std::string> variants{"float32", "bfloat16", "q4"};
  int reps = 3;
  double segmentSeconds = 35;
  double minutes = 5;
  int steps = 64;
  int encoderLayers = 48;
  int backgroundLoad = 0;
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

// Float32 matmul rate at an encoder shape, FLOP/s.
double matmulRate() { return ostrel::bench::matmulRate(438, 1280, 5120); }

double encoderMacs(const CohereEncoderConfig& e, int64_t frames) {
  const ostrel::bench::ConformerShape shape{e.featIn,
                                            3,
                                            static_cast<double>(e.subsamplingConvChannels),
                                            static_cast<double>(e.dModel),
                                            static_cast<double>(e.ffExpansionFactor),
                                            static_cast<double>(e.convKernelSize),
                                            e.nLayers};
  return ostrel::bench::conformerEncoderMacs(shape, frames);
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

// `steps` greedy decoding steps after the prompt: ms per step and its split.
std::pair<double, ostrel::bench::StepSplit> decodeSteps(CohereASRModel& model, const mx::array& states,
                                                       const std::vector<int>& prompt, int steps) {
  std::vector<int32_t> ids(prompt.begin(), prompt.end());
  auto [out, cache] = (*model.transfDecoder)(mx::array(ids.begin(), {1, static_cast<int>(ids.size())}, mx::int32),
                                             states, std::nullopt, 0);
  int32_t token = 100;
  ostrel::bench::ProfiledSteps profiled;
  const double s0 = now();
  for (int k = 0; k < steps; ++k) {
    auto [y, next] = (*model.transfDecoder)(mx::array(&token, {1, 1}, mx::int32), states, cache,
                                            static_cast<int64_t>(prompt.size()) + k);
    cache = std::move(next);
    mx::array id = mx::argmax(model.logits(y), -1);
    mx::eval(id);
    token = id.item<int32_t>();
  }
  const double seconds = now() - s0;
  return {seconds * 1e3 / steps, profiled.split(seconds, steps)};
}

void runVariant(const std::string& variant, const Options& o) {
  double rate = matmulRate();
  const double bandwidth = ostrel::bench::copyBandwidth();
  const CohereModelConfig config = CohereModelConfig::fromJSON(realShape(o.encoderLayers));
  config.validate();
  const bool f32 = variant == "float32";

  const double buildStart = now();
  auto model = std::make_shared<CohereASRModel>(config);
  ostrel::bench::randomizeUniform(*model, f32 ? mx::float32 : mx::bfloat16);
  if (variant == "q4") ostrel::nn::quantize(*model, 64, 4, "affine");
  model->train(false);
  ostrel::bench::placeAsLoaded(*model);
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
  std::vector<ostrel::bench::StepSplit> splits;
  std::optional<mx::array> lastStates;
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

    const auto [ms, split] = decodeSteps(*model, states, prompt, o.steps);
    step.push_back(ms);
    splits.push_back(split);
    lastStates = states;
  }
  // The median step's split.
  std::vector<size_t> order(step.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return step[a] < step[b]; });
  const ostrel::bench::StepSplit split = splits[order[order.size() / 2]];
  double busyStepMs = 0;
  if (o.backgroundLoad > 0) {
    ostrel::bench::BackgroundLoad load(o.backgroundLoad);
    busyStepMs = decodeSteps(*model, *lastStates, prompt, o.steps).first;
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
              variant.c_str(), ostrel::engine::num_threads(), buildS, rate / 1e9, bandwidth / 1e9, peakRssMb());
  std::printf(
      "  segment=%.0fs frames=%lld encoder_frames=%lld feature=%.1fms encoder=%.1fms (%.1fx real time) "
      "encoder_floor=%.1fms (%.2f TFLOP) floor/encoder=%.2f\n",
      o.segmentSeconds, static_cast<long long>(frames), static_cast<long long>(encoded), median(feature),
      median(encoder), o.segmentSeconds * 1e3 / median(encoder), encoderFloorMs,
      2.0 * encoderMacs(config.encoder, frames) / 1e12, encoderFloorMs / median(encoder));
  std::printf("  decode step=%.2fms (%.1f tokens/s) step_bytes=%.0f MB step_floor=%.2fms floor/step=%.2f %s\n",
              median(step), 1e3 / median(step), bytes / 1e6, stepFloorMs, stepFloorMs / median(step),
              split.text().c_str());
  if (o.backgroundLoad > 0) {
    std::printf("  decode busy(%d) step=%.2fms (%.2f of idle)\n", o.backgroundLoad, busyStepMs,
                median(step) / busyStepMs);
  }
  std::printf("  end_to_end audio=%.0fs segments=%lld tokens=%zu total=%.1fms rtf=%.3f\n", o.minutes * 60,
              static_cast<long long>(whole.segmentCount), whole.tokenIds.size(), endToEndMs,
              endToEndMs / 1e3 / (o.minutes * 60));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.backgroundLoad = ostrel::bench::take_background_load(argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&] { return ostrel::bench::optionValue(argc, argv, i); };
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
                   "[--steps N] [--encoder-layers N] [--background-load K]\n");
      return 2;
    }
  }
  for (const std::string& v : o.variants) {
    ostrel::bench::runVariantChild(v, [&] { runVariant(v, o); });
  }
  return 0;
}
