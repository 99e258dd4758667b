#pragma once

// A small Cohere Transcribe model folder written from code, whose transcript
// is known whatever the audio: the token embedding gives every token a
// direction of its own and the head maps each direction to the token's
// chosen successor by a wide margin, so greedy decoding walks the chain
// from the prompt's last token ("<|nodiarize|>" by default) through
// "▁hello ▁from ▁saf frin" to the end token. Encoder, decoder layers and
// projection have small pseudo-random weights and run as usual. Used by the
// demo and by the tests, which vary its vocabulary and configuration.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "saffrin/CohereASRModel.h"

namespace saffrin {

// One SentencePiece piece; types as in the model file (1 normal,
// 2 unknown, 3 control, 4 user-defined, 5 unused, 6 byte).
struct DemoPiece {
  std::string text;
  int type = 1;
  float score = 0.0f;
};

struct DemoModelOptions {
  // The vocabulary; empty gives demoDefaultPieces().
  std::vector<DemoPiece> pieces;
  // Piece text -> the text of the piece that follows it; a piece not listed
  // is followed by "<|endoftext|>" (or by itself when the vocabulary has
  // no such piece).
  std::map<std::string, std::string> successors;
  // Merged into the default "config.json" (JSON merge patch).
  nlohmann::json configPatch = nlohmann::json::object();
  // "affine" or "mxfp4": every linear and embedding layer stored quantized.
  std::optional<std::string> quantMode;
  int quantBits = 4;
  int quantGroupSize = 32;
  int encoderLayers = 1;
  int decoderLayers = 1;
};

// The transcript of any clip with the default options.
inline constexpr const char* kDemoTranscript = "hello from saffrin";

// Specials, the nine prompt pieces, the 14 language tokens and the words.
std::vector<DemoPiece> demoDefaultPieces();
// The default chain: "<|nodiarize|>" -> "▁hello" -> "▁from" -> "▁saf" -> "frin".
std::map<std::string, std::string> demoDefaultSuccessors();

// Drops the prompt's pieces after the punctuation token ("punctuation":
// "<|pnc|>" -> "▁Hello", "<|nopnc|>" -> "▁hello") or after the language
// token ("language": "<|en|>" -> "▁hello", "<|fr|>" -> "▁bonjour").
void applyPromptEndVariant(DemoModelOptions& options, const std::string& end);
// The default chain, but "frin" is followed by "▁hello": decoding never ends.
void applyLoopVariant(DemoModelOptions& options);

// "config.json" of the folder (after the patch).
nlohmann::json demoConfigJSON(const DemoModelOptions& options = {});
// The bytes of a "tokenizer.model" holding these pieces.
std::string sentencePieceModelBytes(const std::vector<DemoPiece>& pieces);
// The checkpoint: model keys under their checkpoint names and layouts
// (convolutions as [out, in, k...], pointwise layers with a trailing axis,
// the decoder under "transf_decoder._decoder."), plus tensors the loader
// drops; quantized modules under their model paths.
CheckpointMap demoCheckpoint(const DemoModelOptions& options = {});

// Writes the five files into `folder` (created).
void writeDemoModel(const std::string& folder, const DemoModelOptions& options = {});

// A chirp of `seconds` at `sampleRate`.
std::vector<float> demoClip(double seconds, int sampleRate = 16000);

}  // namespace saffrin
