// Walking a directory tree on disk.
#pragma once

#include <filesystem>
#include <vector>

namespace qz {

// Appends every file below `dir` (not the directories) to `list`, as paths
// relative to `root`, depth first in the order the directory listing yields
// them. Directories that cannot be listed add nothing.
void collect_files(const std::filesystem::path& root, const std::filesystem::path& dir,
                   std::vector<std::filesystem::path>& list);

}  // namespace qz
