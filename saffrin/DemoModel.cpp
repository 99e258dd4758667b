/*
 * Generates a tiny speech model folder: configuration, tokenizer and weights, all derived from one
 * DemoModelOptions. The list from piecesOf ties them together, since a piece's position is its
 * token id, its row in the embedding and its class in the head. demoCheckpoint builds a real model
 * from the generated configuration to learn parameter names and shapes, fills in values, quantizes
 * on request and renames the rest to checkpoint form. writeDemoModel puts the results on disk. The
 * variant functions only edit the options, so they must run before anything is generated.
 */
#include "saffrin/DemoModel.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include <mlx/io.h>
#include <mlx/ops.h>

#include "OstrelCore/DemoModelTool.h"
#include "OstrelCore/DeterministicNoise.h"
#include "nn/Embedding.h"
#include "nn/Linear.h"
#include "saffrin/CohereModelConfig.h"

namespace saffrin {

namespace fs = std::filesystem;
namespace mx = mlx::core;
namespace nn = ostrel::nn;

namespace {

// The two planted values have to dwarf the noise for the chain to hold: the spike is 200 times
// kNoise and the head weight 100 times. Raising kNoise narrows that margin.
constexpr float kEmbeddingSpike = 10.0f;
constexpr float kHeadWeight = 5.0f;
constexpr float kNoise = 0.05f;

const char* kEndOfText = "<|endoftext|>";

using Noise = ostrel::DeterministicNoise;

bool endsWith(const std::string& s, const std::string& suffix) {
  // The size test comes first because the subtraction is unsigned and would wrap for a suffix
  // longer than s.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void replacePrefix(std::string& s, const std::string& from, const std::string& to) {
  if (s.starts_with(from)) s = to + s.substr(from.size());
}

// Protobuf varint: seven bits per byte, lowest first, with the high bit set on all but the last
// byte. 300 becomes AC 02, and 0 still writes one byte.
void appendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void appendLengthDelimited(std::string& out, int field, const std::string& bytes) {
  // The tag is the field number shifted by three plus wire type 2, so field 1 gives the byte 0A.
  appendVarint(out, static_cast<uint64_t>(field) << 3 | 2);
  appendVarint(out, bytes.size());
  out += bytes;
}

// The checkpoint name of a model key, as the training framework writes it.
std::string checkpointName(const std::string& key) {
  std::string name = key;
  replacePrefix(name, "transf_decoder.decoder.", "transf_decoder._decoder.");
  replacePrefix(name, "transf_decoder.embedding.", "transf_decoder._embedding.");
  for (const char* n : {"0", "2", "3", "5", "6"}) {
    // Turns "encoder.pre_encode.conv0.weight" into "encoder.pre_encode.conv.0.weight". The
    // trailing dot in the prefix makes the whole number match.
    replacePrefix(name, std::string("encoder.pre_encode.conv") + n + ".", std::string("encoder.pre_encode.conv.") + n + ".");
  }
  return name;
}

// The checkpoint layout of a model parameter.
mx::array checkpointLayout(const std::string& key, const mx::array& value) {
  if (!endsWith(key, "weight")) return value;
  // Tested before the rank checks: these weights are matrices in the model, and the new last axis
  // of length 1 makes them convolution kernels of width 1.
  if (endsWith(key, "pointwise_conv1.weight") || endsWith(key, "pointwise_conv2.weight")) {
    return mx::expand_dims(value, 2);
  }
  // MLX keeps the input channels last, the checkpoint keeps them second: [out, h, w, in] becomes
  // [out, in, h, w], and below [out, k, in] becomes [out, in, k].
  if (value.ndim() == 4) return mx::transpose(value, {0, 3, 1, 2});
  if (value.ndim() == 3) return mx::transpose(value, {0, 2, 1});
  return value;
}

void writeFile(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Also catches a file that could not be opened, since writing to such a stream sets its failure
  // state.
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// Each generator must take its pieces from here; a different list or order in one of them would
// shift the token ids against the others.
std::vector<DemoPiece> piecesOf(const DemoModelOptions& options) {
  return options.pieces.empty() ? demoDefaultPieces() : options.pieces;
}

std::map<std::string, std::string> successorsOf(const DemoModelOptions& options) {
  return options.successors.empty() ? demoDefaultSuccessors() : options.successors;
}

}  // namespace

std::vector<DemoPiece> demoDefaultPieces() {
  std::vector<DemoPiece> pieces = {{"<unk>", 2}};
  for (const char* control : {"<|endoftext|>", "<|startoftranscript|>", "<pad>", "<|startofcontext|>",
                              "<|emo:undefined|>", "<|pnc|>", "<|nopnc|>", "<|noitn|>", "<|notimestamp|>",
                              "<|nodiarize|>"}) {
    pieces.push_back({control, 3});
  }
  for (const auto& language : CohereModelConfig::defaultSupportedLanguages()) {
    pieces.push_back({"<|" + language + "|>", 3});
  }
  // The three bytes are U+2581, SentencePiece's word-start mark; "frin" lacks it and so joins
  // "saf" into one word. The literal is split before "from" because f is a hex digit and would be
  // read as part of the \x81 escape. The same goes for "bonjour" below.
  for (const char* word : {"\xE2\x96\x81hello", "\xE2\x96\x81" "from", "\xE2\x96\x81saf", "frin"}) {
    pieces.push_back({word, 1, -1.0f});
  }
  return pieces;
}

std::map<std::string, std::string> demoDefaultSuccessors() {
  return {{"<|nodiarize|>", "\xE2\x96\x81hello"},
          {"\xE2\x96\x81hello", "\xE2\x96\x81" "from"},
          {"\xE2\x96\x81" "from", "\xE2\x96\x81saf"},
          {"\xE2\x96\x81saf", "frin"}};
}

void applyPromptEndVariant(DemoModelOptions& options, const std::string& end) {
  std::vector<std::string> drop = {"<|noitn|>", "<|notimestamp|>", "<|nodiarize|>"};
  if (end == "language") drop.insert(drop.end(), {"<|pnc|>", "<|nopnc|>"});
  std::vector<DemoPiece> pieces;
  // Removing pieces moves the ids of those behind them. This is harmless because successors are
  // stored by text and turned into ids only in demoCheckpoint.
  for (const auto& p : piecesOf(options)) {
    if (std::find(drop.begin(), drop.end(), p.text) == drop.end()) pieces.push_back(p);
  }
  // Any value other than "language" takes the punctuation branch. Both branches replace the whole
  // successor map, so entries set earlier are lost.
  if (end == "language") {
    pieces.push_back({"\xE2\x96\x81" "bonjour", 1});
    options.successors = {{"<|en|>", "\xE2\x96\x81hello"}, {"<|fr|>", "\xE2\x96\x81" "bonjour"}};
  } else {
    pieces.push_back({"\xE2\x96\x81Hello", 1});
    options.successors = {{"<|pnc|>", "\xE2\x96\x81Hello"}, {"<|nopnc|>", "\xE2\x96\x81hello"}};
  }
  options.pieces = pieces;
}

void applyLoopVariant(DemoModelOptions& options) {
  options.successors = demoDefaultSuccessors();
  options.successors["frin"] = "\xE2\x96\x81hello";
}

nlohmann::json demoConfigJSON(const DemoModelOptions& options) {
  // Used for both vocab_size and num_classes, so that the embedding and the head cover the same
  // tokens.
  const int64_t classes = static_cast<int64_t>(piecesOf(options).size());
  nlohmann::json config = {
      {"model_type", "cohere_asr"},
      {"vocab_size", classes},
      {"encoder",
       {{"feat_in", 128},
        {"feat_out", -1},
        {"n_layers", options.encoderLayers},
        {"d_model", 32},
        {"n_heads", 4},
        {"ff_expansion_factor", 2},
        {"conv_kernel_size", 9},
        {"subsampling_factor", 8},
        {"subsampling_conv_channels", 8},
        {"pos_emb_max_len", 64},
        {"self_attention_model", "rel_pos"},
        {"xscaling", true}}},
      {"transf_decoder",
       {{"config_dict",
         {{"hidden_size", 64},
          {"inner_size", 128},
          {"num_attention_heads", 4},
          {"num_layers", options.decoderLayers},
          {"hidden_act", "relu"},
          {"max_sequence_length", 64}}}}},
      {"head", {{"hidden_size", 64}, {"num_classes", classes}, {"log_softmax", true}}},
      {"preprocessor",
       {{"sample_rate", 16000},
        {"normalize", "per_feature"},
        {"features", 128},
        {"n_fft", 512},
        {"window_size", 0.025},
        {"window_stride", 0.01},
        {"window", "hann"},
        {"dither", 1e-5},
        {"pad_to", 0},
        {"pad_value", 0.0}}},
      {"max_audio_clip_s", 35.0},
      {"overlap_chunk_second", 5.0},
      {"min_energy_window_samples", 1600},
      {"sample_rate", 16000},
      {"supported_languages", CohereModelConfig::defaultSupportedLanguages()}};
  if (options.quantMode) {
    config["quantization"] = {{"group_size", options.quantGroupSize}, {"bits", options.quantBits},
                              {"mode", *options.quantMode}};
  }
  // Applied last, so a patch can override every value above, the quantization block included; a
  // null in it removes the key. It can also make num_classes differ from the number of pieces.
  config.merge_patch(options.configPatch);
  return config;
}

std::string sentencePieceModelBytes(const std::vector<DemoPiece>& pieces) {
  std::string out;
  for (const auto& piece : pieces) {
    std::string message;
    appendLengthDelimited(message, 1, piece.text);
    // Tag of field 2 with wire type 5, a four-byte value: 2 * 8 + 5 = 21. The type further down is
    // field 3 as a varint, tag 24.
    appendVarint(message, 2 << 3 | 5);
    // A fixed32 field is little-endian whatever the host.
    const auto score = ostrel::encodeFloat32LEPCM(std::span(&piece.score, 1));
    message.append(score.begin(), score.end());
    appendVarint(message, 3 << 3 | 0);
    appendVarint(message, static_cast<uint64_t>(piece.type));
    appendLengthDelimited(out, 1, message);
  }
  return out;
}

CheckpointMap demoCheckpoint(const DemoModelOptions& options) {
  const CohereModelConfig config = CohereModelConfig::fromJSON(demoConfigJSON(options));
  CohereASRModel model(config);
  const auto pieces = piecesOf(options);
  const auto successors = successorsOf(options);
  const int64_t H = config.transfDecoder.configDict.hiddenSize;
  const int64_t C = config.head.numClasses;

  std::map<std::string, int64_t> idOf;
  // If a text occurs twice, the later id wins.
  for (size_t i = 0; i < pieces.size(); ++i) idOf[pieces[i].text] = static_cast<int64_t>(i);
  auto successorId = [&](int64_t k) -> int64_t {
    const std::string& text = pieces[static_cast<size_t>(k)].text;
    auto it = successors.find(text);
    // A successor that is missing from the vocabulary is treated like an unlisted one and falls
    // through to the end token. The end token is itself unlisted by default, so it follows itself.
    if (it != successors.end() && idOf.count(it->second)) return idOf[it->second];
    return idOf.count(kEndOfText) ? idOf[kEndOfText] : k;
  };

  // The fixed seed makes repeated runs give equal weights, provided the parameters come in the
  // same order, because each noisy tensor draws from this one sequence.
  Noise noise(20260101);
  std::map<std::string, mx::array> values;
  for (const auto& [key, placeholder] : model.parameters()) {
    const mx::Shape shape = placeholder.shape();
    size_t count = 1;
    for (int d : shape) count *= static_cast<size_t>(d);
    std::vector<float> v(count, 0.0f);
    if (key == "transf_decoder.embedding.token_embedding.weight") {
      // Row k gets its spike in column k % H: with H = 64, token 3 sets index 195. Directions stay
      // distinct only up to H tokens; token 65 would share column 1 with token 1.
      for (int64_t k = 0; k < shape[0]; ++k) v[static_cast<size_t>(k * H + k % H)] = kEmbeddingSpike;
    } else if (key == "log_softmax.mlp.layer0.weight") {
      for (int64_t k = 0; k < static_cast<int64_t>(pieces.size()) && k < C; ++k) {
        const int64_t next = successorId(k);
        // Row is the successor, column the current token's direction. By default "<|nodiarize|>"
        // is 10 and "▁hello" is 25 after 14 languages, so index 25 * 64 + 10 = 1610 is set. The
        // bounds on k and next matter when a patch shrinks num_classes.
        if (next < C) v[static_cast<size_t>(next * shape[1] + k % shape[1])] = kHeadWeight;
      }
    } else if (key == "log_softmax.mlp.layer0.bias") {
      // zeros
    } else if (key.find("norm") != std::string::npos) {
      // Scale and variance 1 with bias and mean left at 0 make the normalisation layers start
      // neutral.
      if (endsWith(key, ".weight") || endsWith(key, "running_var")) std::fill(v.begin(), v.end(), 1.0f);
    } else {
      const float amplitude = endsWith(key, "bias") ? kNoise * 0.4f : kNoise;
      for (auto& x : v) x = noise.next(amplitude);
    }
    values.insert_or_assign(key, mx::array(v.begin(), shape, mx::float32));
  }

  CheckpointMap checkpoint;
  std::set<std::string> quantizedModules;
  if (options.quantMode) {
    for (auto& [path, leaf] : model.leafModules()) {
      const bool linear = dynamic_cast<nn::Linear*>(leaf.get()) != nullptr;
      const bool embedding = dynamic_cast<nn::Embedding*>(leaf.get()) != nullptr;
      if (!linear && !embedding) continue;
      // The last dimension must be a multiple of the group size; the default widths 32, 64 and 128
      // all are for 32.
      auto parts = mx::quantize(values.at(path + ".weight"), options.quantGroupSize, options.quantBits,
                                *options.quantMode);
      checkpoint.insert_or_assign(path + ".weight", parts[0]);
      checkpoint.insert_or_assign(path + ".scales", parts[1]);
      // Affine mode returns three parts, mxfp4 only two. These ".biases" are quantization offsets,
      // unlike the layer's own ".bias" copied next.
      if (parts.size() > 2) checkpoint.insert_or_assign(path + ".biases", parts[2]);
      if (values.count(path + ".bias")) checkpoint.insert_or_assign(path + ".bias", values.at(path + ".bias"));
      quantizedModules.insert(path);
    }
  }
  for (const auto& [key, value] : values) {
    const std::string module = key.substr(0, key.rfind('.'));
    // Already stored above under the model path; storing it again would add a second, unquantized
    // weight.
    if (quantizedModules.count(module)) continue;
    checkpoint.insert_or_assign(checkpointName(key), checkpointLayout(key, value));
  }
  // Tensors a training checkpoint carries that the service drops.
  checkpoint.insert_or_assign("preprocessor.featurizer.window", mx::zeros({400}, mx::float32));
  checkpoint.insert_or_assign("encoder.layers.0.conv.batch_norm.num_batches_tracked", mx::zeros({}, mx::int32));
  checkpoint.insert_or_assign("transf_decoder._embedding.position_embedding.pos_enc",
                              mx::zeros({static_cast<int>(config.transfDecoder.configDict.maxSequenceLength),
                                         static_cast<int>(H)},
                                        mx::float32));
  return checkpoint;
}

void writeDemoModel(const std::string& folder, const DemoModelOptions& options) {
  const fs::path dir(folder);
  fs::create_directories(dir);
  const auto pieces = piecesOf(options);
  writeFile(dir / "config.json", demoConfigJSON(options).dump(2) + "\n");
  writeFile(dir / "tokenizer.model", sentencePieceModelBytes(pieces));
  std::vector<std::string> controls;
  for (const auto& p : pieces) {
    if (p.type == 3) controls.push_back(p.text);
  }
  const nlohmann::json specials = {{"bos_token", "<|startoftranscript|>"},
                                   {"eos_token", kEndOfText},
                                   {"pad_token", "<pad>"},
                                   {"unk_token", "<unk>"},
                                   {"additional_special_tokens", controls}};
  writeFile(dir / "tokenizer_config.json", specials.dump(2) + "\n");
  writeFile(dir / "special_tokens_map.json", specials.dump(2) + "\n");
  CheckpointMap checkpoint = demoCheckpoint(options);
  // save_safetensors takes an unordered map. The copy shares the array data, as MLX arrays are
  // reference-counted handles.
  std::unordered_map<std::string, mx::array> tensors(checkpoint.begin(), checkpoint.end());
  mx::save_safetensors((dir / "model.safetensors").string(), tensors);
}

std::vector<float> demoClip(double seconds, int sampleRate) {
  const auto n = static_cast<size_t>(std::llround(seconds * sampleRate));
  std::vector<float> samples(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / sampleRate;
    // The phase grows with t squared, so the pitch heard is its derivative, 200 + 600 t: 200 Hz at
    // the start and 800 Hz after one second. The peak is 0.3.
    samples[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * (200.0 + 300.0 * t) * t));
  }
  return samples;
}

}  // namespace saffrin
