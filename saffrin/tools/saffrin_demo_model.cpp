// Writes a small demo model folder for saffrin and a generated clip beside
// it ("clip.f32", little-endian float32 PCM at 16000 Hz). Every clip
// transcribes to "hello from saffrin".
//
//   saffrin_demo_model <folder> [--quantize affine|mxfp4] [--clip-seconds 2]
//                      [--prompt-end punctuation|language] [--loop] [--config-patch JSON]
//
// The variants serve the service tests: --prompt-end drops the prompt's
// later control pieces so that it ends on the punctuation token ("Hello"
// with punctuation, "hello" without) or on the language token ("hello" in
// en, "bonjour" in fr); --loop never ends ("frin" is followed by "▁hello");
// --config-patch merges a JSON object into "config.json".

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "saffrin/DemoModel.h"

int main(int argc, char** argv) {
  const char* usage =
      "Usage: saffrin_demo_model <folder> [--quantize affine|mxfp4] [--clip-seconds 2] "
      "[--prompt-end punctuation|language] [--loop] [--config-patch JSON]";
  std::string folder;
  saffrin::DemoModelOptions options;
  double clipSeconds = 2.0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quantize" && i + 1 < argc) {
      const std::string mode = argv[++i];
      if (mode != "affine" && mode != "mxfp4") {
        std::fprintf(stderr, "%s\n", usage);
        return 1;
      }
      options.quantMode = mode;
    } else if (a == "--clip-seconds" && i + 1 < argc) {
      clipSeconds = std::atof(argv[++i]);
      if (!(clipSeconds >= 0 && clipSeconds <= 1200)) {
        std::fprintf(stderr, "%s\n", usage);
        return 1;
      }
    } else if (a == "--prompt-end" && i + 1 < argc) {
      const std::string end = argv[++i];
      if (end != "punctuation" && end != "language") {
        std::fprintf(stderr, "%s\n", usage);
        return 1;
      }
      saffrin::applyPromptEndVariant(options, end);
    } else if (a == "--loop") {
      saffrin::applyLoopVariant(options);
    } else if (a == "--config-patch" && i + 1 < argc) {
      try {
        options.configPatch = nlohmann::json::parse(argv[++i]);
      } catch (const std::exception&) {
        std::fprintf(stderr, "%s\n", usage);
        return 1;
      }
    } else if (folder.empty() && !a.starts_with("--")) {
      folder = a;
    } else {
      std::fprintf(stderr, "%s\n", usage);
      return 1;
    }
  }
  if (folder.empty()) {
    std::fprintf(stderr, "%s\n", usage);
    return 1;
  }
  try {
    saffrin::writeDemoModel(folder, options);
    const auto bytes = saffrin::demoClipBytes(clipSeconds);
    const std::filesystem::path clip = std::filesystem::path(folder) / "clip.f32";
    std::ofstream out(clip, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + clip.string());
    std::printf("Wrote %s (transcript: \"%s\") and %s\n", folder.c_str(), saffrin::kDemoTranscript,
                clip.string().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
