/*
 * Joins the SentencePiece vocabulary with special-token texts from two JSON files, then builds
 * prompts and decodes ids through that one lookup table. The constructor settles the token texts
 * first and then resolves them to ids, which decode() can filter out. Prompt building drops texts
 * the vocabulary lacks without an error, so validateCoherePrompts() is the step that turns an
 * unusable prompt into a failure. cohereSegmentTokenLimit() caps generation by the positions a
 * prompt leaves.
 */
#include "saffrin/CohereAsrTokenizer.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "OstrelCore/ModelFiles.h"
#include "saffrin/SaffrinError.h"

namespace saffrin {

using nlohmann::json;

namespace {

// Whatever cannot be read, parsed or is not an object is an empty object.
json loadJSON(const std::filesystem::path& path) {
  std::string text;
  try {
    text = ostrel::readRegularFile(path);
  } catch (const ostrel::ModelFileError&) {
    return json::object();
  }
  // With exceptions off, a syntax error yields a discarded value. The next line maps it to an
  // empty object, so the key lookups below have an object to search.
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return json::object();
  return j;
}

std::optional<std::string> stringValue(const char* key, const json& primary, const json& fallback) {
  for (const json* source : {&primary, &fallback}) {
    // A member of another type, such as an object, counts as missing, so the fallback still gets
    // its turn.
    auto it = source->find(key);
    if (it != source->end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> textList(const json& source, const char* key) {
  auto it = source.find(key);
  if (it == source.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json& e : *it) {
    // One element that is not a string rejects the whole list, and the caller moves on to the
    // other file.
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

CohereAsrTokenizer::CohereAsrTokenizer(const std::filesystem::path& modelURL,
                                       const std::filesystem::path& tokenizerConfigURL,
                                       const std::filesystem::path& specialTokensMapURL)
    : tokenizer(SentencePieceModelParser::parsePieces(ostrel::readRegularFile(modelURL))) {
  const json cfg = loadJSON(tokenizerConfigURL);
  const json map = loadJSON(specialTokensMapURL);
  if (auto v = stringValue("bos_token", cfg, map)) bosToken = *v;
  if (auto v = stringValue("eos_token", cfg, map)) eosToken = *v;
  if (auto v = stringValue("pad_token", cfg, map)) padToken = *v;
  if (auto v = stringValue("unk_token", cfg, map)) unkToken = *v;
  // The lists are not merged: even an empty array in the first file counts as found and keeps the
  // second from being consulted.
  if (auto list = textList(cfg, "additional_special_tokens")) {
    additionalSpecialTokens = std::move(*list);
  } else if (auto list2 = textList(map, "additional_special_tokens")) {
    additionalSpecialTokens = std::move(*list2);
  }

  auto add = [&](const std::string& text) {
    // Needs the final token texts. A text that is no vocabulary piece adds no id, and two texts
    // with the same id leave one entry.
    auto it = tokenizer.tokensToIds.find(text);
    if (it != tokenizer.tokensToIds.end()) specialTokenIds.insert(it->second);
  };
  add(bosToken);
  add(eosToken);
  add(padToken);
  add(unkToken);
  for (const std::string& t : additionalSpecialTokens) add(t);
}

int CohereAsrTokenizer::eosTokenId() const {
  auto it = tokenizer.tokensToIds.find(eosToken);
  return it == tokenizer.tokensToIds.end() ? -1 : it->second;
}

std::vector<int> CohereAsrTokenizer::buildPromptTokens(const std::string& language, bool punctuation) const {
  const std::string languageToken = "<|" + language + "|>";
  const std::string texts[] = {
      "<|startofcontext|>",
      "<|startoftranscript|>",
      "<|emo:undefined|>",
      languageToken,
      languageToken,
      punctuation ? "<|pnc|>" : "<|nopnc|>",
      "<|noitn|>",
      "<|notimestamp|>",
      "<|nodiarize|>",
  };
  std::vector<int> ids;
  for (const std::string& t : texts) {
    auto it = tokenizer.tokensToIds.find(t);
    // The order is kept and gaps close up: if only <|noitn|> is missing, eight ids come back
    // instead of nine.
    if (it != tokenizer.tokensToIds.end()) ids.push_back(it->second);
  }
  return ids;
}

std::string CohereAsrTokenizer::decode(const std::vector<int>& ids, bool skipSpecialTokens) const {
  if (!skipSpecialTokens) return tokenizer.decode(ids);
  std::vector<int> kept;
  kept.reserve(ids.size());
  for (int id : ids) {
    if (!specialTokenIds.count(id)) kept.push_back(id);
  }
  return tokenizer.decode(kept);
}

void validateCoherePrompts(const CohereAsrTokenizer& tokenizer, const CohereModelConfig& config) {
  const int64_t positions = config.transfDecoder.configDict.maxSequenceLength;
  const int64_t classes = config.head.numClasses;
  for (const std::string& language : config.supportedLanguages) {
    // Both variants are checked because they differ in one control token, whose id may be missing
    // or too large in just one of them.
    for (bool punctuation : {true, false}) {
      const std::vector<int> prompt = tokenizer.buildPromptTokens(language, punctuation);
      if (prompt.empty()) {
        throw SaffrinError::invalidConfig("the prompt for language '" + language +
                                          "' is empty: tokenizer.model holds none of its control tokens");
      }
      if (static_cast<int64_t>(prompt.size()) > positions) {
        throw SaffrinError::invalidConfig("the prompt for language '" + language + "' holds " +
                                          std::to_string(prompt.size()) +
                                          " tokens, more than transf_decoder.config_dict.max_sequence_length (" +
                                          std::to_string(positions) + ")");
      }
      for (int id : prompt) {
        if (id >= classes) {
          throw SaffrinError::invalidConfig("the prompt for language '" + language + "' holds token id " +
                                            std::to_string(id) + ", not below head.num_classes (" +
                                            std::to_string(classes) + ")");
        }
      }
    }
  }
}

int64_t cohereSegmentTokenLimit(int64_t maxTokens, int64_t promptLength, int64_t maxSequenceLength) {
  // Both sizes are validated to lie within 32 bits, so this cannot overflow.
  const int64_t room = maxSequenceLength - promptLength + 1;
  // With 1024 positions and a prompt of 9 ids, room is 1016: a budget of 2000 becomes 1016 and one
  // of 200 stays. A prompt accepted by validateCoherePrompts() leaves room for at least 1.
  return std::min(maxTokens, room);
}

}  // namespace saffrin
