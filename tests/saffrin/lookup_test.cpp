// Model lookup in a temporary HOME holding hub trees with set dates.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "saffrin/CohereModelResolver.h"
#include "saffrin/SaffrinError.h"

namespace fs = std::filesystem;
using saffrin::CohereModelResolver;
using saffrin::SaffrinError;

namespace {

// HOME and the working directory belong to the whole process, so tests on this fixture must not
// run side by side in one process. Each test gets a new root with an empty home and an empty
// working directory.
class Lookup : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "saffrin-lookup-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer,
    // and tmpl holds the real name afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = fs::path(tmpl);
    home_ = root_ / "home";
    work_ = root_ / "work";
    fs::create_directories(home_);
    fs::create_directories(work_);
    // The value is copied into a string before setenv, which may invalidate the pointer from
    // getenv. An unset HOME leaves savedHome_ empty, so that TearDown can tell it from one set to
    // an empty text.
    if (const char* h = std::getenv("HOME")) savedHome_ = h;
    setenv("HOME", home_.c_str(), 1);
    savedCwd_ = fs::current_path();
    fs::current_path(work_);
  }

  void TearDown() override {
    // Leaves the work folder first, since remove_all below deletes it and the process would be
    // left in a directory that is gone.
    fs::current_path(savedCwd_);
    if (savedHome_) {
      setenv("HOME", savedHome_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    fs::remove_all(root_);
  }

  fs::path repo(const std::string& folder) { return home_ / ".cache" / "huggingface" / "hub" / folder; }

  // A snapshot folder dated `age` seconds before a fixed moment.
  fs::path snapshot(const std::string& folder, const std::string& revision, int age) {
    fs::path p = repo(folder) / "snapshots" / revision;
    fs::create_directories(p);
    // The date is set last, as creating entries in a folder changes its time. A smaller age means
    // newer, and 0 is the newest date this helper gives.
    fs::last_write_time(p, kBase - std::chrono::seconds(age));
    return p;
  }

  void refsMain(const std::string& folder, const std::string& text) {
    fs::create_directories(repo(folder) / "refs");
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // test resolves anything. An earlier refs/main is overwritten.
    std::ofstream(repo(folder) / "refs" / "main", std::ios::binary) << text;
  }

  // Returns the message of a refusal and checks its kind on the way. If the spec resolves after
  // all, the failure is recorded and the empty string returned makes the caller's comparison fail
  // as well.
  std::string failure(const std::string& spec) {
    try {
      CohereModelResolver::resolve(spec);
    } catch (const SaffrinError& e) {
      EXPECT_EQ(e.kind(), SaffrinError::Kind::invalidModelSpec);
      return e.what();
    }
    ADD_FAILURE() << spec << " resolved";
    return "";
  }

  // The long form, used for specs that contain a slash and so could name a repository. A plain
  // name such as "missing-model" gets the short form without the part in brackets.
  static std::string notFound(const std::string& spec) {
    return "Unable to resolve Cohere model spec: " + spec +
           " (not found on disk and no local Hugging Face snapshot was available)";
  }

  // Taken once for each test, so snapshot ages are compared against one moment and not against a
  // clock that moves on between calls.
  const fs::file_time_type kBase = fs::file_time_type::clock::now();
  fs::path root_, home_, work_, savedCwd_;
  std::optional<std::string> savedHome_;
};

}  // namespace

TEST_F(Lookup, PathsOnDisk) {
  fs::create_directories(home_ / "models" / "cohere");
  EXPECT_EQ(CohereModelResolver::resolve("~/models/cohere"), home_ / "models" / "cohere");
  // fs::path treats "cohere/" and "cohere" as different, so this also shows that the trailing
  // slash is removed from the result.
  EXPECT_EQ(CohereModelResolver::resolve("~/models/cohere/"), home_ / "models" / "cohere");
  EXPECT_EQ(CohereModelResolver::resolve("~"), home_);

  // Relative paths start at the working directory; a regular file resolves too.
  fs::create_directories(work_ / "local" / "model");
  std::ofstream(work_ / "plain.bin") << "x";
  EXPECT_EQ(CohereModelResolver::resolve("local/model"), work_ / "local" / "model");
  EXPECT_EQ(CohereModelResolver::resolve("plain.bin"), work_ / "plain.bin");
  EXPECT_EQ(CohereModelResolver::resolve((work_ / "plain.bin").string()), work_ / "plain.bin");

  // owner/name present on disk wins over the hub.
  snapshot("models--local--model", "abc", 0);
  EXPECT_EQ(CohereModelResolver::resolve("local/model"), work_ / "local" / "model");

  // An empty path is the working directory (the program's folder).
  EXPECT_EQ(CohereModelResolver::resolve(""), work_);

  EXPECT_EQ(failure("missing-model"), "Unable to resolve Cohere model spec: missing-model");
  // Folding the text alone would turn "missing/.." into the working directory, which exists. The
  // lookup must fail because "missing" does not.
  EXPECT_EQ(failure("missing/.."), notFound("missing/.."));
  EXPECT_EQ(failure("~nosuchuser-saffrin/x"), notFound("~nosuchuser-saffrin/x"));
}

