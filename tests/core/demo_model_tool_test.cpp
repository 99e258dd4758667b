// The frame of the demo-model programs: the clip's byte layout, the shared
// command line and the whole run.

#include <gtest/gtest.h>

#include <unistd.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "OstrelCore/AudioPCM.h"
#include "OstrelCore/DemoModelTool.h"

namespace fs = std::filesystem;
using namespace ostrel;

namespace {

// Binary mode keeps the bytes untranslated, so they can be compared one for one with kBytes.
std::vector<std::uint8_t> readBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Samples whose bytes differ in every position, so a swapped or host-order
// write shows on a big-endian host and a shifted one everywhere.
const std::vector<float> kSamples = {1.0f, -2.5f, 0.3f, -0.0f, 1e-45f};
// The little-endian float32 form of kSamples, in the same order. For example, -2.5 is 0xC0200000,
// stored low byte first as 00 00 20 C0.
const std::vector<std::uint8_t> kBytes = {
    0x00, 0x00, 0x80, 0x3f,  // 1.0
    0x00, 0x00, 0x20, 0xc0,  // -2.5
    0x9a, 0x99, 0x99, 0x3e,  // 0.3
    0x00, 0x00, 0x00, 0x80,  // -0.0
    0x01, 0x00, 0x00, 0x00,  // the smallest subnormal
};

// A scratch folder that is emptied on construction and removed on destruction, even when an ASSERT
// leaves the test early. The path depends only on the process id, so two instances alive at once
// in one process would share it, and the second would wipe the first's files.
struct TempDir {
  TempDir() : path(fs::temp_directory_path() / ("demo_model_tool_" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// What the options of a lumbrac- or saffrin-style tool set.
struct Chosen {
  std::optional<std::string> quantMode;
  double seconds = 2.0;
  std::string promptEnd;
  int loops = 0;
};

// Builds a tool whose options write into `chosen` as they are parsed. The callbacks hold a
// reference to it, so `chosen` must outlive the returned tool.
DemoModelTool toolFor(Chosen& chosen) {
  return {.program = "demo_tool",
          .options = {quantizeOption(chosen.quantMode), clipSecondsOption(chosen.seconds),
                      choiceOption("--prompt-end", {"punctuation", "language"},
                                   [&](const std::string& end) { chosen.promptEnd = end; }),
                      flagOption("--loop", [&] { ++chosen.loops; })},
          .transcript = "hello from the frame"};
}

}  // namespace

TEST(DemoModelTool, ClipBytesAreLittleEndianFloat32) {
  EXPECT_EQ(encodeFloat32LEPCM(kSamples), kBytes);
  EXPECT_TRUE(encodeFloat32LEPCM({}).empty());
  // The services read what the tools write.
  const std::vector<float> back = decodeFloat32LEPCM(kBytes);
  ASSERT_EQ(back.size(), kSamples.size());
  // Compared as bit patterns because == treats -0.0 and 0.0 as equal and would miss a lost sign.
  for (size_t i = 0; i < back.size(); ++i) EXPECT_EQ(std::bit_cast<uint32_t>(back[i]), std::bit_cast<uint32_t>(kSamples[i]));

  TempDir dir;
  writeFloat32LEClip(dir.path / "clip.f32", kSamples);
  EXPECT_EQ(readBytes(dir.path / "clip.f32"), kBytes);
  // The writer does not create parent folders: a path inside a missing one throws.
  EXPECT_THROW(writeFloat32LEClip(dir.path / "missing" / "clip.f32", kSamples), std::runtime_error);
}

TEST(DemoModelTool, ArgumentsTable) {
  // An empty optional is what parse() returns for arguments that do not fit; naming it makes the
  // refused rows readable.
  const std::optional<std::string> refused;
  // Options may stand before or after the folder, and a flag may be repeated, each use counting
  // once more. Clip seconds include both ends, 0 and 1200, while 1200.5, trailing text as in "2s",
  // nan and inf are refused. Exactly one folder is required, and an option that takes a value does
  // not accept the next option as that value, as in "--prompt-end --loop".
  const struct {
    std::vector<std::string> arguments;
    std::optional<std::string> folder;
    std::optional<std::string> quantMode = std::nullopt;
    double seconds = 2.0;
    std::string promptEnd = "";
    int loops = 0;
  } cases[] = {
      {{"out"}, "out"},
      {{"out", "--quantize", "mxfp4", "--clip-seconds", "1.5"}, "out", "mxfp4", 1.5},
      {{"--quantize", "affine", "out"}, "out", "affine"},
      {{"--clip-seconds", "0", "out"}, "out", std::nullopt, 0.0},
      {{"out", "--clip-seconds", "1200"}, "out", std::nullopt, 1200.0},
      {{"out", "--prompt-end", "language", "--loop"}, "out", std::nullopt, 2.0, "language", 1},
      {{"out/", "--loop", "--loop"}, "out/", std::nullopt, 2.0, "", 2},
      {{}, refused},
      {{"--loop"}, refused},
      {{"a", "b"}, refused},
      {{"--out"}, refused},
      {{"--bogus", "out"}, refused},
      {{"out", "--quantize"}, refused},
      {{"out", "--quantize", "int8"}, refused},
      {{"out", "--prompt-end", "--loop"}, refused},
      {{"out", "--clip-seconds", "-1"}, refused},
      {{"out", "--clip-seconds", "1200.5"}, refused},
      {{"out", "--clip-seconds", "abc"}, refused},
      {{"out", "--clip-seconds", "2s"}, refused},
      {{"out", "--clip-seconds", ""}, refused},
      {{"out", "--clip-seconds", "nan"}, refused},
      {{"out", "--clip-seconds", "inf"}, refused},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const std::string& a : c.arguments) label += " [" + a + "]";
    SCOPED_TRACE(label);
    // Fresh for each row, since the loop count adds up and values set by one row would otherwise
    // show in the next.
    Chosen chosen;
    EXPECT_EQ(toolFor(chosen).parse(c.arguments), c.folder);
    // For refused arguments only the empty result is promised; what the options stored along the
    // way is not checked.
    if (!c.folder) continue;
    EXPECT_EQ(chosen.quantMode, c.quantMode);
    EXPECT_EQ(chosen.seconds, c.seconds);
    EXPECT_EQ(chosen.promptEnd, c.promptEnd);
    EXPECT_EQ(chosen.loops, c.loops);
  }
}

TEST(DemoModelTool, UsageLineComesFromTheOptions) {
  Chosen chosen;
  EXPECT_EQ(toolFor(chosen).usage(),
            "Usage: demo_tool <folder> [--quantize affine|mxfp4] [--clip-seconds 2] "
            "[--prompt-end punctuation|language] [--loop]");
  // With no options, the usage line ends after the folder.
  const DemoModelTool bare{.program = "bare", .options = {}, .transcript = std::nullopt};
  EXPECT_EQ(bare.usage(), "Usage: bare <folder>");
}

TEST(DemoModelTool, RunWritesTheModelAndItsClip) {
  TempDir dir;
  const std::string folder = (dir.path / "model").string();
  Chosen chosen;
  const DemoModelTool tool = toolFor(chosen);
  std::vector<std::string> written;
  // Stands in for a model writer: it records the folder it was given, creates it and returns the
  // clip's samples. It has to create the folder because run() puts clip.f32 there afterwards, and
  // writing a clip into a missing folder throws.
  const auto writer = [&](const std::string& f) {
    written.push_back(f);
    fs::create_directories(f);
    return kSamples;
  };
  // Turns the strings into the argc and argv of a main function. `arguments` is taken by value, so
  // the non-const pointers stay valid for the whole call. The first entry is the program name, and
  // no null pointer closes the array.
  const auto run = [&](std::vector<std::string> arguments, const DemoModelTool::ModelWriter& write) {
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(a.data());
    return tool.run(static_cast<int>(argv.size()), argv.data(), write);
  };

  testing::internal::CaptureStdout();
  EXPECT_EQ(run({"demo_tool", folder, "--clip-seconds", "3"}, writer), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Wrote " + folder + " (transcript: \"hello from the frame\") and " + folder + "/clip.f32\n");
  // The writer ran exactly once and received the folder as it was typed.
  EXPECT_EQ(written, std::vector<std::string>{folder});
  EXPECT_EQ(chosen.seconds, 3.0);
  EXPECT_EQ(readBytes(fs::path(folder) / "clip.f32"), kBytes);

  // Arguments that do not fit never reach the writer.
  testing::internal::CaptureStderr();
  EXPECT_EQ(run({"demo_tool", folder, "extra"}, writer), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), tool.usage() + "\n");
  // Still the single call from the successful run above.
  EXPECT_EQ(written.size(), 1u);

  // A writer's failure is reported, not thrown.
  testing::internal::CaptureStderr();
  // The exit code is 1, and the exception's text alone goes to stderr, followed by a newline.
  EXPECT_EQ(run({"demo_tool", folder}, [](const std::string&) -> std::vector<float> {
              throw std::runtime_error("no room");
            }),
            1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "no room\n");
}
