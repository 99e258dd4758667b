/*
 * Runs a command-line program that writes a model folder and its clip. Each option carries a
 * closure that stores its value in the caller's variable; parsing applies these closures as it
 * meets them, so the settings are in place when the model writer is called. Bad arguments and
 * exceptions both end as text on standard error and exit status 1.
 */
#include "OstrelCore/DemoModelTool.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "OstrelCore/Console.h"

namespace ostrel {

std::vector<std::uint8_t> encodeFloat32LEPCM(std::span<const float> samples) {
  std::vector<std::uint8_t> bytes(samples.size() * 4);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto bits = std::bit_cast<std::uint32_t>(samples[i]);
    // Lowest byte first: 1.0f is 0x3F800000 and is stored as 00 00 80 3F.
    for (int b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return bytes;
}

void writeFloat32LEClip(const std::filesystem::path& file, std::span<const float> samples) {
  const std::vector<std::uint8_t> bytes = encodeFloat32LEPCM(samples);
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Covers a failed open as well, because the stream then stays in its failed state through the
  // write.
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

DemoModelOption choiceOption(std::string name, std::vector<std::string> choices,
                             std::function<void(const std::string&)> take) {
  std::string hint;
  // Joins the choices for the usage line, as in "affine|mxfp4". The list must not be empty: an
  // empty hint would make parse treat the option as a flag.
  for (const std::string& c : choices) hint += (hint.empty() ? "" : "|") + c;
  return {std::move(name), std::move(hint),
          [choices = std::move(choices), take = std::move(take)](const std::string& value) {
            if (std::find(choices.begin(), choices.end(), value) == choices.end()) return false;
            take(value);
            return true;
          }};
}

DemoModelOption flagOption(std::string name, std::function<void()> take) {
  return {std::move(name), "", [take = std::move(take)](const std::string&) {
            take();
            return true;
          }};
}

DemoModelOption quantizeOption(std::optional<std::string>& mode) {
  // The closure keeps a reference, so the caller's variable must outlive the option.
  return choiceOption("--quantize", {"affine", "mxfp4"}, [&mode](const std::string& value) { mode = value; });
}

DemoModelOption clipSecondsOption(double& seconds) {
  // The hint "2" is only an example value for the usage line, but being non-empty it also tells
  // parse to take a value.
  return {"--clip-seconds", "2", [&seconds](const std::string& value) {
            double parsed = 0;
            const char* end = value.data() + value.size();
            const auto [stop, error] = std::from_chars(value.data(), end, parsed);
            // Requiring stop to reach the end refuses trailing text such as "2s". The range test
            // is negated so that a parsed NaN, for which both comparisons are false, is refused
            // too.
            if (error != std::errc() || stop != end || !(parsed >= 0 && parsed <= 1200)) return false;
            seconds = parsed;
            return true;
          }};
}

std::string DemoModelTool::usage() const {
  std::string line = "Usage: " + program + " <folder>";
  for (const DemoModelOption& o : options) {
    line += " [" + o.name + (o.valueHint.empty() ? "" : " " + o.valueHint) + "]";
  }
  return line;
}

std::optional<std::string> DemoModelTool::parse(std::span<const std::string> arguments) const {
  std::optional<std::string> folder;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    const auto option =
        std::find_if(options.begin(), options.end(), [&](const DemoModelOption& o) { return o.name == a; });
    if (option != options.end()) {
      const bool takesValue = !option->valueHint.empty();
      if (takesValue && i + 1 == arguments.size()) return std::nullopt;
      // The increment consumes the value, so it is not read again as an option or folder, even if
      // it starts with "--". Options applied before a refusal stay applied.
      if (!option->apply(takesValue ? arguments[++i] : std::string())) return std::nullopt;
    } else if (!folder && !a.starts_with("--")) {
      folder = a;
    } else {
      return std::nullopt;
    }
  }
  return folder;
}

int DemoModelTool::run(int argc, char** argv, const ModelWriter& writeModel) const {
  // Skips the program name, and gives an empty list when argc is 0.
  const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
  const std::optional<std::string> folder = parse(arguments);
  if (!folder) {
    printErrorLine(usage());
    return 1;
  }
  try {
    // Must come before the clip is written: opening a file does not create its folder, so the
    // writer has to leave the folder in place.
    const std::vector<float> clip = writeModel(*folder);
    const std::filesystem::path clipFile = std::filesystem::path(*folder) / "clip.f32";
    writeFloat32LEClip(clipFile, clip);
    if (transcript) {
      printLine("Wrote " + *folder + " (transcript: \"" + *transcript + "\") and " + clipFile.string());
    }
  } catch (const std::exception& e) {
    printErrorLine(e.what());
    return 1;
  }
  return 0;
}

}  // namespace ostrel
