// Walking a directory tree on disk.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qz {

// A directory below the walked one that could not be listed.
struct UnlistedDirectory {
  // Relative to the walk's root.
  std::filesystem::path path;
  // The platform's description of the failure.
  std::string reason;
};

// Appends every file below `dir` (not the directories) to `list`, as paths
// relative to `root`, depth first in the order the directory listing yields
// them. A link is appended like a file, never walked into. Directories that
// cannot be listed add nothing; a caller that must know about them (the
// recovery must not take a backup it cannot see for an empty one) passes
// `unlisted`, which receives each of them.
void collect_files(const std::filesystem::path& root, const std::filesystem::path& dir,
                   std::vector<std::filesystem::path>& list,
                   std::vector<UnlistedDirectory>* unlisted = nullptr);

}  // namespace qz
