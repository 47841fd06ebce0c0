// Every name the launcher uses in the install directory.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/os.h"
#include "update/manifest_path.h"

namespace qz::install_layout {

// The names the launcher keeps for itself at the top of the install
// directory.
inline constexpr std::string_view kInstalledManifestName = "installed.json";
inline constexpr std::string_view kLogFileName = "launcher.log";
inline constexpr std::string_view kWorkDirName = ".update";
inline constexpr std::string_view kLockFileName = "launcher.lock";

// Whether a manifest path would put a release file on one of those names or
// inside one: its first segment equals one of them under the path key with
// `folding` (the launcher asks with its system's folding, the publisher with
// Windows'). Such a release file would be overwritten, truncated or removed
// by the launcher itself (or, inside the work directory, be mistaken for a
// staged file or a backup), so a release may not list it.
[[nodiscard]] bool is_launcher_name(std::string_view manifest_path, NameFolding folding);

[[nodiscard]] std::filesystem::path installed_manifest(const std::filesystem::path& install_dir);
[[nodiscard]] std::filesystem::path log_file(const std::filesystem::path& install_dir);
// The lock file of the launchers of this install directory: outside the work
// directory, which a launcher removes only while it holds the lock.
[[nodiscard]] std::filesystem::path lock_file(const std::filesystem::path& install_dir);
// The work directory ".update" and what it holds.
[[nodiscard]] std::filesystem::path work_dir(const std::filesystem::path& install_dir);
[[nodiscard]] std::filesystem::path staging_dir(const std::filesystem::path& install_dir);
[[nodiscard]] std::filesystem::path backup_dir(const std::filesystem::path& install_dir);
[[nodiscard]] std::filesystem::path switch_marker(const std::filesystem::path& install_dir);
[[nodiscard]] std::filesystem::path temp_installed_manifest(
    const std::filesystem::path& install_dir);
// Where the recovery sets aside a file that a backup must replace but that
// cannot be written over while it runs.
[[nodiscard]] std::filesystem::path set_aside_dir(const std::filesystem::path& install_dir);
// The partial-body directory: bodies of release files that are still
// arriving. It is the one part of the work directory that outlives a start,
// so that a download cut off goes on where it stopped.
[[nodiscard]] std::filesystem::path partial_dir(const std::filesystem::path& install_dir);
// The name of the partial body of an entry inside the partial-body
// directory, from the entry's digest text (as the manifest reader accepted
// it): the digest in lower case, so that it can only ever grow into that
// signed content, with "-x" for a body that becomes the game (created
// runnable on systems that have the permission).
[[nodiscard]] std::string partial_body_name(std::string_view sha256, os::FileMode mode);
// The validator the server sent with a partial body (its strong ETag or its
// Last-Modified), kept beside it under the body's name with this suffix.
[[nodiscard]] std::string partial_validator_name(std::string_view sha256, os::FileMode mode);
[[nodiscard]] std::filesystem::path partial_body(const std::filesystem::path& install_dir,
                                                 std::string_view sha256, os::FileMode mode);
// A body that arrived whole (or was copied) and matched its entry's size
// and digest, kept beside the partial bodies under the body's name with this
// suffix until a switch takes it in or no plan needs it any more: a start
// that fails after it arrived never fetches it again.
[[nodiscard]] std::string kept_body_name(std::string_view sha256, os::FileMode mode);
[[nodiscard]] std::filesystem::path kept_body(const std::filesystem::path& install_dir,
                                              std::string_view sha256, os::FileMode mode);
[[nodiscard]] std::filesystem::path partial_validator(const std::filesystem::path& install_dir,
                                                      std::string_view sha256, os::FileMode mode);

// Where an accepted path lives: in the install directory, staged, backed up.
[[nodiscard]] std::filesystem::path target(const std::filesystem::path& install_dir,
                                           const AcceptedPath& path);
[[nodiscard]] std::filesystem::path staged(const std::filesystem::path& install_dir,
                                           const AcceptedPath& path);
[[nodiscard]] std::filesystem::path backup(const std::filesystem::path& install_dir,
                                           const AcceptedPath& path);

}  // namespace qz::install_layout
