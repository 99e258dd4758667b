// Writes the crafted demo model folder of vortel (about 0.1 GB, the 0.6B
// model's shapes with 4-bit weights) and a one-second clip, clip.f32. Every
// clip transcribes to "hello from vortel"; with --no-tokenizer the reply is
// the token ids in decimal.
//
//   vortel_demo_model <folder> [--no-tokenizer]
//
// Size and width come from the folder's name: name it for the 0.6B 4-bit
// model, e.g. /tmp/Qwen3-ASR-0.6B-demo-4bit.

#include <cstdio>
#include <exception>
#include <fstream>
#include <string>

#include "qwen_asr/ModelLoading.h"
#include "vortel/DemoModel.h"

int main(int argc, char** argv) {
  std::string folder;
  bool withTokenizer = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-tokenizer") {
      withTokenizer = false;
    } else if (folder.empty()) {
      folder = a;
    } else {
      folder.clear();
      break;
    }
  }
  if (folder.empty()) {
    std::fprintf(stderr, "Usage: vortel_demo_model <folder> [--no-tokenizer]\n");
    return 2;
  }
  try {
    const std::string name = qwen_asr::modelNameOf(folder);
    if (qwen_asr::ASRModelSize::detect(name) != qwen_asr::ASRModelSize::small ||
        qwen_asr::ASRModelSize::detectBits(name) != 4) {
      std::fprintf(stderr, "The folder's name must select the 0.6B 4-bit model (e.g. Qwen3-ASR-0.6B-demo-4bit)\n");
      return 2;
    }
    vortel::DemoModel::standard(withTokenizer).write(folder, qwen_asr::TextDecoderConfig::small);
    const std::vector<float> clip = vortel::demoClip();
    std::ofstream out(std::string(folder) + "/clip.f32", std::ios::binary);
    out.write(reinterpret_cast<const char*>(clip.data()), static_cast<std::streamsize>(clip.size() * sizeof(float)));
    if (!out) throw std::runtime_error("cannot write " + folder + "/clip.f32");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
