// Paths that reach an entry of the install directory by another name than
// the one the file system keeps for it. Windows gives files and directories
// an 8.3 short name beside their own ("_UPD~AJR" for ".update",
// "LAUN~N2K.LOC" for "launcher.lock", "GAME~MUA" for "GameDataFiles"), and
// the short name opens the same entry: two manifest paths that differ as
// text, even under the path key, may name one file. Short names hold a '~';
// paths without one are never looked at, and on systems without short names
// every entry has only its own.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "update/manifest.h"
#include "update/update_error.h"

namespace qz {

// The manifest path as the file system names what it reaches below
// `directory`: each segment holding a '~' that reaches an existing entry is
// replaced by the name the file system keeps for that entry. A segment that
// reaches nothing is kept as written, and so is every segment below it. Empty
// and "." segments are left out.
[[nodiscard]] std::string spelled_on_disk(const std::filesystem::path& directory,
                                          std::string_view manifest_path);

// Whether `manifest_path` holds a segment that may be a short name.
[[nodiscard]] bool may_hold_short_name(std::string_view manifest_path);

// Refuses (UnsafePath) a listed path that reaches an existing entry, in the
// install directory or among the staged files, by another name than the
// file system's own: "_UPD~AJR/swapping" would write into the launcher's work
// directory, "LAUN~N2K.LOC" over its lock file, and "GAME~MUA/x.bin" would
// replace "GameDataFiles/x.bin" as if it were another file.
[[nodiscard]] std::expected<void, UpdateError> check_spelled_as_on_disk(
    const std::filesystem::path& install_dir, const Manifest& manifest);

}  // namespace qz
