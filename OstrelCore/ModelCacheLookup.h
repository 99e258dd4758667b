#pragma once

// Finding a model on the local disk: home and tilde expansion, repository ids
// (owner/name) and the Hugging Face hub cache under the home folder, whose
// repository folders hold "refs/main" and one folder per snapshot. Nothing is
// ever downloaded. The services differ in what makes a folder usable and in
// how snapshots are ordered; those rules are data (SnapshotRules).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

// $HOME when set and not empty, else the account's home folder, else "/".
std::filesystem::path homeDirectory();

// A leading "~" or "~/..." becomes the home folder, "~user/..." that user's
// home; anything else (and an unknown user) is returned unchanged.
std::string expandTilde(const std::string& path);

// One path component naming an entry inside its folder: not empty, not "."
// or "..", without "/" or NUL.
bool isPlainName(std::string_view component);

// Whether anything is at `path`, links followed; errors count as no.
bool anythingAt(const std::filesystem::path& path);

struct RepositoryID {
  std::string owner;
  std::string name;

  // Leading slashes are skipped, the owner runs to the next slash and the
  // name is everything after it. Nothing unless both are non-empty and stay
  // inside a cache folder: the owner one plain name, the name one plain name
  // or, when `nestedName`, plain names joined by single slashes.
  static std::optional<RepositoryID> parse(std::string_view spec, bool nestedName);

  // "~/.cache/huggingface/hub/models--<owner>--<name>".
  std::filesystem::path hubFolder() const;
};

// The bound on "refs/main": a revision is a commit hash or a branch name.
inline constexpr std::uintmax_t kMaxRevisionBytes = 4096;

// The revision "refs/main" of a hub repository folder names: the file read
// as a bounded regular file (a FIFO, a device or a huge file is not read),
// UTF-8, trimmed of white space and line breaks, one plain name. Nothing on
// any failure.
std::optional<std::string> mainRevision(const std::filesystem::path& repository);

struct SnapshotRules {
  // Whether the snapshot "refs/main" names may be used.
  std::function<bool(const std::filesystem::path&)> pinnedUsable;
  // Whether a listed entry may be the newest snapshot.
  std::function<bool(const std::filesystem::path&)> candidateUsable;
  // Candidates in name order (the same on every file system), else in the
  // order the listing returns them. Of equal dates the first one wins.
  bool byName = false;
  // An unreadable modification date throws the file-system error; else it
  // counts as the distant past.
  bool unreadableDateFails = false;
};

// The usable entry of `folder` (hidden ones skipped) with the latest
// modification date; nothing when the folder cannot be listed or holds none.
std::optional<std::filesystem::path> newestSnapshot(const std::filesystem::path& folder, const SnapshotRules& rules);

// For a hub repository folder: nothing when nothing is there, else the
// snapshot "refs/main" names when it is usable, else the newest snapshot.
std::optional<std::filesystem::path> hubSnapshot(const std::filesystem::path& repository, const SnapshotRules& rules);

}  // namespace ostrel
