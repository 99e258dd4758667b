#pragma once

// Byte-level BPE tokenizer of the Qwen3 vocabulary: "vocab.json", with the
// optional "tokenizer_config.json" (added tokens) and "merges.txt" beside it.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qwen_audio_common {

// A tokenizer file with the wrong shape. Message: "Invalid tokenizer format: " + detail.
class TokenizerError : public std::runtime_error {
 public:
  static TokenizerError invalidFormat(const std::string& detail) { return TokenizerError(detail); }

 private:
  explicit TokenizerError(const std::string& detail)
      : std::runtime_error("Invalid tokenizer format: " + detail) {}
};

class TokenizerProtocol {
 public:
  virtual ~TokenizerProtocol() = default;
  virtual std::string decode(const std::vector<int64_t>& tokens) const = 0;
  virtual std::vector<int64_t> encode(std::string_view text) const = 0;
};

class Qwen3Tokenizer final : public TokenizerProtocol {
 public:
  Qwen3Tokenizer() = default;

  // Reads "vocab.json" at `vocabFile`, then the optional files beside it,
  // and prints a summary line. Called once on a fresh tokenizer. A file that
  // cannot be read (or merges that are not UTF-8) throws
  // ostrel::ModelFileError, one that is not JSON ostrel::ConfigDecodingError.
  void load(const std::filesystem::path& vocabFile);

  // Never fails: pieces the vocabulary cannot spell are dropped. Special
  // tokens written in the text are spelled like any other text.
  std::vector<int64_t> encode(std::string_view text) const override;
  // Never fails: unknown ids and "<|...|>" tokens are dropped, ill-formed
  // UTF-8 is repaired and horizontal white space trimmed at both ends.
  std::string decode(const std::vector<int64_t>& tokens) const override;

  // Carried for callers; encoding and decoding never consult them.
  int64_t eosTokenId = 151643;
  int64_t padTokenId = 151643;
  int64_t bosTokenId = 151644;

 private:
  void loadAddedTokens(const std::filesystem::path& file);
  void loadMerges(const std::filesystem::path& file);
  std::vector<std::string> preTokenize(std::string_view text) const;
  static std::string encodeByteLevelToken(std::string_view piece);
  std::vector<std::string> bpe(const std::string& piece) const;

  std::unordered_map<int64_t, std::string> idToToken;
  std::unordered_map<std::string, int64_t> tokenToId;
  std::vector<std::pair<std::string, std::string>> bpeMerges;
  std::unordered_map<std::string, int64_t> bpeMergeRanks;
};

}  // namespace qwen_audio_common
