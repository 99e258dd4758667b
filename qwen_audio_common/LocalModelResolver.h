#pragma once

// Finds a model directory on the local disk for a --model value: an existing
// path, or a Hugging Face repository id looked up in QWEN3_CACHE_DIR and then
// in the hub cache under the home folder. Nothing is ever downloaded.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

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

  // A leading "~" or "~/..." becomes the home folder, "~user/..." that
  // user's home; anything else (and an unknown user) is returned unchanged.
  static std::string expandTilde(const std::string& path);
  // $HOME when set and not empty, else the account's home folder.
  static std::filesystem::path homeDirectory();

 private:
  struct RepoID {
    std::string owner;
    std::string name;
  };
  static std::optional<RepoID> parseRepoID(const std::string& modelSpec);
  static std::optional<std::filesystem::path> resolveCustomCache(const RepoID& repo);
  static std::optional<std::filesystem::path> resolveHuggingFaceCache(const RepoID& repo);
  static bool weightsExist(const std::filesystem::path& directory);
  static std::optional<std::filesystem::path> newestSnapshot(const std::filesystem::path& folder);
};

}  // namespace qwen_audio_common
