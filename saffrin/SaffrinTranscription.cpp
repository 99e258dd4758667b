/*
 * Turns samples into text. transcribePCM checks the language, cuts the audio into segments, builds
 * one prompt for all of them and runs decodeSegment on them in order, adding up token ids and
 * timings. Within a segment the features feed the encoder, and the decoder reads the prompt once
 * and then one token at a time, with its cache carried from step to step. The trimmed segment
 * texts are joined at the end.
 */
#include <algorithm>
#include <cmath>

#include <mlx/mlx.h>

#include "saffrin/CohereProfiling.h"
#include "saffrin/CohereSegmentation.h"
#include "saffrin/SaffrinEngine.h"
#include "saffrin/SaffrinError.h"
#include "saffrin/UnigramTokenizer.h"

namespace saffrin {

namespace mx = mlx::core;

namespace {

double nowSeconds() { return cohereWallClockSeconds(); }

}  // namespace

nlohmann::json CohereTranscriptionProfile::dictionary() const {
  // Halves move away from zero, so 2.5 ms is reported as 3.
  auto ms = [](double v) { return static_cast<int64_t>(std::llround(v)); };
  return {{"audio_samples", audioSamples}, {"segment_count", segmentCount}, {"feature_ms", ms(featureMs)},
          {"encoder_ms", ms(encoderMs)},   {"decode_ms", ms(decodeMs)},         {"total_ms", ms(totalMs)},
          {"decode_steps", decodeSteps},   {"emitted_tokens", emittedTokens}};
}

std::vector<std::span<const float>> SaffrinEngine::prepareSegments(std::span<const float> samples) const {
  std::vector<std::span<const float>> segments;
  for (const auto& range : cohereSegmentRanges(samples, config)) {
    // The range end is exclusive: start 100 and end 250 give 150 samples. The spans borrow the
    // caller's buffer, which must outlive them.
    segments.push_back(samples.subspan(static_cast<size_t>(range.start), static_cast<size_t>(range.end - range.start)));
  }
  return segments;
}

CohereTranscriptionResult SaffrinEngine::transcribePCM(std::span<const float> samples, const std::string& language,
                                                       bool punctuation, int64_t maxTokens) {
  const auto& languages = config.supportedLanguages;
  // The match is exact, including letter case, and happens before any audio work.
  if (std::find(languages.begin(), languages.end(), language) == languages.end()) {
    throw SaffrinError::unsupportedLanguage(language);
  }
  const double start = nowSeconds();
  const auto segments = prepareSegments(samples);
  // The prompt depends on language and punctuation alone, so every segment starts from the same
  // tokens and no text carries over between segments.
  const auto prompt = tokenizer->buildPromptTokens(language, punctuation);

  CohereTranscriptionResult result;
  std::vector<std::string> texts;
  for (const auto& segment : segments) {
    CohereSegmentResult part = decodeSegment(segment, prompt, maxTokens);
    texts.push_back(std::move(part.text));
    result.tokenIds.insert(result.tokenIds.end(), part.tokenIds.begin(), part.tokenIds.end());
    result.profile.featureMs += part.profile.featureMs;
    result.profile.encoderMs += part.profile.encoderMs;
    result.profile.decodeMs += part.profile.decodeMs;
    result.profile.decodeSteps += part.profile.decodeSteps;
    result.profile.emittedTokens += part.profile.emittedTokens;
  }
  // Covers segmentation, prompt building and all segments, so it can exceed the sum of the three
  // stage times.
  result.totalTimeMs = (nowSeconds() - start) * 1000.0;
  result.text = joinChunkTexts(texts, language);
  result.segmentCount = static_cast<int64_t>(segments.size());
  // For example, 32000 samples at a rate of 16000 give 2 seconds.
  result.audioSeconds = static_cast<double>(samples.size()) / static_cast<double>(config.sampleRate);
  result.profile.audioSamples = static_cast<int64_t>(samples.size());
  result.profile.segmentCount = result.segmentCount;
  result.profile.totalMs = result.totalTimeMs;
  return result;
}

CohereSegmentResult SaffrinEngine::decodeSegment(std::span<const float> samples,
                                                 const std::vector<int>& promptTokens, int64_t maxTokens) {
  CohereSegmentResult result;
  result.profile.audioSamples = static_cast<int64_t>(samples.size());
  result.profile.segmentCount = 1;

  double clock = nowSeconds();
  auto [features, validFrames] = audioFrontend->extractFeatures(samples);
  result.profile.featureMs = (nowSeconds() - clock) * 1000.0;

  clock = nowSeconds();
  mx::array encoded = model->encoder->operator()(mx::astype(features, inferenceDType), validFrames).first;
  if (model->encoderDecoderProj) encoded = (*model->encoderDecoderProj)(encoded);
  // MLX evaluates lazily, so without this the encoder time may cover little more than building the
  // graph, with the work charged to decoding. It is forced only while profiling, which makes stage
  // times from the two modes not comparable.
  if (profileEnabled) mx::eval(encoded);
  result.profile.encoderMs = (nowSeconds() - clock) * 1000.0;

  const double decodeStart = nowSeconds();
  const int P = static_cast<int>(promptTokens.size());
  std::vector<int32_t> promptIds(promptTokens.begin(), promptTokens.end());
  auto& decoder = *model->transfDecoder;
  // The whole prompt goes in at offset 0 and fills cache positions 0 to P - 1.
  auto [states, cache] = decoder(mx::array(promptIds.begin(), {1, P}, mx::int32), encoded, std::nullopt, 0);
  // Only the last position's logits are read.
  auto nextToken = [&](const mx::array& out) {
    const int T = out.shape(1);
    // Keeps the time axis at length one, so the logits are computed for a single position instead
    // of the whole prompt.
    mx::array last = mx::slice(out, {0, T - 1, 0}, {1, T, out.shape(2)});
    mx::array id = mx::argmax(model->logits(last), -1);
    // item() needs a computed value; evaluating at each step also keeps the lazy graph from
    // growing over the loop.
    mx::eval(id);
    return static_cast<int64_t>(id.item<int32_t>());
  };

  int64_t steps = 0;
  if (maxTokens >= 1) {
    const int64_t budget =
        cohereSegmentTokenLimit(maxTokens, P, config.transfDecoder.configDict.maxSequenceLength);
    const int64_t eos = tokenizer->eosTokenId();
    // The first token comes from the prompt pass itself, without another decoder call.
    int64_t token = nextToken(states);
    steps = 1;
    if (token != eos) {
      result.tokenIds.push_back(token);
      // One token of the budget is already spent, hence the 2: a budget of 3 runs k = 0 and 1 for
      // at most three tokens, and a budget of 1 runs no iteration.
      for (int64_t k = 0; k + 2 <= budget; ++k) {
        const int32_t input = static_cast<int32_t>(token);
        // The offset is the position of the token being fed. With P = 10 the first generated token
        // goes in at 10, right after prompt positions 0 to 9; a wrong offset would misplace it
        // against the cache.
        auto [stepStates, stepCache] = decoder(mx::array(&input, {1, 1}, mx::int32), encoded, cache, P + k);
        cache = std::move(stepCache);
        token = nextToken(stepStates);
        ++steps;
        // The end token counts as a step but is not emitted, so a segment that ends on it reports
        // one more step than tokens.
        if (token == eos) break;
        result.tokenIds.push_back(token);
      }
    }
  }
  result.profile.decodeMs = (nowSeconds() - decodeStart) * 1000.0;
  result.profile.decodeSteps = steps;
  result.profile.emittedTokens = static_cast<int64_t>(result.tokenIds.size());
  const std::vector<int> kept(result.tokenIds.begin(), result.tokenIds.end());
  result.text = trimWhitespaceAndNewlines(tokenizer->decode(kept, true));
  return result;
}

std::string SaffrinEngine::joinChunkTexts(const std::vector<std::string>& texts, const std::string& language) {
  // Japanese and Chinese segments are joined without a separator.
  const bool noSpace = language == "ja" || language == "zh";
  std::string joined;
  bool first = true;
  for (const auto& text : texts) {
    std::string t = trimWhitespaceAndNewlines(text);
    // Silent segments are skipped before the separator is added, so "a", "", "b" gives "a b" with
    // one space.
    if (t.empty()) continue;
    if (!first && !noSpace) joined += ' ';
    joined += t;
    first = false;
  }
  return joined;
}

}  // namespace saffrin
