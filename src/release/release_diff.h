// What a player on one release fetches to get to another: the launcher's own
// rule applied to the two manifests instead of to a disk, and its patches
// applied to the two releases' block indexes and files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "release/problems.h"
#include "update/block_index.h"
#include "update/manifest.h"

namespace qz::release {

// An entry whose body the player has already under another path.
struct CopiedEntry {
  const Entry* entry = nullptr;
  std::string from;
};

// An entry the launcher fetches, whole or by a patch.
struct FetchedEntry {
  const Entry* entry = nullptr;
  // The old release's entry at the same path, or the dropped one that
  // dropped_old_copy chooses: the old copy a patch reads.
  const Entry* old_copy = nullptr;
  // The bytes of the file that cross the link: all, or those a patch asks for.
  std::uint64_t bytes = 0;
  // The block index asked for first; 0 when none is asked for or found.
  std::uint64_t index_bytes = 0;
  bool patched = false;
};

struct ReleaseDiff {
  // Entries of the new release that a player on the old one fetches, in the
  // new manifest's order (the launcher's download order).
  std::vector<FetchedEntry> fetched;
  // Their bytes and the block indexes' together.
  std::uint64_t fetched_bytes = 0;
  // Entries the launcher copies on the player's disk instead: the old
  // release has their content under another path (a rename or a move), or
  // an earlier entry of the new one brings it (the same file twice). They
  // cost no request.
  std::vector<CopiedEntry> copied;
  std::uint64_t release_bytes = 0;
  // Paths of the old release that the new one no longer lists.
  std::vector<std::string> dropped;
};

// A player's file at a path is the old release's entry for it. An entry is
// fetched unless that file has exactly its size and a digest text equal to
// its `sha256` byte for byte (the launcher computes lowercase text). Every
// fetched entry counts whole here; count_patches counts the patches.
ReleaseDiff diff_releases(const Manifest& old_release, const Manifest& new_release);

// What a launcher finds for a patch: the new release's block indexes, and
// where their chunks lie in the old release's files.
class PatchSources {
 public:
  virtual ~PatchSources() = default;
  // The block index of `entry` as a launcher fetches it (at most the cap
  // and one byte); nothing when the release has none.
  [[nodiscard]] virtual Checked<std::optional<std::string>> new_index(const Entry& entry) = 0;
  // Where each chunk of `index` lies in the old release's file of `old_copy`.
  [[nodiscard]] virtual Checked<std::vector<std::optional<std::uint64_t>>> find_in_old_copy(
      const Entry& old_copy, const BlockIndex& index) = 0;
};

// Counts, as the launcher plans them, the patches of the fetched entries
// that have an old copy: the index's bytes, and the ranges a
// patch asks for in place of the whole file when it copies any of the old
// copy.
[[nodiscard]] Checked<void> count_patches(ReleaseDiff& diff, PatchSources& sources);

// The report: a summary line, then "fetch {path} ({size} bytes)", "patch
// {path} ({fetched} of {size} bytes, and {n} bytes of its block index)",
// "copy {path} from {other path} ({size} bytes)" and "drop {path}" lines.
std::string describe_diff(const Manifest& old_release, const Manifest& new_release,
                          const ReleaseDiff& diff);

}  // namespace qz::release
