/*
 * Turns audio samples into text: log-mel features go through the encoder, a greedy loop picks
 * tokens frame by frame, and their vocabulary pieces are joined into a string. greedyDecode knows
 * nothing about the networks; transcribe hands it a step callback that chooses between the plain
 * and the compiled decode step. The last token and the recurrent state live inside that loop, so
 * one call leaves no decoding state in the object for the next. Slices and table lookups rely on a
 * configuration that satisfies ParakeetConfig::validate.
 */
#include "lumbrac/ParakeetTDT.h"

#include <algorithm>
#include <stdexcept>

#include "OstrelCore/Console.h"
#include "OstrelCore/DTypeName.h"
#include "OstrelCore/DecimalValue.h"
#include "OstrelCore/StageTimer.h"
#include "OstrelCore/TensorCache.h"
#include "lumbrac/LogMel.h"
#include "lumbrac/TraceFormat.h"

namespace lumbrac {

namespace mx = mlx::core;

namespace {

// Keeps an unset variable apart from one that is set to an empty string.
std::optional<std::string> lookup(const ostrel::Environment& env, const std::string& name) {
  auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

// A [n] slice of frame `t` of a [1, T, n] array, at most 8 values.
mx::array firstValues(const mx::array& a, int t) {
  // The caller must make sure that frame t exists. Arrays narrower than 8 give all the values they
  // have.
  int n = std::min(a.shape(2), 8);
  return mx::reshape(mx::slice(a, {0, t, 0}, {1, t + 1, n}), {n});
}

}  // namespace

mx::Dtype parseInferenceDType(const std::optional<std::string>& value) {
  return ostrel::inferenceDTypeSetting("LUMBRAC_INFERENCE_DTYPE", value, mx::bfloat16, {mx::float32, mx::bfloat16});
}

// Unset and unparsable values both become 0. transcribe traces only for values above 0, so a
// negative number turns tracing off as well.
int64_t parseDebugSteps(const std::optional<std::string>& value) {
  return value ? ostrel::parseDecimalInteger(*value).value_or(0) : 0;
}

// Pieces are joined without separators, and word breaks come only from the mark inside them:
// "▁hel", "lo", "▁world" become " hello world", and the trim removes the leading space. Ids
// outside the vocabulary, the blank V among them, are skipped.
std::string assembleText(const std::vector<std::string>& vocabulary, const std::vector<int64_t>& tokens) {
  static const std::string kWordMark = "\xE2\x96\x81";  // U+2581
  const int64_t V = static_cast<int64_t>(vocabulary.size());
  std::string text;
  for (int64_t id : tokens) {
    if (id < 0 || id >= V) continue;
    const std::string& piece = vocabulary[static_cast<size_t>(id)];
    // Leaves out bracketed pieces such as "<unk>". The empty test must come first, because front()
    // and back() are undefined on an empty string. A lone "<" is kept, since its last character is
    // not ">".
    if (!piece.empty() && piece.front() == '<' && piece.back() == '>') continue;
    size_t pos = 0;
    for (;;) {
      // The mark takes three bytes in UTF-8, so the search resumes after its full length. The loop
      // also handles a piece with several marks or with one in the middle.
      size_t hit = piece.find(kWordMark, pos);
      if (hit == std::string::npos) break;
      text.append(piece, pos, hit - pos);
      text += ' ';
      pos = hit + kWordMark.size();
    }
    text.append(piece, pos, std::string::npos);
  }
  // Only the ends are trimmed; repeated spaces inside the text stay. Text made of blanks alone
  // becomes empty.
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

GreedyDecodeOutcome greedyDecode(
    int64_t frames, int64_t blank, const std::vector<int64_t>& durations, int64_t zeroAdvanceCap,
    const std::function<DecodeStepResult(int64_t, int64_t, const std::optional<LSTMState>&)>& step,
    const std::function<void(int64_t, int64_t, const DecodeStepResult&)>& onStep) {
  // Without this test lastIndex would be -1, and std::clamp is undefined when its upper bound lies
  // below its lower one.
  if (durations.empty()) throw std::invalid_argument("the duration table is empty");
  GreedyDecodeOutcome out;
  if (frames < 1) return out;
  const int64_t lastIndex = static_cast<int64_t>(durations.size()) - 1;
  int64_t t = 0;
  int64_t lastToken = blank;
  // Stays empty until the first token is emitted, the same stretch in which lastToken is still the
  // blank. The step callback relies on the two changing together.
  std::optional<LSTMState> state;
  int64_t zeroAdvances = 0;
  while (t < frames) {
    DecodeStepResult r = step(t, lastToken, state);
    // Must run before the state is moved out of r below, so that the observer sees the complete
    // result.
    if (onStep) onStep(out.steps, t, r);
    // A blank adds nothing to the text and leaves lastToken and the state as they were, so the
    // state this step proposed is dropped and the next step repeats the same prediction on another
    // frame.
    if (r.token != blank) {
      out.tokens.push_back(r.token);
      lastToken = r.token;
      state = std::move(r.state);
    }
    // The index picks an entry of the table and is not itself a frame count. With the table {0, 1,
    // 2, 3, 4}, index 2 moves two frames on, and an index of 7 is held to the last entry, 4.
    int64_t d = durations[static_cast<size_t>(std::clamp<int64_t>(r.durationIndex, 0, lastIndex))];
    t += d;
    // Only zero advances in a row count. With a cap of 10 the tenth one on a frame moves t on by
    // one, so that frame can yield at most ten tokens.
    if (d != 0) {
      zeroAdvances = 0;
    } else if (++zeroAdvances >= zeroAdvanceCap) {
      // Repeating a frame forever would be a hang; move on after the cap.
      t += 1;
      zeroAdvances = 0;
    }
    out.steps += 1;
  }
  return out;
}

ParakeetTDT::ParakeetTDT(const ParakeetConfig& cfg, const ostrel::Environment& environment) : config(cfg) {
  encoder = std::make_shared<ConformerEncoder>(config.encoder);
  decoder = std::make_shared<PredictNetwork>(config.decoder);
  joint = std::make_shared<JointNetwork>(config.joint);
  vocabulary = config.joint.vocabulary;
  durations = config.durationTable();
  maxSymbols = config.maxSymbols();
  debugSteps = parseDebugSteps(lookup(environment, "PARAKEET_DEBUG_STEPS"));
  profileEnabled = ostrel::RuntimeEnv::flag("LUMBRAC_PROFILE", false, environment);
  inferenceDType = parseInferenceDType(lookup(environment, "LUMBRAC_INFERENCE_DTYPE"));
  compiledDecodeStep.reset();
  registerModule("encoder", encoder);
  registerModule("decoder", decoder);
  registerModule("joint", joint);

  // The closure keeps the raw this pointer, so the object has to stay at its address for as long
  // as the compiled step is used. It embeds a real token and takes a real state, so it cannot
  // serve the steps before the first token; transcribe sends those to decodeStep.
  if (ostrel::RuntimeEnv::flag("LUMBRAC_COMPILE_DECODE", false, environment)) {
    // The networks are implicit inputs: the step reads them through `this`.
    compiledDecodeStep = mx::compile([this](const std::vector<mx::array>& in) {
      // The inputs are token, hidden state, cell state and frame, in that order. compiledStep and
      // prewarmDecodeStep must pass them the same way.
      mx::array input = (*decoder->embed)(in[0]);
      return stepArrays(input, LSTMState{in[1], in[2]}, in[3]);
    });
  }
}

// Builds one step of the graph and returns four unevaluated arrays: token index, duration index,
// hidden state and cell state. It must not evaluate or read values, because mx::compile also
// traces through it.
std::vector<mx::array> ParakeetTDT::stepArrays(const mx::array& predictionInput,
                                               const std::optional<LSTMState>& state,
                                               const mx::array& frame) {
  const int V = static_cast<int>(vocabulary.size());
  auto [o, next] = (*decoder->decRNN)(predictionInput, state);
  const mx::Dtype dt = frame.dtype();
  // Bringing the output and both states to the frame's type keeps the state's type the same from
  // step to step. A change of input type would make MLX trace the compiled step again.
  o = mx::astype(o, dt);
  mx::array h = mx::astype(next.first, dt);
  mx::array c = mx::astype(next.second, dt);
  mx::array s = (*joint)(frame, o);
  const int W = s.shape(-1);
  mx::array row = mx::reshape(s, {1, W});
  // The blank's score at V belongs to the token part, hence V + 1. The duration argmax counts from
  // the start of its own slice: with V = 1024, joint output 1027 becomes index 2 and can be looked
  // up in the duration table directly.
  mx::array tokenScores = mx::slice(row, {0, 0}, {1, V + 1});
  mx::array durationScores = mx::slice(row, {0, V + 1}, {1, W});
  return {mx::argmax(tokenScores, -1), mx::argmax(durationScores, -1), h, c};
}

// A lastToken equal to V means nothing has been emitted yet: the input is then the blank
// embedding, and any state passed in is ignored.
DecodeStepResult ParakeetTDT::decodeStep(int64_t lastToken, const std::optional<LSTMState>& state,
                                         const mx::array& frame) {
  const int64_t V = static_cast<int64_t>(vocabulary.size());
  mx::array input = lastToken == V ? ostrel::SharedTensorCache::blankEmbedding(decoder->predHidden)
                                   : (*decoder->embed)(ostrel::SharedTensorCache::tokenInput(static_cast<int>(lastToken)));
  std::vector<mx::array> out = stepArrays(input, lastToken == V ? std::nullopt : state, frame);
  // Only the two indices are requested here, since the loop needs them as numbers. The states are
  // returned as arrays without being asked for. argmax yields uint32 values, so item has to read
  // that type.
  mx::eval(out[0], out[1]);
  return DecodeStepResult{static_cast<int64_t>(out[0].item<uint32_t>()),
                          static_cast<int64_t>(out[1].item<uint32_t>()), LSTMState{out[2], out[3]}};
}

// Needs compiledDecodeStep to be set and a lastToken that is a real vocabulary id; the step
// callback in transcribe checks both before it calls.
DecodeStepResult ParakeetTDT::compiledStep(int64_t lastToken, const LSTMState& state, const mx::array& frame) {
  std::vector<mx::array> out = (*compiledDecodeStep)(
      {ostrel::SharedTensorCache::tokenInput(static_cast<int>(lastToken)), state.first, state.second, frame});
  mx::eval(out[0], out[1]);
  return DecodeStepResult{static_cast<int64_t>(out[0].item<uint32_t>()),
                          static_cast<int64_t>(out[1].item<uint32_t>()), LSTMState{out[2], out[3]}};
}

// Runs the compiled step once on zeros, so that tracing and compiling are done before a real step
// needs them. The shapes and the type must match those of real steps, one token, a state of
// [layers, 1, hidden] and a frame of [1, 1, d_model], or MLX will trace again. The result is
// thrown away.
void ParakeetTDT::prewarmDecodeStep() {
  if (!compiledDecodeStep) return;
  const int layers = static_cast<int>(config.decoder.prednet.pred_rnn_layers);
  const int hidden = static_cast<int>(config.decoder.prednet.pred_hidden);
  mx::array z = mx::zeros({layers, 1, hidden}, inferenceDType);
  mx::array x = mx::zeros({1, 1, static_cast<int>(config.encoder.d_model)}, inferenceDType);
  std::vector<mx::array> out = (*compiledDecodeStep)({ostrel::SharedTensorCache::tokenInput(0), z, z, x});
  mx::eval(out);
}

std::string ParakeetTDT::decodeTokens(const std::vector<int64_t>& tokens) const {
  return assembleText(vocabulary, tokens);
}

void ParakeetTDT::traceSummaries(const mx::array& features, const mx::array& encoded,
                                 const mx::array& lengths) const {
  ostrel::printErrorLine("debug mel=" + formatShape(features.shape()) + " features=" + formatShape(encoded.shape()) +
                         " lengths=" + formatArray(lengths));
  auto [melMean, melStd] = meanAndStd(features);
  std::string mel = "debug mel mean=" + formatFloat(melMean) + " std=" + formatFloat(melStd);
  if (features.shape(1) > 0) mel += " first=" + formatArray(firstValues(features, 0));
  ostrel::printErrorLine(mel);
  // A short output has no frame 3 (or none at all): print what exists.
  auto [featMean, featStd] = meanAndStd(encoded);
  std::string feat = "debug feat mean=" + formatFloat(featMean) + " std=" + formatFloat(featStd);
  if (encoded.shape(1) > 0) feat += " first_t0=" + formatArray(firstValues(encoded, 0));
  if (encoded.shape(1) > 3) feat += " first_t3=" + formatArray(firstValues(encoded, 3));
  ostrel::printErrorLine(feat);
}

// MLX computes lazily, so each stage is forced with mx::eval before its end time is read;
// otherwise its work would be counted in whichever later stage first needs the result.
ostrel::TranscriptionResult ParakeetTDT::transcribe(const mx::array& audio) {
  const double totalStart = ostrel::monotonicSeconds();
  const double melStart = totalStart;
  ostrel::TranscriptionProfile profile;
  // A zero-dimensional array has no first axis to ask for.
  profile.audioSamples = audio.ndim() > 0 ? audio.shape(0) : 0;

  mx::array features = logMelSpectrogram(mx::astype(audio, inferenceDType), config.preprocessor);
  mx::eval(features);
  const double melEnd = ostrel::monotonicSeconds();

  const double encoderStart = ostrel::monotonicSeconds();
  auto [encoded, lengths] = (*encoder)(features);
  mx::eval(encoded, lengths);
  const double encoderEnd = ostrel::monotonicSeconds();
  // Never step past the frames that exist, whatever the lengths say.
  const int64_t T = std::min<int64_t>(lengths.size() ? mx::take(lengths, 0).item<int64_t>() : 0, encoded.shape(1));

  if (debugSteps > 0) traceSummaries(features, encoded, lengths);

  const double decodeStart = ostrel::monotonicSeconds();
  const int64_t V = static_cast<int64_t>(vocabulary.size());
  auto step = [&](int64_t t, int64_t lastToken, const std::optional<LSTMState>& state) {
    // The slice keeps all three axes, giving [1, 1, width], the frame shape that prewarmDecodeStep
    // also uses.
    mx::array x = mx::slice(encoded, {0, static_cast<int>(t), 0}, {1, static_cast<int>(t) + 1, encoded.shape(2)});
    // Until the first token is emitted there is no state, so those steps take the plain path even
    // when compilation is on.
    if (compiledDecodeStep && state && lastToken != V) return compiledStep(lastToken, *state, x);
    return decodeStep(lastToken, state, x);
  };
  auto trace = [&](int64_t index, int64_t t, const DecodeStepResult& r) {
    // Steps count from 0, so a setting of 3 prints steps 0, 1 and 2.
    if (index >= debugSteps) return;
    // The blank id V lies one past the end of the vocabulary and needs its own label. Other ids
    // outside the range get an empty one.
    std::string label = r.token == V ? std::string("<blank>")
                        : (r.token >= 0 && r.token < V) ? vocabulary[static_cast<size_t>(r.token)]
                                                        : std::string();
    ostrel::printErrorLine("debug step=" + std::to_string(index) + " time=" + std::to_string(t) +
                           " token=" + std::to_string(r.token) + " duration=" + std::to_string(r.durationIndex) +
                           " label=" + label);
    // This is the state as proposed by the step; greedyDecode drops it if the token turns out to
    // be the blank.
    if (index == 0) {
      ostrel::printErrorLine("debug proposed hidden mean=" + formatFloat(meanAndStd(r.state.first).first));
    }
  };
  // With tracing off an empty function is passed, which greedyDecode tests for before each call.
  GreedyDecodeOutcome outcome = greedyDecode(T, V, durations, zeroAdvanceCap(), step,
                                             debugSteps > 0 ? std::function<void(int64_t, int64_t, const DecodeStepResult&)>(trace)
                                                            : std::function<void(int64_t, int64_t, const DecodeStepResult&)>());
  const double decodeEnd = ostrel::monotonicSeconds();
  const double totalEnd = ostrel::monotonicSeconds();

  profile.melFrames = features.shape(1);
  profile.encoderFrames = T;
  profile.decodeSteps = outcome.steps;
  profile.emittedTokens = static_cast<int64_t>(outcome.tokens.size());
  profile.melMs = (melEnd - melStart) * 1000.0;
  profile.encoderMs = (encoderEnd - encoderStart) * 1000.0;
  profile.decodeMs = (decodeEnd - decodeStart) * 1000.0;
  // The total can exceed the sum of the three stages, because it also covers the work between
  // them, such as traceSummaries. Per-step trace output counts towards the decode time.
  profile.totalMs = (totalEnd - totalStart) * 1000.0;
  // The setting controls only the logging; the profile is returned with the text either way.
  if (profileEnabled) profile.log();

  return ostrel::TranscriptionResult{decodeTokens(outcome.tokens), profile};
}

}  // namespace lumbrac
