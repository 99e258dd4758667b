// Writes the crafted demo model folder of vortel (about 0.1 GB, the 0.6B
// model's shapes with 4-bit weights) and a one-second clip, clip.f32. Every
// clip transcribes to "hello from vortel"; with --no-tokenizer the reply is
// the token ids in decimal.
//
//   vortel_demo_model <folder> [--no-tokenizer]
//
// Size and width come from the folder's name: name it for the 0.6B 4-bit
// model, e.g. /tmp/Qwen3-ASR-0.6B-demo-4bit.

#include <stdexcept>

#include "OstrelCore/DemoModelTool.h"
#include "qwen_asr/ModelLoading.h"
#include "vortel/DemoModel.h"

int main(int argc, char** argv) {
  bool withTokenizer = true;
  const ostrel::DemoModelTool tool{
      .program = "vortel_demo_model",
      .options = {ostrel::flagOption("--no-tokenizer", [&] { withTokenizer = false; })},
      .transcript = std::nullopt,  // silent on success
  };
  return tool.run(argc, argv, [&](const std::string& folder) {
    const std::string name = qwen_asr::modelNameOf(folder);
    if (qwen_asr::ASRModelSize::detect(name) != qwen_asr::ASRModelSize::small ||
        qwen_asr::ASRModelSize::detectBits(name) != 4) {
      throw std::runtime_error(
          "The folder's name must select the 0.6B 4-bit model (e.g. Qwen3-ASR-0.6B-demo-4bit)");
    }
    vortel::DemoModel::standard(withTokenizer).write(folder, qwen_asr::TextDecoderConfig::small);
    return vortel::demoClip();
  });
}
