#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "qwen_audio_common/LocalModelResolver.h"
#include "tests/vortel/fixtures.h"

using namespace qwen_audio_common;
namespace fs = std::filesystem;

namespace {

// A temporary home (for the hub cache and "~") and custom cache root; the
// environment is restored afterwards.
class ModelLookup : public testing::Test {
 protected:
  void SetUp() override {
    home = root / "home";
    custom = root / "custom";
    fs::create_directories(home);
    saveEnv("HOME", savedHome);
    saveEnv("QWEN3_CACHE_DIR", savedCache);
    setenv("HOME", home.c_str(), 1);
    unsetenv("QWEN3_CACHE_DIR");
  }
  void TearDown() override {
    restoreEnv("HOME", savedHome);
    restoreEnv("QWEN3_CACHE_DIR", savedCache);
  }

  static void saveEnv(const char* name, std::optional<std::string>& slot) {
    if (const char* v = std::getenv(name)) slot = v;
  }
  static void restoreEnv(const char* name, const std::optional<std::string>& slot) {
    if (slot) {
      setenv(name, slot->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }

  // A folder with one file in it; `age` hours before a fixed moment.
  static fs::path folder(const fs::path& path, const std::string& file = "model.safetensors",
                         std::optional<int> age = std::nullopt) {
    fs::create_directories(path);
    if (!file.empty()) std::ofstream(path / file) << "x";
    if (age) stamp(path, *age);
    return path;
  }
  static void stamp(const fs::path& path, int hoursAgo) {
    static const auto moment = fs::file_time_type::clock::now();
    fs::last_write_time(path, moment - std::chrono::hours(hoursAgo));
  }

  fs::path hub(const std::string& owner, const std::string& name) const {
    return home / ".cache" / "huggingface" / "hub" / ("models--" + owner + "--" + name);
  }
  static void writeRef(const fs::path& repo, const std::string& text) {
    fs::create_directories(repo / "refs");
    std::ofstream(repo / "refs" / "main", std::ios::binary) << text;
  }

  static std::string failure(const std::string& spec) {
    try {
      LocalModelResolver::resolve(spec);
    } catch (const ResolverError& e) {
      return e.what();
    }
    return "resolved";
  }

  vortel_test::TempDir temp;
  fs::path root = temp.path;
  fs::path home, custom;
  std::optional<std::string> savedHome, savedCache;
};

std::string expected(const std::string& spec) {
  return "Expected a local directory or Hugging Face repo id, got: " + spec;
}
std::string notLocal(const std::string& spec) {
  return "Model " + spec + " was not found locally. Download it first or point --model to a local directory.";
}

}  // namespace

TEST_F(ModelLookup, ExistingPathsComeBackAsTheyAre) {
  folder(home / "models", "notes.txt");
  // Even a file, and with the tilde expanded.
  EXPECT_EQ(LocalModelResolver::resolve("~/models/notes.txt"), home / "models" / "notes.txt");
  EXPECT_EQ(LocalModelResolver::resolve("~"), home);
  EXPECT_EQ(LocalModelResolver::resolve(root.string()), root);
}

TEST_F(ModelLookup, ModelNamesThatAreNoIds) {
  for (const char* spec : {"just-a-name", "owner/", "", "../x", "a/../b", "a/./b", "./b", "a//b",
                                 "a/b/", "a/b/..", "//a"}) {
    SCOPED_TRACE(spec);
    EXPECT_EQ(failure(spec), expected(spec));
  }
  // Leading slashes do not change the id; the message keeps the text as given.
  folder(hub("org", "m") / "snapshots" / "s1");
  EXPECT_EQ(LocalModelResolver::resolve("//org/m"), hub("org", "m") / "snapshots" / "s1");
  EXPECT_EQ(failure("~/org/none"), notLocal("~/org/none"));
}

TEST_F(ModelLookup, HubCacheFollowsRefsMainOrTakesTheNewestSnapshot) {
  const fs::path repo = hub("org", "m");
  folder(repo / "snapshots" / "older", "model.safetensors", 5);
  folder(repo / "snapshots" / "newer", "model.safetensors", 1);
  folder(repo / "snapshots" / "empty", "readme.md", 0);
  folder(repo / "snapshots" / ".hidden", "model.safetensors", -10);
  folder(repo / "snapshots" / "caseonly", "model.SAFETENSORS", -5);
  folder(repo / "elsewhere", "model.safetensors", -20);
  const fs::path snapshots = repo / "snapshots";

  struct Case {
    const char* name;
    std::optional<std::string> ref;
    fs::path want;
  };
  const std::vector<Case> cases = {
      {"no refs/main", std::nullopt, snapshots / "newer"},
      {"ref with a line break", "older\n", snapshots / "older"},
      {"ref with spaces and CR LF", "  older \r\n", snapshots / "older"},
      {"ref to a snapshot without checkpoint", "empty", snapshots / "newer"},
      {"ref to a missing snapshot", "gone", snapshots / "newer"},
      {"ref that is a path", "../elsewhere", snapshots / "newer"},
      {"ref with a slash", "older/", snapshots / "newer"},
      {"ref that is a dot", ".", snapshots / "newer"},
      {"ref not UTF-8", "older\xFF", snapshots / "newer"},
      {"empty ref", "\n", snapshots / "newer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(repo / "refs");
    if (c.ref) writeRef(repo, *c.ref);
    EXPECT_EQ(LocalModelResolver::resolve("org/m"), c.want);
  }
}

TEST_F(ModelLookup, RefsMainThatIsNoSmallRegularFileIsNotRead) {
  const fs::path repo = hub("org", "m");
  folder(repo / "snapshots" / "older", "model.safetensors", 5);
  const fs::path newer = folder(repo / "snapshots" / "newer", "model.safetensors", 1);
  fs::create_directories(repo / "refs");
  const fs::path ref = repo / "refs" / "main";

  // A FIFO: reading it would block start-up until a writer comes. A writer
  // that offers "older" the moment a reader opens it keeps this test short
  // either way, and shows whether the FIFO was read.
  ASSERT_EQ(mkfifo(ref.c_str(), 0600), 0);
  std::atomic<bool> resolved{false};
  std::thread writer([&] {
    while (!resolved) {
      const int fd = open(ref.c_str(), O_WRONLY | O_NONBLOCK);  // fails until a reader is there
      if (fd >= 0) {
        (void)!write(fd, "older", 5);
        close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const fs::path found = LocalModelResolver::resolve("org/m");
  resolved = true;
  writer.join();
  // Fatal: with the FIFO read, the device below would be read too.
  ASSERT_EQ(found, newer);

  // A revision padded past the bound of a ref is no revision.
  fs::remove(ref);
  std::ofstream(ref, std::ios::binary) << "older" << std::string(8192, ' ');
  ASSERT_EQ(LocalModelResolver::resolve("org/m"), newer);
  // A link to a device (/dev/zero would read without end).
  fs::remove(ref);
  fs::create_symlink("/dev/zero", ref);
  EXPECT_EQ(LocalModelResolver::resolve("org/m"), newer);
}

TEST_F(ModelLookup, EqualDatesKeepTheFirstListedAndHiddenFilesCount) {
  const fs::path repo = hub("org", "same");
  folder(repo / "snapshots" / "b", "model.safetensors", 3);
  folder(repo / "snapshots" / "a", ".hidden.safetensors", 3);
  EXPECT_EQ(LocalModelResolver::resolve("org/same"), repo / "snapshots" / "a");
}

TEST_F(ModelLookup, RepositoryWithoutUsableSnapshotsIsNotFound) {
  fs::create_directories(hub("org", "bare"));
  EXPECT_EQ(failure("org/bare"), notLocal("org/bare"));
  folder(hub("org", "bare") / "snapshots" / "s", "readme.md");
  writeRef(hub("org", "bare"), "s");
  EXPECT_EQ(failure("org/bare"), notLocal("org/bare"));
}

TEST_F(ModelLookup, CustomCacheComesFirstWhenSet) {
  folder(hub("org", "m") / "snapshots" / "s1");
  const fs::path direct = custom / "qwen3-speech" / "models" / "org" / "m";

  // Unset or blank: only the hub cache counts.
  folder(direct);
  EXPECT_EQ(LocalModelResolver::resolve("org/m"), hub("org", "m") / "snapshots" / "s1");
  setenv("QWEN3_CACHE_DIR", " \t\n", 1);
  EXPECT_EQ(LocalModelResolver::resolve("org/m"), hub("org", "m") / "snapshots" / "s1");

  setenv("QWEN3_CACHE_DIR", custom.c_str(), 1);
  EXPECT_EQ(LocalModelResolver::resolve("org/m"), direct);

  // Without checkpoints of its own, the cache-key folder, then the newest
  // qualifying subfolder of the model folder.
  fs::remove(direct / "model.safetensors");
  folder(direct / "v1", "model.safetensors", 4);
  folder(direct / "v2", "model.safetensors", 2);
  folder(direct / "v3", "notes.txt", 0);
  EXPECT_EQ(LocalModelResolver::resolve("org/m"), direct / "v2");
  const fs::path keyed = folder(custom / "qwen3-speech" / "org_m");
  EXPECT_EQ(LocalModelResolver::resolve("org/m"), keyed);

  // A model folder with nothing usable falls through to the hub.
  fs::remove_all(keyed);
  fs::remove_all(direct / "v1");
  fs::remove_all(direct / "v2");
  EXPECT_EQ(LocalModelResolver::resolve("org/m"), hub("org", "m") / "snapshots" / "s1");

  // A name with further slashes is a path below the owner.
  const fs::path nested = folder(custom / "qwen3-speech" / "models" / "org" / "a" / "b");
  EXPECT_EQ(LocalModelResolver::resolve("org/a/b"), nested);
}

TEST(ModelLookupKey, SanitizesRepositoryIds) {
  struct Case {
    std::string id, key;
  };
  for (const Case& c : {Case{"Org/Qwen3-ASR-0.6B", "Org_Qwen3-ASR-0.6B"}, Case{"o/na me", "o_na_me"},
                        Case{"o/n\xC3\xA9x", "o_n_x"}, Case{"o/ne\xCC\x81x", "o_ne_x"},
                        Case{"._o/n_.", "o_n"}, Case{"._/._", "model"}, Case{"", "model"}}) {
    EXPECT_EQ(LocalModelResolver::sanitizedCacheKey(c.id), c.key) << c.id;
  }
}
