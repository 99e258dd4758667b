#pragma once

// A crafted Qwen3-ASR checkpoint of the real shapes whose replies are known
// in advance. Only the token embedding and the first decoder layer's
// feed-forward block are stored; every other parameter keeps its
// placeholder (zeros, norm weights ones), so attention adds nothing and
// each position's hidden state depends on its own token alone. The
// feed-forward block is a successor table: the hidden state of chain token
// k carries a large component along chain token k + 1, so greedy decoding
// from the prompt's last id walks the chain to its end.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "qwen_asr/Configuration.h"

namespace vortel {

struct DemoModel {
  // The walk: the prompt's last id (151704) first, the end of turn last.
  std::vector<int32_t> chain;
  // The tiny tokenizer: token text and id. Empty: no vocab.json.
  std::vector<std::pair<std::string, int32_t>> vocabulary;

  // "language English<asr_text>hello from vortel", then the end of turn.
  static DemoModel standard(bool withTokenizer);

  // The ids a reply carries: the chain after its first id.
  std::vector<int32_t> replyIds() const { return {chain.begin() + 1, chain.end()}; }
  // The reply text without a tokenizer: those ids in decimal.
  std::string decimalReply() const;

  // Writes "model.safetensors" (and "vocab.json" when there is a
  // vocabulary) into `folder`, made when missing, for a decoder of
  // `config`'s hidden size and bit width (group size 64).
  void write(const std::filesystem::path& folder, const qwen_asr::TextDecoderConfig& config) const;
};

// A second of a 440 Hz tone at 16000 Hz: any clip gives the same reply.
std::vector<float> demoClip();

}  // namespace vortel
