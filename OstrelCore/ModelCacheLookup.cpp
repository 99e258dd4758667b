/*
 * Turns a typed path or repository id into a folder on the local disk. RepositoryID::parse checks
 * the components before hubFolder builds a path from them; hubSnapshot then tries the revision
 * that mainRevision reads and falls back to newestSnapshot, with the caller's SnapshotRules
 * deciding what is usable. A lookup that finds nothing ends as an empty optional. Nothing is
 * cached, so each call sees the disk as it is at that moment.
 */
#include "OstrelCore/ModelCacheLookup.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "OstrelCore/ModelFiles.h"
#include "OstrelCore/UnicodeText.h"

namespace ostrel {

namespace fs = std::filesystem;

fs::path homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* account = getpwuid(getuid()); account && account->pw_dir) return account->pw_dir;
  return "/";
}

std::string expandTilde(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  const size_t slash = path.find('/');
  // For "~ann/models" the slash is at 4, so the user is the 3 characters from index 1, "ann". A
  // lone "~" or "~/..." leaves it empty.
  const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string home;
  if (user.empty()) {
    home = homeDirectory().string();
  } else {
    const passwd* account = getpwnam(user.c_str());
    if (!account || !account->pw_dir) return path;
    // Copied out at once, because the account entry belongs to the C library and a later lookup
    // may overwrite it.
    home = account->pw_dir;
  }
  if (slash == std::string::npos) return home;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // The rest of the path brings its own slash, so a home of "/" is emptied: "~/models" then gives
  // "/models", not "//models".
  if (home == "/") home.clear();
  return home + path.substr(slash);
}

bool isPlainName(std::string_view component) {
  return !component.empty() && component != "." && component != ".." &&
         component.find('/') == std::string_view::npos && component.find('\0') == std::string_view::npos;
}

bool anythingAt(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::optional<RepositoryID> RepositoryID::parse(std::string_view spec, bool nestedName) {
  const size_t start = spec.find_first_not_of('/');
  if (start == std::string_view::npos) return std::nullopt;
  const size_t slash = spec.find('/', start);
  if (slash == std::string_view::npos) return std::nullopt;
  // "//acme/tiny/v2" gives the owner "acme" and the name "tiny/v2", which passes only when
  // nestedName is set.
  RepositoryID id{std::string(spec.substr(start, slash - start)), std::string(spec.substr(slash + 1))};
  if (!isPlainName(id.owner)) return std::nullopt;
  // Every component must name an entry: an empty, "." or ".." component
  // would step outside the cache folders.
  if (!nestedName) return isPlainName(id.name) ? std::optional(id) : std::nullopt;
  std::string_view rest = id.name;
  while (true) {
    const size_t end = rest.find('/');
    // Without a further slash, end is npos and substr takes the whole rest. A trailing slash, as
    // in "tiny/", leaves an empty last component, which is refused here.
    if (!isPlainName(rest.substr(0, end))) return std::nullopt;
    if (end == std::string_view::npos) return id;
    rest.remove_prefix(end + 1);
  }
}

fs::path RepositoryID::hubFolder() const {
  return homeDirectory() / ".cache" / "huggingface" / "hub" / ("models--" + owner + "--" + name);
}

std::optional<std::string> mainRevision(const fs::path& repository) {
  std::string text;
  try {
    text = readRegularFile(repository / "refs" / "main", kMaxRevisionBytes);
  } catch (const ModelFileError&) {
    // A missing, oversized or unreadable file only means that no revision is pinned, so
    // hubSnapshot can still go on to the newest snapshot.
    return std::nullopt;
  }
  if (!isValidUTF8(text)) return std::nullopt;
  // Only one plain folder name selects a snapshot, never a path beside it.
  std::string revision = trimWhitespaceAndNewlines(text);
  if (!isPlainName(revision)) return std::nullopt;
  return revision;
}

std::optional<fs::path> newestSnapshot(const fs::path& folder, const SnapshotRules& rules) {
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with(".")) continue;
    entries.push_back(it->path());
  }
  // An error part way through the listing drops the entries gathered so far: the newest of a
  // partial list need not be the newest of the folder.
  if (ec) return std::nullopt;
  // Must come before the date comparison, which keeps the earlier entry on a tie; sorted, that is
  // the one whose name comes first.
  if (rules.byName) std::sort(entries.begin(), entries.end());

  std::optional<fs::path> best;
  fs::file_time_type bestTime = fs::file_time_type::min();
  for (const fs::path& entry : entries) {
    if (!rules.candidateUsable(entry)) continue;
    fs::file_time_type modified = fs::file_time_type::min();
    if (rules.unreadableDateFails) {
      // This overload throws std::filesystem::filesystem_error, which leaves newestSnapshot and
      // hubSnapshot uncaught.
      modified = fs::last_write_time(entry);
    } else {
      std::error_code timeError;
      modified = fs::last_write_time(entry, timeError);
      if (timeError) modified = fs::file_time_type::min();
    }
    // Testing best first lets a usable entry win even when its date is the minimum that stands for
    // an unreadable one; the strict comparison alone would never pick it.
    if (!best || modified > bestTime) {
      best = entry;
      bestTime = modified;
    }
  }
  return best;
}

std::optional<fs::path> hubSnapshot(const fs::path& repository, const SnapshotRules& rules) {
  if (!anythingAt(repository)) return std::nullopt;
  if (const std::optional<std::string> revision = mainRevision(repository)) {
    const fs::path pinned = repository / "snapshots" / *revision;
    // Nothing has checked that this folder exists, so pinnedUsable may be handed a path with
    // nothing behind it.
    if (rules.pinnedUsable(pinned)) return pinned;
  }
  return newestSnapshot(repository / "snapshots", rules);
}

}  // namespace ostrel
