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
// for what is published even if the folder changes meanwhile. Refused, one
// line each: a file that cannot be read or written, one that is no longer
// the file the walk found, one whose size or modification time changed
// while it was copied (the copy may be torn), and a copy of the signing key
// `key`, byte for byte or in another form.
[[nodiscard]] Checked<std::vector<Entry>> copy_game_files(const std::vector<GameFile>& files,
                                                          const std::filesystem::path& out_dir,
                                                          const SigningKeyMark* key,
                                                          bool show_progress);

}  // namespace qz::release
