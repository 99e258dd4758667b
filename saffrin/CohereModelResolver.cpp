#include "saffrin/CohereModelResolver.h"

#include "OstrelCore/ModelCacheLookup.h"
#include "saffrin/SaffrinError.h"

namespace saffrin {

namespace fs = std::filesystem;

namespace {

// The absolute path without trailing slashes; an empty path is the working
// directory. Dot components are left to the file system: "missing/.." must
// not exist just because ".." would cancel "missing".
fs::path directoryLocation(const std::string& path) {
  fs::path p = path.empty() ? fs::current_path() : fs::absolute(fs::path(path));
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

}  // namespace

fs::path CohereModelResolver::resolve(const std::string& spec) {
  const fs::path location = directoryLocation(ostrel::expandTilde(spec));
  if (ostrel::anythingAt(location)) return location;
  if (spec.find('/') != std::string::npos) {
    if (auto snapshot = resolveLocalSnapshot(spec)) return *snapshot;
    throw SaffrinError::invalidModelSpec(spec + " (not found on disk and no local Hugging Face snapshot was available)");
  }
  throw SaffrinError::invalidModelSpec(spec);
}

std::optional<fs::path> CohereModelResolver::resolveLocalSnapshot(const std::string& repoID) {
  // Owner and name are one plain component each: anything else would lead
  // outside the cache.
  const std::optional<ostrel::RepositoryID> repo = ostrel::RepositoryID::parse(repoID, /*nestedName=*/false);
  if (!repo) return std::nullopt;
  // refs/main may name anything that exists; the newest must be a folder (a
  // link to one counts), in listing order, and a date that cannot be read
  // fails the lookup.
  static const ostrel::SnapshotRules rules{
      .pinnedUsable = [](const fs::path& p) { return ostrel::anythingAt(p); },
      .candidateUsable =
          [](const fs::path& p) {
            std::error_code ec;
            return fs::is_directory(p, ec);
          },
      .byName = false,
      .unreadableDateFails = true};
  return ostrel::hubSnapshot(repo->hubFolder(), rules);
}

}  // namespace saffrin
