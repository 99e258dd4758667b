#include "vortel/DemoModel.h"

#include <cmath>
#include <fstream>
#include <stdexcept>
#include <unordered_map>

#include <mlx/mlx.h>
#include <nlohmann/json.hpp>

namespace vortel {

namespace fs = std::filesystem;
namespace mx = mlx::core;

namespace {

constexpr int kGroupSize = 64;
// The feed-forward block reads the normalised hidden state, where a unit
// vector has the value sqrt(H): gate and up weights of 4 / sqrt(H) make both
// 4 for the unit's own token, so its successor's component (about 16)
// outweighs the token's own (1) at any width.
constexpr float kDetectorInput = 4.0f;
constexpr float kSuccessor = 1.0f;

// A group-wise quantized matrix of `rows` x `columns` holding only single
// entries: one value per (row, column) given, the rest zero.
struct SparseQuantized {
  int rows, columns, bits;
  std::vector<uint32_t> words;
  std::vector<mx::bfloat16_t> scales, biases;

  SparseQuantized(int rows, int columns, int bits)
      : rows(rows),
        columns(columns),
        bits(bits),
        words(static_cast<size_t>(rows) * columns * bits / 32, 0u),
        scales(static_cast<size_t>(rows) * (columns / kGroupSize), mx::bfloat16_t(0.0f)),
        biases(scales.size(), mx::bfloat16_t(0.0f)) {}

  // value = scale * q + bias with q at its largest and a bias of 0; one
  // entry per group at most.
  void set(int row, int column, float value) {
    const uint32_t top = (1u << bits) - 1;
    const int64_t bit = (static_cast<int64_t>(row) * columns + column) * bits;
    words[static_cast<size_t>(bit >> 5)] |= top << (bit & 31);
    scales[static_cast<size_t>(row) * (columns / kGroupSize) + column / kGroupSize] =
        mx::bfloat16_t(value / static_cast<float>(top));
  }

  void store(std::unordered_map<std::string, mx::array>& out, const std::string& key) const {
    const int wordsPerRow = columns * bits / 32, groups = columns / kGroupSize;
    out.insert_or_assign(key + ".weight", mx::array(words.data(), {rows, wordsPerRow}, mx::uint32));
    out.insert_or_assign(key + ".scales", mx::array(scales.data(), {rows, groups}, mx::bfloat16));
    out.insert_or_assign(key + ".biases", mx::array(biases.data(), {rows, groups}, mx::bfloat16));
  }
};

}  // namespace

DemoModel DemoModel::standard(bool withTokenizer) {
  DemoModel m;
  m.chain = {151704, 11528, 6364, 151690, 14990, 504, 45000, 151645};
  if (withTokenizer) {
    m.vocabulary = {{"<|asr_turn|>", 151704}, {"language", 11528}, {"\xC4\xA0" "English", 6364},
                    {"<asr_text>", 151690},   {"hello", 14990},    {"\xC4\xA0" "from", 504},
                    {"\xC4\xA0" "vortel", 45000}, {"<|im_end|>", 151645}};
  }
  return m;
}

std::string DemoModel::decimalReply() const {
  std::string text;
  for (int32_t id : replyIds()) text += (text.empty() ? "" : " ") + std::to_string(id);
  return text;
}

void DemoModel::write(const fs::path& folder, const qwen_asr::TextDecoderConfig& config) const {
  const int H = static_cast<int>(config.hiddenSize), I = static_cast<int>(config.intermediateSize);
  const int V = static_cast<int>(config.vocabSize), bits = static_cast<int>(config.bits);
  if (chain.size() < 2 || chain.size() > static_cast<size_t>(std::min(H, I))) {
    throw std::invalid_argument("a demo chain needs 2 to " + std::to_string(std::min(H, I)) + " tokens");
  }
  fs::create_directories(folder);
  // Chain token k is the unit vector along coordinate k.
  SparseQuantized embed(V, H, bits), gate(I, H, bits), up(I, H, bits), down(H, I, bits);
  const float detector = kDetectorInput / std::sqrt(static_cast<float>(H));
  for (size_t k = 0; k < chain.size(); ++k) {
    embed.set(chain[k], static_cast<int>(k), 1.0f);
    if (k + 1 == chain.size()) break;
    gate.set(static_cast<int>(k), static_cast<int>(k), detector);
    up.set(static_cast<int>(k), static_cast<int>(k), detector);
    down.set(static_cast<int>(k + 1), static_cast<int>(k), kSuccessor);
  }
  std::unordered_map<std::string, mx::array> tensors;
  embed.store(tensors, "model.embed_tokens");
  gate.store(tensors, "model.layers.0.mlp.gate_proj");
  up.store(tensors, "model.layers.0.mlp.up_proj");
  down.store(tensors, "model.layers.0.mlp.down_proj");
  mx::save_safetensors((folder / "model.safetensors").string(), tensors, {{"format", "mlx"}});

  if (!vocabulary.empty()) {
    nlohmann::json vocab = nlohmann::json::object();
    for (const auto& [text, id] : vocabulary) vocab[text] = id;
    std::ofstream(folder / "vocab.json") << vocab.dump();
  }
}

std::vector<float> demoClip() {
  std::vector<float> clip(16000);
  for (size_t i = 0; i < clip.size(); ++i) {
    clip[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
  }
  return clip;
}

}  // namespace vortel
