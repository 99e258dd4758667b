// Writes a small demo model folder for lumbrac and a generated clip beside
// it ("clip.f32", little-endian float32 PCM at 16000 Hz). Every clip
// transcribes to "hello from lumbrac".
//
//   lumbrac_demo_model <folder> [--quantize affine|mxfp4] [--clip-seconds 2]

#include "OstrelCore/DemoModelTool.h"
#include "lumbrac/DemoModel.h"

int main(int argc, char** argv) {
  lumbrac::DemoModelOptions options;
  double clipSeconds = 2.0;
  const ostrel::DemoModelTool tool{
      .program = "lumbrac_demo_model",
      .options = {ostrel::quantizeOption(options.quantMode), ostrel::clipSecondsOption(clipSeconds)},
      .transcript = lumbrac::kDemoTranscript,
  };
  return tool.run(argc, argv, [&](const std::string& folder) {
    lumbrac::writeDemoModel(folder, options);
    return lumbrac::demoClip(clipSeconds);
  });
}
