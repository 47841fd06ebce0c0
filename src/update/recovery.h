// Undoing, at the next start, a switch that was cut off.
#pragma once

#include <filesystem>
#include <vector>

namespace qz {

// If the switch marker stands, puts every file of the backup directory back
// onto its path; then removes the work directory. Never completes a switch,
// never fails, reports nothing. A backup that cannot be put back keeps the
// work directory and its marker, so the next start tries again.
void recover_interrupted_switch(const std::filesystem::path& install_dir);

// Appends every file below `dir` (not the directories) to `list`, as paths
// relative to `root`, depth first in the order the directory listing yields
// them. Directories that cannot be listed add nothing.
void collect_files(const std::filesystem::path& root, const std::filesystem::path& dir,
                   std::vector<std::filesystem::path>& list);

}  // namespace qz
