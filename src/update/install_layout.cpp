/*
 * Builds the launcher's paths and names from the install directory, a digest or an accepted path.
 * Staging, backups, the switch marker and the partial bodies all hang off work_dir, while the
 * installed manifest, the log and the lock file lie beside it. The names in the partial-body
 * directory grow from partial_body_name, so a body, its validator and its kept copy share one stem
 * and change together.
 */
#include "update/install_layout.h"

#include <vector>

#include "platform/os.h"

namespace qz::install_layout {
namespace fs = std::filesystem;

fs::path installed_manifest(const fs::path& install_dir) {
  return install_dir / kInstalledManifestName;
}
fs::path log_file(const fs::path& install_dir) {
  return install_dir / kLogFileName;
}
fs::path lock_file(const fs::path& install_dir) {
  return install_dir / kLockFileName;
}
fs::path work_dir(const fs::path& install_dir) {
  return install_dir / kWorkDirName;
}
fs::path staging_dir(const fs::path& install_dir) {
  return work_dir(install_dir) / "new";
}
fs::path backup_dir(const fs::path& install_dir) {
  return work_dir(install_dir) / "old";
}
fs::path switch_marker(const fs::path& install_dir) {
  return work_dir(install_dir) / "swapping";
}
// Has the same file name as installed_manifest but lies in the work directory, so the two paths
// stay distinct.
fs::path temp_installed_manifest(const fs::path& install_dir) {
  return work_dir(install_dir) / "installed.json";
}

fs::path set_aside_dir(const fs::path& install_dir) {
  return work_dir(install_dir) / "aside";
}

fs::path partial_dir(const fs::path& install_dir) {
  return work_dir(install_dir) / "partial";
}

std::string partial_body_name(std::string_view sha256, os::FileMode mode) {
  // Only hexadecimal digits come from the manifest (its reader checks the
  // digest), so the name is a plain file name on every system; lower case
  // keeps one name for one content where the file system ignores case.
  std::string name;
  for (char c : sha256)
    name.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  // The mode is part of the name, so one content listed both as runnable and as plain gets two
  // bodies.
  if (mode == os::FileMode::executable) name += "-x";
  return name;
}

// The suffix follows the mode mark: a digest starting "AB" for an executable gives a name starting
// "ab" and ending "-x.validator".
std::string partial_validator_name(std::string_view sha256, os::FileMode mode) {
  return partial_body_name(sha256, mode) + ".validator";
}

std::string kept_body_name(std::string_view sha256, os::FileMode mode) {
  return partial_body_name(sha256, mode) + ".verified";
}

fs::path kept_body(const fs::path& install_dir, std::string_view sha256, os::FileMode mode) {
  return partial_dir(install_dir) / kept_body_name(sha256, mode);
}

fs::path partial_body(const fs::path& install_dir, std::string_view sha256, os::FileMode mode) {
  return partial_dir(install_dir) / partial_body_name(sha256, mode);
}

fs::path partial_validator(const fs::path& install_dir, std::string_view sha256,
                           os::FileMode mode) {
  return partial_dir(install_dir) / partial_validator_name(sha256, mode);
}

bool is_launcher_name(std::string_view manifest_path, NameFolding folding) {
  std::vector<std::string_view> segments = named_segments(manifest_path);
  // A path without segments has no first name to compare, and front() needs one.
  if (segments.empty()) return false;
  // Only the first segment counts, since the reserved names lie at the top: "data/launcher.log"
  // passes. Both sides go through manifest_path_key with the same folding, so they are compared in
  // one form.
  const std::string first = manifest_path_key(segments.front(), folding);
  for (std::string_view name :
       {kInstalledManifestName, kLogFileName, kWorkDirName, kLockFileName}) {
    if (manifest_path_key(name, folding) == first) return true;
  }
  return false;
}

fs::path target(const fs::path& install_dir, const AcceptedPath& path) {
  return join_manifest_path(install_dir, path);
}
// The path is joined as in target, only under another root, so a file keeps its relative path when
// staged or backed up.
fs::path staged(const fs::path& install_dir, const AcceptedPath& path) {
  return join_manifest_path(staging_dir(install_dir), path);
}
fs::path backup(const fs::path& install_dir, const AcceptedPath& path) {
  return join_manifest_path(backup_dir(install_dir), path);
}

}  // namespace qz::install_layout
