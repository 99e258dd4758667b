/*
 * Turns a model argument into a folder by trying sources in a fixed order, the first hit winning:
 * the argument as a path, the custom cache, then the hub cache. A cache lookup reports a miss as
 * an empty optional, and resolve turns a miss in both into an error. The cache lookups accept a
 * folder when weightsExist finds a checkpoint file directly in it, and the snapshot searches get
 * that same test through snapshotRules.
 */
#include "qwen_audio_common/LocalModelResolver.h"

#include <cstdlib>

#include <unicode/utf8.h>

#include "OstrelCore/UnicodeText.h"

namespace qwen_audio_common {

namespace fs = std::filesystem;

namespace {

// A snapshot, the one refs/main names or the newest, must hold checkpoint
// files. Of equal dates the first by name wins, the same on every file system.
ostrel::SnapshotRules snapshotRules(bool (*weightsExist)(const fs::path&)) {
  return ostrel::SnapshotRules{
      .pinnedUsable = weightsExist, .candidateUsable = weightsExist, .byName = true, .unreadableDateFails = false};
}

}  // namespace

fs::path LocalModelResolver::resolve(const std::string& modelSpec) {
  const fs::path direct = ostrel::expandTilde(modelSpec);
  // An existing path wins even when it also reads as a repository id, and it is returned without a
  // look for checkpoint files.
  if (ostrel::anythingAt(direct)) return direct;

  const std::optional<ostrel::RepositoryID> repo = parseRepoID(modelSpec);
  if (!repo) {
    throw ResolverError::notFound("Expected a local directory or Hugging Face repo id, got: " + modelSpec);
  }
  if (auto found = resolveCustomCache(*repo)) return *found;
  if (auto found = resolveHuggingFaceCache(*repo)) return *found;
  throw ResolverError::notFound("Model " + modelSpec +
                                " was not found locally. Download it first or point --model to a local "
                                "directory.");
}

std::optional<ostrel::RepositoryID> LocalModelResolver::parseRepoID(const std::string& modelSpec) {
  // Further slashes in the name are folders below the owner in the caches.
  return ostrel::RepositoryID::parse(modelSpec, /*nestedName=*/true);
}

std::optional<fs::path> LocalModelResolver::resolveCustomCache(const ostrel::RepositoryID& repo) {
  const char* value = std::getenv("QWEN3_CACHE_DIR");
  // An unset variable and one of white space alone both turn this cache off, so resolve moves on
  // to the hub cache.
  if (!value || ostrel::trimWhitespaceAndNewlines(value).empty()) return std::nullopt;
  const fs::path root = fs::path(value) / "qwen3-speech";

  const fs::path direct = root / "models" / repo.owner / repo.name;
  if (weightsExist(direct)) return direct;
  const fs::path keyed = root / sanitizedCacheKey(repo.owner + "/" + repo.name);
  if (weightsExist(keyed)) return keyed;
  // Reached when the folder exists but has no checkpoint files of its own: they may sit in a
  // snapshot below it.
  if (ostrel::anythingAt(direct)) return newestSnapshot(direct);
  return std::nullopt;
}

std::optional<fs::path> LocalModelResolver::resolveHuggingFaceCache(const ostrel::RepositoryID& repo) {
  return ostrel::hubSnapshot(repo.hubFolder(), snapshotRules(&weightsExist));
}

bool LocalModelResolver::weightsExist(const fs::path& directory) {
  std::error_code ec;
  // With the error-code overloads a missing or unreadable folder gives false instead of an
  // exception.
  fs::directory_iterator it(directory, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".safetensors") return true;
  }
  return false;
}

std::optional<fs::path> LocalModelResolver::newestSnapshot(const fs::path& folder) {
  return ostrel::newestSnapshot(folder, snapshotRules(&weightsExist));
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
    // A code point outside the kept set gives one underscore however many bytes it has, and so
    // does an ill-formed sequence, for which U8_NEXT yields a negative value: "a/éb" becomes
    // "a__b".
    key.push_back(kept ? static_cast<char>(c) : '_');
  }
  const size_t first = key.find_first_not_of("._");
  if (first == std::string::npos) return "model";
  const size_t last = key.find_last_not_of("._");
  return key.substr(first, last - first + 1);
}

}  // namespace qwen_audio_common
