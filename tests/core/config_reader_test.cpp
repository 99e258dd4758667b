// Strict configuration reading and the model-file rules: regular files
// only, with a size bound.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "OstrelCore/JSONConfigReader.h"
#include "OstrelCore/ModelFiles.h"

namespace fs = std::filesystem;
using namespace ostrel;
using nlohmann::json;

namespace {

// Returns the text of the exception f throws. A call that throws nothing yields a marker that
// matches no expected message, so a missing refusal fails the comparison instead of passing
// unnoticed.
std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// Holds one key for each getter plus the awkward values: an explicit null, 18446744073709551615
// (2^64 - 1, beyond int64_t), and 2.0, which is whole in value but written as a real.
const json kDoc = json::parse(R"({
  "encoder": {"d_model": 32, "ratio": 2, "scale": 0.5, "name": "rel_pos", "bias": true,
              "sizes": [1, 2, 3], "names": ["a", "b"], "gone": null, "big": 18446744073709551615,
              "whole": 2.0},
  "list": []
})");

}  // namespace

TEST(JSONConfigReader, TypedGettersNullIsAbsentIntegersServeAsReals) {
  JSONConfigReader root(kDoc, "config.json");
  JSONConfigReader e = root.object("encoder");
  EXPECT_EQ(e.integer("d_model"), 32);
  EXPECT_DOUBLE_EQ(e.real("ratio"), 2.0);
  EXPECT_FLOAT_EQ(e.real32("scale"), 0.5f);
  EXPECT_EQ(e.text("name"), "rel_pos");
  EXPECT_TRUE(e.boolean("bias"));
  EXPECT_EQ(e.integerList("sizes"), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(e.textList("names"), (std::vector<std::string>{"a", "b"}));
  // An explicit null and a key that is not there look the same to the optional getters, and has()
  // agrees with them.
  EXPECT_FALSE(e.optInteger("gone").has_value());
  EXPECT_FALSE(e.optText("missing").has_value());
  EXPECT_FALSE(e.has("gone"));
  EXPECT_TRUE(e.has("d_model"));
  EXPECT_EQ(e.optReal("missing").value_or(0.97), 0.97);
  EXPECT_FALSE(root.optObject("nothing").has_value());
  // A list that is present but empty comes back as an empty list, not as an absent value.
  EXPECT_TRUE(root.optIntegerList("list")->empty());
}

TEST(JSONConfigReader, ErrorsNameTheFileAndKeyPath) {
  JSONConfigReader root(kDoc, "config.json");
  JSONConfigReader e = root.object("encoder");
  // Each row runs one read and expects the complete message: file name, dotted key path, then the
  // rule broken. Null counts as missing for a required key, and the optional getters still refuse
  // a value of the wrong type. Conversion goes one way only: the integer 2 serves as a real, but
  // the real 2.0 is refused as an integer.
  const struct {
    std::function<void()> read;
    const char* message;
  } cases[] = {
      {[&] { e.integer("missing"); }, "config.json: missing required key \"encoder.missing\""},
      {[&] { e.text("gone"); }, "config.json: missing required key \"encoder.gone\""},
      {[&] { e.integer("scale"); }, "config.json: \"encoder.scale\" must be an integer"},
      {[&] { e.integer("whole"); }, "config.json: \"encoder.whole\" must be an integer"},
      {[&] { e.integer("big"); }, "config.json: \"encoder.big\" must be an integer"},
      {[&] { e.real("name"); }, "config.json: \"encoder.name\" must be a number"},
      {[&] { e.optText("d_model"); }, "config.json: \"encoder.d_model\" must be a string"},
      {[&] { e.boolean("d_model"); }, "config.json: \"encoder.d_model\" must be true or false"},
      {[&] { e.textList("sizes"); }, "config.json: \"encoder.sizes\" must be a list of strings"},
      {[&] { e.optIntegerList("names"); }, "config.json: \"encoder.names\" must be a list of integers"},
      {[&] { e.object("name"); }, "config.json: \"encoder.name\" must be an object"},
      {[&] { JSONConfigReader(json::array(), "tokenizer_config.json"); },
       "tokenizer_config.json: the root must be an object"},
      {[&] { parseConfigJSON("{\"a\": ", "config.json"); }, "config.json: not valid JSON"},
  };
  for (const auto& c : cases) {
    std::string message;
    // Catches ConfigDecodingError alone, so an exception of an unrelated type escapes and fails
    // the test even if its text would match.
    try {
      c.read();
      message = "<no error>";
    } catch (const ConfigDecodingError& err) {
      message = err.what();
    }
    EXPECT_EQ(message, c.message);
  }
}

TEST(ModelFiles, OnlyBoundedRegularFilesAreRead) {
  // The process id keeps test processes running at the same time out of each other's folder; the
  // removal that follows clears what an earlier run with the same id left behind.
  const fs::path dir = fs::temp_directory_path() / ("ostrel_model_files_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "config.json") << "{\"a\": 1}";
  // Opening a FIFO for reading normally blocks until a writer appears, and this one has none, so
  // the file type has to be checked before the open.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  fs::create_symlink(dir / "config.json", dir / "link.json");
  fs::create_directories(dir / "folder");

  // A link to a regular file is followed and read like the file itself.
  EXPECT_EQ(readRegularFile(dir / "config.json"), "{\"a\": 1}");
  EXPECT_EQ(readRegularFile(dir / "link.json"), "{\"a\": 1}");
  // The dangling link reports its missing target, so it reads as "no such file". /dev/zero never
  // ends, so no size bound found by asking for its length would help; its type rules it out. The
  // last row sets a bound of 4 against a file of 8 bytes.
  const struct {
    fs::path path;
    std::uintmax_t bound;
    std::string reason;
  } cases[] = {
      {dir / "absent.json", kMaxConfigFileBytes, "no such file"},
      {dir / "dangling", kMaxConfigFileBytes, "no such file"},
      {dir / "fifo", kMaxConfigFileBytes, "not a regular file"},
      {"/dev/zero", kMaxConfigFileBytes, "not a regular file"},
      {dir / "folder", kMaxConfigFileBytes, "it is a directory"},
      {dir / "config.json", 4, "larger than 4 bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure([&] { readRegularFile(c.path, c.bound); }), "Cannot read " + c.path.string() + ": " + c.reason);
  }
  // The check that does not read the file gives the same message as the reading one.
  EXPECT_EQ(failure([&] { requireRegularFile(dir / "fifo"); }), "Cannot read " + (dir / "fifo").string() + ": not a regular file");
  fs::remove_all(dir);
}
