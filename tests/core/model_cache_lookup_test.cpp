// The shared model-cache lookup under two configurations: one that wants
// checkpoint files in a snapshot and orders candidates by name (as vortel
// does), one that takes any folder in listing order and fails on an
// unreadable date (as saffrin does).

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OstrelCore/ModelCacheLookup.h"

namespace fs = std::filesystem;
using ostrel::RepositoryID;
using ostrel::SnapshotRules;

namespace {

// The error_code overloads make a missing or unreadable folder count as holding no weights instead
// of throwing. A name such as ".hidden.safetensors" matches, since its extension is still
// ".safetensors".
bool holdsWeights(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".safetensors") return true;
  }
  return false;
}

// The flags differ between the two sets: the first orders by name and tolerates an unreadable
// date, the second keeps the listing order and fails on one.
const SnapshotRules kWeightsByName{holdsWeights, holdsWeights, true, false};
const SnapshotRules kFoldersListed{[](const fs::path& p) { return ostrel::anythingAt(p); },
                                   [](const fs::path& p) {
                                     std::error_code ec;
                                     // is_directory() follows symbolic links, so a link to a
                                     // folder passes; an error gives false.
                                     return fs::is_directory(p, ec);
                                   },
                                   false, true};

class CacheLookup : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() replaces the X's in place, so it needs a writable buffer, and `pattern` holds the
    // real path afterwards.
    std::string pattern = (fs::temp_directory_path() / "cache-lookup-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
    // Copied into a string because setenv() may invalidate the pointer from getenv().
    if (const char* home = std::getenv("HOME")) savedHome = home;
    // HOME is redirected before hubFolder() is asked for the repository path, so that a path built
    // from it falls inside the temporary folder.
    setenv("HOME", (root / "home").c_str(), 1);
    repo = RepositoryID{"org", "m"}.hubFolder();
  }
  void TearDown() override {
    // An empty optional means HOME was not set at all, which is restored as unset and not as an
    // empty value.
    if (savedHome) {
      setenv("HOME", savedHome->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    fs::remove_all(root);
  }

  // A snapshot holding `file`, modified `age` hours before a fixed moment.
  fs::path snapshot(const std::string& name, const std::string& file, int age) {
    const fs::path p = repo / "snapshots" / name;
    fs::create_directories(p);
    if (!file.empty()) std::ofstream(p / file) << "x";
    // The date is set last, because creating a file in a folder updates the folder's own
    // modification time.
    fs::last_write_time(p, kMoment - std::chrono::hours(age));
    return p;
  }
  fs::path refsMain() {
    // Creates the parent folder alone; each case puts its own kind of entry at "main", or none.
    fs::create_directories(repo / "refs");
    return repo / "refs" / "main";
  }

  // Taken once per fixture, so two snapshots given the same age get exactly equal dates.
  const fs::file_time_type kMoment = fs::file_time_type::clock::now();
  fs::path root, repo;
  std::optional<std::string> savedHome;
};

}  // namespace

TEST_F(CacheLookup, RefsMainIsReadOnlyAsASmallRegularFile) {
  const fs::path pinned = snapshot("pinned", "model.safetensors", 50);
  const fs::path newer = snapshot("newer", "model.safetensors", 1);
  const fs::path bare = snapshot("bare", "", 0);  // no checkpoint files; newest folder

  struct Case {
    const char* name;
    std::function<void(const fs::path& ref)> make;
    // Where the revision is unusable the two rules fall back differently: by weights to `newer`, 1
    // hour old, and by folders to `bare`, which is the newest but holds no checkpoint.
    fs::path byWeights, byFolders;
  };
  auto text = [](const std::string& t) {
    // Captures the text by value, since the returned function runs after the argument has gone.
    return [t](const fs::path& ref) { std::ofstream(ref, std::ios::binary) << t; };
  };
  // A FIFO without a writer would block on opening and /dev/zero never ends, so the kind of file
  // has to be known before it is read. For the bound, 6 bytes of "pinned" plus kMaxRevisionBytes -
  // 6 line breaks make exactly kMaxRevisionBytes, which is accepted and trimmed. The NUL case
  // gives its length of 8, as the literal would otherwise end at the NUL.
  const std::vector<Case> cases = {
      {"absent", [](const fs::path&) {}, newer, bare},
      {"revision and line break", text("pinned\r\n"), pinned, pinned},
      {"revision without weights", text("bare"), newer, bare},
      {"missing revision", text("gone"), newer, bare},
      {"a FIFO", [](const fs::path& ref) { ASSERT_EQ(mkfifo(ref.c_str(), 0600), 0); }, newer, bare},
      {"a link to /dev/zero", [](const fs::path& ref) { fs::create_symlink("/dev/zero", ref); }, newer, bare},
      {"a directory", [](const fs::path& ref) { fs::create_directory(ref); }, newer, bare},
      {"a dangling link", [](const fs::path& ref) { fs::create_symlink("nowhere", ref); }, newer, bare},
      {"over the size bound", text("pinned" + std::string(ostrel::kMaxRevisionBytes, ' ')), newer, bare},
      {"just under the size bound", text("pinned" + std::string(ostrel::kMaxRevisionBytes - 6, '\n')), pinned,
       pinned},
      {"not UTF-8", text("pinned\xFF"), newer, bare},
      {"a path", text("../snapshots/pinned"), newer, bare},
      {"a NUL inside", text(std::string("pinned\0x", 8)), newer, bare},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case left; a link is deleted itself, not its target.
    fs::remove_all(repo / "refs");
    c.make(refsMain());
    EXPECT_EQ(ostrel::hubSnapshot(repo, kWeightsByName), c.byWeights);
    EXPECT_EQ(ostrel::hubSnapshot(repo, kFoldersListed), c.byFolders);
  }
}

