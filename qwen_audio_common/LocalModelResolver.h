#pragma once

// Finds a model directory on the local disk for a --model value: an existing
// path, or a Hugging Face repository id looked up in QWEN3_CACHE_DIR and then
// in the hub cache under the home folder. Nothing is ever downloaded.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "OstrelCore/ModelCacheLookup.h"

namespace qwen_audio_common {

class ResolverError : public std::runtime_error {
 public:
  static ResolverError notFound(const std::string& message) { return ResolverError(message); }

 private:
  explicit ResolverError(const std::string& message) : std::runtime_error(message) {}
};

class LocalModelResolver {
 public:
  // The directory for `modelSpec`, or ResolverError::notFound.
  static std::filesystem::path resolve(const std::string& modelSpec);
  // The custom-cache folder name of an id: "/" and anything but ASCII
  // letters, digits, ".", "_" and "-" become "_", then "." and "_" are
  // trimmed from both ends; "model" when nothing is left.
  static std::string sanitizedCacheKey(const std::string& repoId);

 private:
  static std::optional<ostrel::RepositoryID> parseRepoID(const std::string& modelSpec);
  static std::optional<std::filesystem::path> resolveCustomCache(const ostrel::RepositoryID& repo);
  static std::optional<std::filesystem::path> resolveHuggingFaceCache(const ostrel::RepositoryID& repo);
  static bool weightsExist(const std::filesystem::path& directory);
  static std::optional<std::filesystem::path> newestSnapshot(const std::filesystem::path& folder);
};

}  // namespace qwen_audio_common
