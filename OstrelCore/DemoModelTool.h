#pragma once

// The frame of the demo-model programs (lumbrac_demo_model and its
// siblings): each writes a generated model folder and a clip, "clip.f32",
// beside it. The frame reads the command line, writes the clip and reports
// failures; a service gives its options and its model writer.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ostrel {

// `samples` as little-endian float32 bytes whatever the host's byte order:
// the layout every service reads a request body in.
std::vector<std::uint8_t> encodeFloat32LEPCM(std::span<const float> samples);

// Writes `samples` to `file` as little-endian float32; throws
// std::runtime_error("cannot write <file>") when that fails.
void writeFloat32LEClip(const std::filesystem::path& file, std::span<const float> samples);

// One option of a demo-model program.
struct DemoModelOption {
  std::string name;  // "--quantize"
  // Shown after the name in the usage line ("affine|mxfp4"); empty for a
  // flag, which takes no value.
  std::string valueHint;
  // Takes the value ("" for a flag); false refuses it.
  std::function<bool(const std::string& value)> apply;
};

// "--quantize affine|mxfp4" into `mode`.
DemoModelOption quantizeOption(std::optional<std::string>& mode);
// "--clip-seconds <s>" into `seconds`: a decimal number from 0 to 1200
// (20 minutes, the longest clip a service takes).
DemoModelOption clipSecondsOption(double& seconds);
// A value from `choices`, handed to `take`.
DemoModelOption choiceOption(std::string name, std::vector<std::string> choices,
                             std::function<void(const std::string&)> take);
// A flag that calls `take`.
DemoModelOption flagOption(std::string name, std::function<void()> take);

struct DemoModelTool {
  std::string program;  // "lumbrac_demo_model"
  std::vector<DemoModelOption> options;
  // Announced once the folder is written ("Wrote <folder> (transcript:
  // "<transcript>") and <clip>"); none: the program prints nothing.
  std::optional<std::string> transcript;

  // "Usage: <program> <folder>" and " [<name> <hint>]" per option.
  std::string usage() const;

  // The folder, with every option applied on the way; none when the
  // arguments (program name not included) do not fit: an unknown option, a
  // value missing or refused, no folder, or a second one.
  std::optional<std::string> parse(std::span<const std::string> arguments) const;

  // The whole program: parses the arguments, calls `writeModel` on the
  // folder, which writes the model and gives the clip's samples, and writes
  // them to "<folder>/clip.f32". Exit status 1 with the usage line, or with
  // the error's text, on standard error when anything fails.
  using ModelWriter = std::function<std::vector<float>(const std::string& folder)>;
  int run(int argc, char** argv, const ModelWriter& writeModel) const;
};

}  // namespace ostrel
