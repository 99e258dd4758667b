#include "qwen_audio_common/LocalModelResolver.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <unicode/utf8.h>

#include "qwen_audio_common/UnicodeText.h"

namespace qwen_audio_common {

namespace fs = std::filesystem;

namespace {

// A path component that names one entry inside its parent folder.
bool isPlainName(const std::string& component) {
  return !component.empty() && component != "." && component != ".." &&
         component.find('/') == std::string::npos && component.find('\0') == std::string::npos;
}

bool anythingAt(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

fs::path LocalModelResolver::homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* account = getpwuid(getuid()); account && account->pw_dir) return account->pw_dir;
  return "/";
}

std::string LocalModelResolver::expandTilde(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  const size_t slash = path.find('/');
  const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string home;
  if (user.empty()) {
    home = homeDirectory().string();
  } else {
    const passwd* account = getpwnam(user.c_str());
    if (!account || !account->pw_dir) return path;
    home = account->pw_dir;
  }
  if (slash == std::string::npos) return home;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home + path.substr(slash);
}

fs::path LocalModelResolver::resolve(const std::string& modelSpec) {
  const fs::path direct = expandTilde(modelSpec);
  if (anythingAt(direct)) return direct;

  const std::optional<RepoID> repo = parseRepoID(modelSpec);
  if (!repo) {
    throw ResolverError::notFound("Expected a local directory or Hugging Face repo id, got: " + modelSpec);
  }
  if (auto found = resolveCustomCache(*repo)) return *found;
  if (auto found = resolveHuggingFaceCache(*repo)) return *found;
  throw ResolverError::notFound("Model " + modelSpec +
                                " was not found locally. Download it first or point --model to a local "
                                "directory.");
}

std::optional<LocalModelResolver::RepoID> LocalModelResolver::parseRepoID(const std::string& modelSpec) {
  size_t start = modelSpec.find_first_not_of('/');
  if (start == std::string::npos) return std::nullopt;
  const size_t slash = modelSpec.find('/', start);
  if (slash == std::string::npos) return std::nullopt;
  RepoID repo{modelSpec.substr(start, slash - start), modelSpec.substr(slash + 1)};
  if (repo.owner.empty() || repo.name.empty()) return std::nullopt;
  // Every component must name an entry: an empty, "." or ".." component
  // would step outside the cache folders.
  if (!isPlainName(repo.owner)) return std::nullopt;
  size_t begin = 0;
  while (true) {
    const size_t end = repo.name.find('/', begin);
    if (!isPlainName(repo.name.substr(begin, end == std::string::npos ? std::string::npos : end - begin))) {
      return std::nullopt;
    }
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return repo;
}

std::optional<fs::path> LocalModelResolver::resolveCustomCache(const RepoID& repo) {
  const char* value = std::getenv("QWEN3_CACHE_DIR");
  if (!value || trimWhitespaceAndNewlines(value).empty()) return std::nullopt;
  const fs::path root = fs::path(value) / "qwen3-speech";

  const fs::path direct = root / "models" / repo.owner / repo.name;
  if (weightsExist(direct)) return direct;
  const fs::path keyed = root / sanitizedCacheKey(repo.owner + "/" + repo.name);
  if (weightsExist(keyed)) return keyed;
  if (anythingAt(direct)) return newestSnapshot(direct);
  return std::nullopt;
}

std::optional<fs::path> LocalModelResolver::resolveHuggingFaceCache(const RepoID& repo) {
  const fs::path cache =
      homeDirectory() / ".cache" / "huggingface" / "hub" / ("models--" + repo.owner + "--" + repo.name);
  if (!anythingAt(cache)) return std::nullopt;

  std::ifstream in(cache / "refs" / "main", std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.bad() && isValidUTF8(text.str())) {
      // Only one plain folder name selects a snapshot; anything else (a
      // path, "." or "..") falls back to the newest one.
      const std::string ref = trimWhitespaceAndNewlines(text.str());
      if (isPlainName(ref) && weightsExist(cache / "snapshots" / ref)) return cache / "snapshots" / ref;
    }
  }
  return newestSnapshot(cache / "snapshots");
}

bool LocalModelResolver::weightsExist(const fs::path& directory) {
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return false;
  for (const fs::directory_entry& entry : it) {
    if (entry.path().extension() == ".safetensors") return true;
  }
  return false;
}

std::optional<fs::path> LocalModelResolver::newestSnapshot(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> entries;
  for (const fs::directory_entry& entry : it) {
    if (entry.path().filename().string().starts_with(".")) continue;
    entries.push_back(entry.path());
  }
  // Listing order is the file system's; by name it is the same everywhere.
  std::sort(entries.begin(), entries.end());

  std::optional<fs::path> best;
  fs::file_time_type bestTime = fs::file_time_type::min();
  for (const fs::path& entry : entries) {
    if (!weightsExist(entry)) continue;
    std::error_code timeError;
    fs::file_time_type modified = fs::last_write_time(entry, timeError);
    if (timeError) modified = fs::file_time_type::min();
    if (!best || modified > bestTime) {
      best = entry;
      bestTime = modified;
    }
  }
  return best;
}

std::string LocalModelResolver::sanitizedCacheKey(const std::string& repoId) {
  std::string key;
  const auto* s = reinterpret_cast<const uint8_t*>(repoId.data());
  const int32_t n = static_cast<int32_t>(repoId.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
    key.push_back(kept ? static_cast<char>(c) : '_');
  }
  const size_t first = key.find_first_not_of("._");
  if (first == std::string::npos) return "model";
  const size_t last = key.find_last_not_of("._");
  return key.substr(first, last - first + 1);
}

}  // namespace qwen_audio_common
