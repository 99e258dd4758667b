#pragma once

// Turns the --model value into the model folder: a path on disk, or a
// Hugging Face repository id already in the current user's hub cache
// (~/.cache/huggingface/hub). Nothing is downloaded.

#include <filesystem>
#include <optional>
#include <string>

namespace saffrin {

struct CohereModelResolver {
  // The folder (or whatever exists) at the model spec, tilde expanded, relative to
  // the working directory (an empty spec is that directory itself); else,
  // for a spec holding "/", the hub snapshot of
  // that repository. Throws SaffrinError::invalidModelSpec, or the
  // file-system error of a snapshot whose date cannot be read.
  static std::filesystem::path resolve(const std::string& spec);

 private:
  // refs/main's revision when its snapshot exists, else the newest snapshot.
  static std::optional<std::filesystem::path> resolveLocalSnapshot(const std::string& repoID);
};

}  // namespace saffrin
