/*
 * Converts the model's shape records to and from keyed JSON and defines the ready-made presets.
 * Each record type has one table pairing keys with pointers to members; write walks it to build an
 * object, read walks the same table to fill a record, and both recurse where a member is itself a
 * record. The tables are built on first use and then shared, while the presets are built during
 * static initialisation, in the order they stand.
 */
#include "qwen_asr/Configuration.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <variant>
#include <vector>

#include "OstrelCore/JSONConfigReader.h"

namespace qwen_asr {

using nlohmann::json;

namespace {

using ostrel::JSONConfigReader;

// A real that must also fit a float: JSON has no infinities, but 1e39 would
// become one.
float real32(const JSONConfigReader& r, const char* key) {
  // The range is tested while the value is still a double, because converting a double beyond the
  // float range is undefined behaviour.
  const double value = r.real(key);
  if (std::fabs(value) > std::numeric_limits<float>::max()) {
    r.fail("\"" + r.keyPath(key) + "\" must be a number within the float range");
  }
  return static_cast<float>(value);
}

std::optional<float> optionalReal32(const JSONConfigReader& r, const char* key) {
  if (!r.has(key)) return std::nullopt;
  return real32(r, key);
}

// A float written through its shortest decimal form, so 1e-5f appears as
// 1e-05 rather than the double 9.999999747378752e-06.
json realValue(float value) {
  // to_chars writes no terminator, so result.ptr marks the end for from_chars. For 0.08f the text
  // is 0.08 and so is the stored double, where plain widening would give about 0.0799999982.
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  double shortest = 0;
  std::from_chars(buffer, result.ptr, shortest);
  return json(shortest);
}

// Each record's keyed form is its fields in declaration order, one key per
// field: one table per record serves both reading and writing.
template <typename R>
using Member = std::variant<int64_t R::*, float R::*, std::string R::*, bool R::*, std::optional<float> R::*,
                            std::optional<int64_t> R::*, std::optional<RopeScaling> R::*, AudioEncoderConfig R::*,
                            TextDecoderConfig R::*>;

// A record member without a row is neither written nor read, yet the defaulted operator== still
// compares it, so a new member needs its row too.
template <typename R>
struct Field {
  const char* key;
  Member<R> member;
};

// Merges lambdas into one callable so that std::visit picks the branch by the pointer's type. In
// write the auto lambda takes what the typed ones leave (integers, text, booleans), since a
// non-template match wins over a template. read has no such fallback, so a new alternative in
// Member without a branch there fails to compile.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Declared ahead of write and read because argument-dependent lookup does not reach into an
// unnamed namespace, so these templates must already see the overloads. The argument only selects
// the overload; its value is not used.
const std::vector<Field<AudioEncoderConfig>>& fieldsOf(const AudioEncoderConfig&);
const std::vector<Field<RopeScaling>>& fieldsOf(const RopeScaling&);
const std::vector<Field<TextDecoderConfig>>& fieldsOf(const TextDecoderConfig&);
const std::vector<Field<Qwen3ASRConfig>>& fieldsOf(const Qwen3ASRConfig&);

// Absent optionals are left out, not written as null.
template <typename R>
json write(const R& record) {
  json out = json::object();
  for (const auto& [key, member] : fieldsOf(record)) {
    std::visit(Overloaded{
                   [&](float R::*m) { out[key] = realValue(record.*m); },
                   [&](std::optional<float> R::*m) {
                     if (record.*m) out[key] = realValue(*(record.*m));
                   },
                   [&](std::optional<int64_t> R::*m) {
                     if (record.*m) out[key] = *(record.*m);
                   },
                   [&](std::optional<RopeScaling> R::*m) {
                     if (record.*m) out[key] = write(*(record.*m));
                   },
                   [&](AudioEncoderConfig R::*m) { out[key] = write(record.*m); },
                   [&](TextDecoderConfig R::*m) { out[key] = write(record.*m); },
                   [&](auto m) { out[key] = record.*m; },
               },
               member);
  }
  return out;
}

// Stops at the first required key that is missing or of the wrong type, in
// field order; optional keys may be missing; unknown keys are ignored.
template <typename R>
void read(const JSONConfigReader& r, R& record) {
  for (const auto& [key, member] : fieldsOf(record)) {
    std::visit(Overloaded{
                   [&](int64_t R::*m) { record.*m = r.integer(key); },
                   [&](float R::*m) { record.*m = real32(r, key); },
                   [&](std::string R::*m) { record.*m = r.text(key); },
                   [&](bool R::*m) { record.*m = r.boolean(key); },
                   [&](std::optional<float> R::*m) { record.*m = optionalReal32(r, key); },
                   [&](std::optional<int64_t> R::*m) { record.*m = r.optInteger(key); },
                   [&](std::optional<RopeScaling> R::*m) {
                     (record.*m).reset();
                     if (auto object = r.optObject(key)) {
                       // RopeScaling has no default constructor, so some type must be given;
                       // "type" is a required key, so read replaces it before the record is
                       // stored.
                       RopeScaling scaling("");
                       read(*object, scaling);
                       record.*m = std::move(scaling);
                     }
                   },
                   [&](AudioEncoderConfig R::*m) { read(r.object(key), record.*m); },
                   [&](TextDecoderConfig R::*m) { read(r.object(key), record.*m); },
               },
               member);
  }
}

// Takes the starting record by value because RopeScaling and Qwen3ASRConfig cannot be
// default-constructed. Its values are no fallback: required keys overwrite them or stop the read,
// and absent optional keys clear their member.
template <typename R>
R readRecord(R initial, const json& object, const char* label) {
  read(JSONConfigReader(object, label), initial);
  return initial;
}

const std::vector<Field<AudioEncoderConfig>>& fieldsOf(const AudioEncoderConfig&) {
  using C = AudioEncoderConfig;
  // A function-local static is built once, on the first call, even when threads race to it, so use
  // does not depend on initialisation order between source files.
  static const std::vector<Field<C>> fields = {
      {"inputDim", &C::inputDim},
      {"hiddenDim", &C::hiddenDim},
      {"numLayers", &C::numLayers},
      {"numHeads", &C::numHeads},
      {"kernelSize", &C::kernelSize},
      {"headDim", &C::headDim},
      {"ffnDim", &C::ffnDim},
      {"maxSourcePositions", &C::maxSourcePositions},
      {"layerNormEps", &C::layerNormEps},
      {"attentionDropout", &C::attentionDropout},
      {"dropoutRate", &C::dropoutRate},
      {"layerdrop", &C::layerdrop},
      {"numMelBins", &C::numMelBins},
      {"projectorHiddenAct", &C::projectorHiddenAct},
  };
  return fields;
}

const std::vector<Field<RopeScaling>>& fieldsOf(const RopeScaling&) {
  using C = RopeScaling;
  // Only "type" is required. The last key has underscores, unlike its member; if it were renamed
  // to match, JSON with the old spelling would lose the value without an error, as the key is
  // optional.
  static const std::vector<Field<C>> fields = {
      {"type", &C::type},
      {"factor", &C::factor},
      {"original_max_position_embeddings", &C::originalMaxPositionEmbeddings},
  };
  return fields;
}

const std::vector<Field<TextDecoderConfig>>& fieldsOf(const TextDecoderConfig&) {
  using C = TextDecoderConfig;
  static const std::vector<Field<C>> fields = {
      {"vocabSize", &C::vocabSize},
      {"hiddenSize", &C::hiddenSize},
      {"numLayers", &C::numLayers},
      {"numHeads", &C::numHeads},
      {"numKVHeads", &C::numKVHeads},
      {"headDim", &C::headDim},
      {"intermediateSize", &C::intermediateSize},
      {"maxPositionEmbeddings", &C::maxPositionEmbeddings},
      {"rmsNormEps", &C::rmsNormEps},
      {"ropeTheta", &C::ropeTheta},
      {"ropeScaling", &C::ropeScaling},
      {"tieWordEmbeddings", &C::tieWordEmbeddings},
      {"groupSize", &C::groupSize},
      {"bits", &C::bits},
  };
  return fields;
}

const std::vector<Field<Qwen3ASRConfig>>& fieldsOf(const Qwen3ASRConfig&) {
  using C = Qwen3ASRConfig;
  // The nested records come first, so a bad key inside either stops the read before the token
  // indices are looked at.
  static const std::vector<Field<C>> fields = {
      {"audioEncoder", &C::audioEncoder},
      {"textDecoder", &C::textDecoder},
      {"audioTokenIndex", &C::audioTokenIndex},
      {"eosTokenId", &C::eosTokenId},
      {"padTokenId", &C::padTokenId},
      {"classifyNum", &C::classifyNum},
      {"timestampSegmentTime", &C::timestampSegmentTime},
  };
  return fields;
}

// Fields not passed keep their in-class values. headDim stays 64, which agrees with both presets:
// 768 / 12 = 64 and 1024 / 16 = 64.
AudioEncoderConfig audioPreset(int64_t hiddenDim, int64_t numLayers, int64_t numHeads,
                               int64_t ffnDim) {
  AudioEncoderConfig c;
  c.hiddenDim = hiddenDim;
  c.numLayers = numLayers;
  c.numHeads = numHeads;
  c.ffnDim = ffnDim;
  return c;
}

// numHeads stays 16 in each preset, so the heads span 16 * 128 = 2048: equal to the large
// hiddenSize but twice the small one of 1024. headDim therefore cannot be derived as hiddenSize /
// numHeads.
TextDecoderConfig textPreset(int64_t hiddenSize, int64_t intermediateSize, int64_t bits) {
  TextDecoderConfig c;
  c.hiddenSize = hiddenSize;
  c.intermediateSize = intermediateSize;
  c.headDim = 128;
  c.bits = bits;
  return c;
}

}  // namespace

// Defined in this order on purpose: the whole-model presets copy the others.
const AudioEncoderConfig AudioEncoderConfig::small = audioPreset(768, 12, 12, 3072);
const AudioEncoderConfig AudioEncoderConfig::large = audioPreset(1024, 24, 16, 4096);
const TextDecoderConfig TextDecoderConfig::small = textPreset(1024, 3072, 4);
const TextDecoderConfig TextDecoderConfig::small8bit = textPreset(1024, 3072, 8);
const TextDecoderConfig TextDecoderConfig::large = textPreset(2048, 6144, 4);
const TextDecoderConfig TextDecoderConfig::large8bit = textPreset(2048, 6144, 8);
// Both whole-model presets take the 4-bit text record. Placed above the records they copy, they
// would read objects not yet constructed.
const Qwen3ASRConfig Qwen3ASRConfig::small(AudioEncoderConfig::small, TextDecoderConfig::small);
const Qwen3ASRConfig Qwen3ASRConfig::large(AudioEncoderConfig::large, TextDecoderConfig::large);

json AudioEncoderConfig::toJSON() const { return write(*this); }

AudioEncoderConfig AudioEncoderConfig::fromJSON(const json& object) {
  return readRecord(AudioEncoderConfig(), object, "AudioEncoderConfig");
}

json RopeScaling::toJSON() const { return write(*this); }

RopeScaling RopeScaling::fromJSON(const json& object) { return readRecord(RopeScaling(""), object, "RopeScaling"); }

json TextDecoderConfig::toJSON() const { return write(*this); }

TextDecoderConfig TextDecoderConfig::fromJSON(const json& object) {
  return readRecord(TextDecoderConfig(), object, "TextDecoderConfig");
}

json Qwen3ASRConfig::toJSON() const { return write(*this); }

Qwen3ASRConfig Qwen3ASRConfig::fromJSON(const json& object) {
  return readRecord(Qwen3ASRConfig(AudioEncoderConfig(), TextDecoderConfig()), object, "Qwen3ASRConfig");
}

}  // namespace qwen_asr
