#pragma once

// The vocabulary of "tokenizer.model" joined with the model's special tokens
// ("tokenizer_config.json", then "special_tokens_map.json"): the end token,
// the control-token prompt and id-to-text conversion without special tokens.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "saffrin/CohereModelConfig.h"
#include "saffrin/UnigramTokenizer.h"

namespace saffrin {

class CohereAsrTokenizer {
 public:
  // Throws the reading error of the model file (ostrel::ModelFileError) or
  // a SentencePieceModelError; the two JSON files never make it fail.
  CohereAsrTokenizer(const std::filesystem::path& modelURL,
                     const std::filesystem::path& tokenizerConfigURL,
                     const std::filesystem::path& specialTokensMapURL);

  UnigramTokenizer tokenizer;
  std::string bosToken = "<|startoftranscript|>";
  std::string eosToken = "<|endoftext|>";
  std::string padToken = "<pad>";
  std::string unkToken = "<unk>";
  std::vector<std::string> additionalSpecialTokens;
  // Ids of the special tokens that are pieces of the vocabulary.
  std::set<int> specialTokenIds;

  // The end-of-text id, or -1 when the vocabulary lacks it.
  int eosTokenId() const;

  // Ids of the nine control texts (language token twice); texts missing
  // from the vocabulary are left out. The language is not checked here.
  std::vector<int> buildPromptTokens(const std::string& language, bool punctuation) const;

  // With skipSpecialTokens, special ids are removed wherever they stand.
  std::string decode(const std::vector<int>& ids, bool skipSpecialTokens) const;
};

// Refuses at load, with SaffrinError::invalidConfig, a model on which some
// supported language's prompt (punctuation on or off) would be empty, would
// not fit the decoder's position table ("max_sequence_length"), or would hold
// an id not below the head's "num_classes".
void validateCoherePrompts(const CohereAsrTokenizer& tokenizer, const CohereModelConfig& config);

// The most tokens one segment may generate: maxTokens, but no more than the
// decoder's position table allows after a prompt of promptLength ids
// (maxSequenceLength - promptLength + 1), without overflow. Below 1 for a
// request budget below 1.
int64_t cohereSegmentTokenLimit(int64_t maxTokens, int64_t promptLength, int64_t maxSequenceLength);

}  // namespace saffrin
