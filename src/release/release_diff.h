// What a player on one release fetches to get to another: the launcher's own
// rule applied to the two manifests instead of to a disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "update/manifest.h"

namespace qz::release {

// An entry whose body the player has already under another path.
struct CopiedEntry {
  const Entry* entry = nullptr;
  std::string from;
};

struct ReleaseDiff {
  // Entries of the new release that a player on the old one fetches, in the
  // new manifest's order (the launcher's download order).
  std::vector<const Entry*> fetched;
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
// its `sha256` byte for byte (the launcher computes lowercase text).
ReleaseDiff diff_releases(const Manifest& old_release, const Manifest& new_release);

// The report: a summary line, then "fetch {path} ({size} bytes)", "copy
// {path} from {other path} ({size} bytes)" and "drop {path}" lines.
std::string describe_diff(const Manifest& old_release, const Manifest& new_release,
                          const ReleaseDiff& diff);

}  // namespace qz::release