TEST_F(CacheLookup, NewestSnapshot) {
  EXPECT_EQ(ostrel::hubSnapshot(repo, kWeightsByName), std::nullopt);  // no repository folder
  fs::create_directories(repo);
  EXPECT_EQ(ostrel::hubSnapshot(repo, kFoldersListed), std::nullopt);  // no snapshots folder

  // `a` and `b` tie at 3 hours and beat `old` at 9. The two newer entries must be passed over:
  // ".hidden" for its name and "file.safetensors" for not being a folder.
  snapshot("old", "model.safetensors", 9);
  const fs::path b = snapshot("b", "model.safetensors", 3);
  const fs::path a = snapshot("a", ".hidden.safetensors", 3);
  snapshot(".hidden", "model.safetensors", 0);
  std::ofstream(repo / "snapshots" / "file.safetensors") << "x";
  // Equal dates: the first by name wins.
  EXPECT_EQ(ostrel::newestSnapshot(repo / "snapshots", kWeightsByName), a);
  // With `a` gone a single newest candidate is left, so the result by listing order does not
  // depend on how the file system lists the folders.
  fs::remove_all(a);
  EXPECT_EQ(ostrel::newestSnapshot(repo / "snapshots", kFoldersListed), b);

  // A link to a folder is one, dated by its target.
  const fs::path target = root / "elsewhere";
  fs::create_directories(target);
  std::ofstream(target / "model.safetensors") << "x";
  // Newer than `b` by 3 hours, so the link has to win under both rules.
  fs::last_write_time(target, kMoment);
  fs::create_directory_symlink(target, repo / "snapshots" / "linked");
  for (const SnapshotRules* rules : {&kWeightsByName, &kFoldersListed}) {
    EXPECT_EQ(ostrel::newestSnapshot(repo / "snapshots", *rules), repo / "snapshots" / "linked");
  }
}

TEST(RepositoryIDs, SplitAndStayInsideTheCache) {
  struct Case {
    std::string spec;
    // The expected owner and name with nested names allowed and with a single name component
    // required; "org/a/b" is the case where they differ.
    std::optional<std::pair<std::string, std::string>> nested, single;
  };
  using P = std::pair<std::string, std::string>;
  // Leading slashes are skipped, but an empty or ".." component further on rejects the whole text,
  // so that a name cannot lead out of the cache folder. The NUL case again gives its length, 7.
  const std::vector<Case> cases = {
      {"org/m", P{"org", "m"}, P{"org", "m"}},
      {"//org/m", P{"org", "m"}, P{"org", "m"}},
      {"org/a/b", P{"org", "a/b"}, std::nullopt},
      {"org//b", std::nullopt, std::nullopt},
      {"org/a/", std::nullopt, std::nullopt},
      {"org/..", std::nullopt, std::nullopt},
      {"../m", std::nullopt, std::nullopt},
      {"org/a/../b", std::nullopt, std::nullopt},
      {"org/", std::nullopt, std::nullopt},
      {"name", std::nullopt, std::nullopt},
      {"//", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {std::string("org/m\0x", 7), std::nullopt, std::nullopt},
  };
  auto pieces = [](const std::optional<RepositoryID>& id) -> std::optional<P> {
    if (!id) return std::nullopt;
    return P{id->owner, id->name};
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pieces(RepositoryID::parse(c.spec, true)), c.nested) << c.spec;
    EXPECT_EQ(pieces(RepositoryID::parse(c.spec, false)), c.single) << c.spec;
  }
}

TEST(TildeExpansion, HomeAndUsers) {
  std::optional<std::string> saved;
  if (const char* home = std::getenv("HOME")) saved = home;
  struct Case {
    const char* home;
    const char* path;
    std::string want;
  };
  // A slash at the end of HOME is not doubled, so "/h/u/" with "~/x" gives "/h/u/x". A tilde that
  // is not first and an unknown user are left as they stand. The last case expects the root
  // account's home to be /root.
  const std::vector<Case> cases = {
      {"/h/u", "~", "/h/u"},           {"/h/u", "~/x/y", "/h/u/x/y"},  {"/h/u/", "~/x", "/h/u/x"},
      {"/", "~/x", "/x"},              {"/h/u", "a/~/b", "a/~/b"},     {"/h/u", "", ""},
      {"/h/u", "~nosuchuser-ostrel/x", "~nosuchuser-ostrel/x"},       {"/h/u", "~root/x", "/root/x"},
  };
  for (const Case& c : cases) {
    setenv("HOME", c.home, 1);
    EXPECT_EQ(ostrel::expandTilde(c.path), c.want) << c.home << " " << c.path;
  }
  // HOME belongs to the whole process, so later tests would otherwise see the last case's value.
  if (saved) {
    setenv("HOME", saved->c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}
