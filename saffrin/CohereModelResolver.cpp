#include "saffrin/CohereModelResolver.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "OstrelCore/ModelFiles.h"
#include "saffrin/SaffrinError.h"
#include "saffrin/UnigramTokenizer.h"

namespace saffrin {

namespace fs = std::filesystem;

fs::path CohereModelResolver::homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string expandTilde(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  const size_t slash = path.find('/');
  const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const std::string rest = slash == std::string::npos ? "" : path.substr(slash);
  if (user.empty()) return CohereModelResolver::homeDirectory().string() + rest;
  if (const passwd* pw = getpwnam(user.c_str()); pw && pw->pw_dir) return std::string(pw->pw_dir) + rest;
  return path;
}

namespace {

// The absolute path without trailing slashes. Dot components are left to
// the file system: "missing/.." must not exist just because ".." would
// cancel "missing".
fs::path directoryLocation(const std::string& path) {
  fs::path p = fs::absolute(fs::path(path));
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

bool existsAt(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// A revision is a commit hash or a branch name; anything longer is no ref.
constexpr std::uintmax_t kMaxRefBytes = 4096;

// A single path component that stays inside its folder.
bool isPlainComponent(const std::string& s) { return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos; }

}  // namespace

fs::path CohereModelResolver::resolve(const std::string& spec) {
  const fs::path location = directoryLocation(expandTilde(spec));
  if (existsAt(location)) return location;
  if (spec.find('/') != std::string::npos) {
    if (auto snapshot = resolveLocalSnapshot(spec)) return *snapshot;
    throw SaffrinError::invalidModelSpec(spec + " (not found on disk and no local Hugging Face snapshot was available)");
  }
  throw SaffrinError::invalidModelSpec(spec);
}

std::optional<fs::path> CohereModelResolver::resolveLocalSnapshot(const std::string& repoID) {
  // Split at the first slash after the first non-empty run; empty pieces
  // are skipped, further slashes stay in the name.
  const size_t ownerStart = repoID.find_first_not_of('/');
  if (ownerStart == std::string::npos) return std::nullopt;
  const size_t ownerEnd = repoID.find('/', ownerStart);
  if (ownerEnd == std::string::npos) return std::nullopt;
  const std::string owner = repoID.substr(ownerStart, ownerEnd - ownerStart);
  const std::string name = repoID.substr(ownerEnd + 1);
  if (name.empty()) return std::nullopt;
  // A name that is not one plain component would lead outside the cache.
  if (!isPlainComponent(owner) || !isPlainComponent(name)) return std::nullopt;

  const fs::path repo = homeDirectory() / ".cache" / "huggingface" / "hub" / ("models--" + owner + "--" + name);
  if (!existsAt(repo)) return std::nullopt;

  try {
    const std::string text = ostrel::readRegularFile(repo / "refs" / "main", kMaxRefBytes);
    if (isValidUTF8(text)) {
      const std::string revision = trimWhitespaceAndNewlines(text);
      // A revision must name one snapshot folder, not a path beside it.
      if (isPlainComponent(revision) && existsAt(repo / "snapshots" / revision)) {
        return repo / "snapshots" / revision;
      }
    }
  } catch (const ostrel::ModelFileError&) {
    // Unreadable: fall back to the newest snapshot.
  }

  struct Snapshot {
    fs::path path;
    fs::file_time_type modified;
  };
  std::vector<Snapshot> snapshots;
  std::error_code ec;
  fs::directory_iterator it(repo / "snapshots", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string entryName = entry.path().filename().string();
    if (entryName.empty() || entryName[0] == '.') continue;
    std::error_code statError;
    if (!fs::is_directory(entry.path(), statError)) continue;  // follows links
    // An unreadable date fails the lookup with the file-system error.
    snapshots.push_back({entry.path(), fs::last_write_time(entry.path())});
  }
  if (ec) return std::nullopt;
  std::stable_sort(snapshots.begin(), snapshots.end(),
                   [](const Snapshot& a, const Snapshot& b) { return a.modified > b.modified; });
  if (snapshots.empty()) return std::nullopt;
  return snapshots.front().path;
}

}  // namespace saffrin
