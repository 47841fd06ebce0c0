// Copying the release files into the release being built, with their
// digests, on every core.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "release/game_folder.h"
#include "release/problems.h"
#include "update/manifest.h"

namespace qz::release {

// Copies each file to its manifest path below `out_dir` (a reflink where the
// file system offers one, never a hard link) and returns its entry, in the
// order of `files`. The size and digest are those of the copy, so they hold
// for what is published even if the folder changes meanwhile. Every file
// that cannot be read or written is reported, one line each.
[[nodiscard]] Checked<std::vector<Entry>> copy_game_files(const std::vector<GameFile>& files,
                                                          const std::filesystem::path& out_dir,
                                                          bool show_progress);

}  // namespace qz::release