TEST_F(Lookup, RefsMainNamesTheSnapshot) {
  const fs::path pinned = snapshot("models--CohereLabs--transcribe", "pinned", 100);
  // This snapshot is the more recent one, so getting the pinned one proves that refs/main goes
  // before the date.
  snapshot("models--CohereLabs--transcribe", "newer", 0);
  refsMain("models--CohereLabs--transcribe", "pinned\n");
  EXPECT_EQ(CohereModelResolver::resolve("CohereLabs/transcribe"), pinned);
  // No such absolute path exists, and the spec is then read as a repository id without its leading
  // slash.
  EXPECT_EQ(CohereModelResolver::resolve("/CohereLabs/transcribe"), pinned);
  refsMain("models--CohereLabs--transcribe", " \tpinned\r\n\n");
  EXPECT_EQ(CohereModelResolver::resolve("CohereLabs/transcribe"), pinned);
}

TEST_F(Lookup, NewestSnapshotOtherwise) {
  const std::string folder = "models--o--n";
  snapshot(folder, "old", 300);
  // The expected folder is neither the first nor the last created, and by name it lies between
  // "middle" and "old", so only the date can select it.
  const fs::path newest = snapshot(folder, "new", 100);
  snapshot(folder, "middle", 200);
  // Newer, but hidden, a plain file, or a dangling link: never used.
  snapshot(folder, ".hidden", 0);
  std::ofstream(repo(folder) / "snapshots" / "file") << "x";
  fs::create_symlink(root_ / "nowhere", repo(folder) / "snapshots" / "dangling");

  // Each text must be passed over in favour of the newest snapshot. The path with slashes leads
  // from the snapshots folder back to "old", which exists, and "." and ".." name existing folders
  // too, so a plain existence test would accept them. Dropping the bad byte from the last one
  // would also give "old".
  const std::vector<std::pair<const char*, std::optional<std::string>>> refs = {
      {"no refs/main", std::nullopt},
      {"empty refs/main", ""},
      {"blank refs/main", " \n"},
      {"unknown revision", "feedface\n"},
      {"revision ..", ".."},
      {"revision .", "."},
      {"revision with a slash", "../../models--o--n/snapshots/old"},
      {"revision naming the hidden entry", "x/../old"},
      {"invalid UTF-8", "old\xFF"},
  };
  for (const auto& [name, text] : refs) {
    SCOPED_TRACE(name);
    // Clears the ref of the previous round; an empty optional then means no file at all, unlike an
    // empty text, which still writes one.
    fs::remove_all(repo(folder) / "refs");
    if (text) refsMain(folder, *text);
    EXPECT_EQ(CohereModelResolver::resolve("o/n"), newest);
  }

  // A refs/main that is no regular file is not read (a FIFO would block).
  fs::remove_all(repo(folder) / "refs");
  fs::create_directories(repo(folder) / "refs");
  ASSERT_EQ(mkfifo((repo(folder) / "refs" / "main").c_str(), 0600), 0);
  EXPECT_EQ(CohereModelResolver::resolve("o/n"), newest);

  // A link to a directory counts as a snapshot, dated by its target.
  const fs::path target = root_ / "elsewhere";
  fs::create_directories(target);
  fs::last_write_time(target, kBase);
  fs::create_directory_symlink(target, repo(folder) / "snapshots" / "linked");
  // The result is the path of the link, not of its target. Dated at the base moment, it beats
  // "new", which is 100 seconds older.
  EXPECT_EQ(CohereModelResolver::resolve("o/n"), repo(folder) / "snapshots" / "linked");
}

TEST_F(Lookup, NoUsableSnapshot) {
  EXPECT_EQ(failure("o/absent"), notFound("o/absent"));

  fs::create_directories(repo("models--o--nosnapshots"));
  EXPECT_EQ(failure("o/nosnapshots"), notFound("o/nosnapshots"));

  fs::create_directories(repo("models--o--empty") / "snapshots");
  std::ofstream(repo("models--o--empty") / "snapshots" / "file") << "x";
  // With a plain file and a hidden folder as the only entries, the snapshots folder counts as
  // empty.
  snapshot("models--o--empty", ".git", 0);
  EXPECT_EQ(failure("o/empty"), notFound("o/empty"));

  // Ids that are not owner and name: a trailing slash, or a bare slash.
  EXPECT_EQ(failure("owner/"), notFound("owner/"));
  EXPECT_EQ(failure("nosuch//"), notFound("nosuch//"));
}

TEST_F(Lookup, RepositoryNamesStayInsideTheCache) {
  // "a/b/c" would name the folder c inside models--a--b.
  snapshot("models--a--b/c", "rev", 0);
  // In each pair the folder that simple joining would reach really exists, so the refusal comes
  // from the check of the id and not from a missing folder.
  EXPECT_EQ(failure("a/b/c"), notFound("a/b/c"));
  // "o//n" would give the name "/n".
  snapshot("models--o--/n", "rev", 0);
  EXPECT_EQ(failure("o//n"), notFound("o//n"));
  snapshot("models--o--..", "rev", 0);
  EXPECT_EQ(failure("o/.."), notFound("o/.."));
  snapshot("models--..--n", "rev", 0);
  EXPECT_EQ(failure("../n"), notFound("../n"));
}
