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

#include <exception>

#include "OstrelCore/DemoModelTool.h"
#include "saffrin/DemoModel.h"

int main(int argc, char** argv) {
  saffrin::DemoModelOptions options;
  double clipSeconds = 2.0;
  const ostrel::DemoModelTool tool{
      .program = "saffrin_demo_model",
      .options =
          {
              ostrel::quantizeOption(options.quantMode),
              ostrel::clipSecondsOption(clipSeconds),
              ostrel::choiceOption("--prompt-end", {"punctuation", "language"},
                                   [&](const std::string& end) { saffrin::applyPromptEndVariant(options, end); }),
              ostrel::flagOption("--loop", [&] { saffrin::applyLoopVariant(options); }),
              {"--config-patch", "JSON",
               [&](const std::string& patch) {
                 try {
                   options.configPatch = nlohmann::json::parse(patch);
                 } catch (const std::exception&) {
                   return false;
                 }
                 return true;
               }},
          },
      .transcript = saffrin::kDemoTranscript,
  };
  return tool.run(argc, argv, [&](const std::string& folder) {
    saffrin::writeDemoModel(folder, options);
    return saffrin::demoClip(clipSeconds);
  });
}
