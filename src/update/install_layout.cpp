#include "update/install_layout.h"

#include <unordered_set>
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
fs::path temp_installed_manifest(const fs::path& install_dir) {
  return work_dir(install_dir) / "installed.json";
}

fs::path partial_dir(const fs::path& install_dir) {
  return work_dir(install_dir) / "partial";
}

std::string partial_body_name(const Entry& entry, os::FileMode mode) {
  // Only hexadecimal digits come from the manifest (its reader checks the
  // digest), so the name is a plain file name on every system; lower case
  // keeps one name for one content where the file system ignores case.
  std::string name;
  for (char c : entry.sha256)
    name.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  if (mode == os::FileMode::executable) name += "-x";
  return name;
}

std::string partial_validator_name(const Entry& entry, os::FileMode mode) {
  return partial_body_name(entry, mode) + ".validator";
}

std::string kept_body_name(const Entry& entry, os::FileMode mode) {
  return partial_body_name(entry, mode) + ".verified";
}

fs::path kept_body(const fs::path& install_dir, const Entry& entry, os::FileMode mode) {
  return partial_dir(install_dir) / kept_body_name(entry, mode);
}

fs::path partial_body(const fs::path& install_dir, const Entry& entry, os::FileMode mode) {
  return partial_dir(install_dir) / partial_body_name(entry, mode);
}

fs::path partial_validator(const fs::path& install_dir, const Entry& entry, os::FileMode mode) {
  return partial_dir(install_dir) / partial_validator_name(entry, mode);
}

bool is_launcher_name(std::string_view manifest_path, NameFolding folding) {
  std::vector<std::string_view> segments = named_segments(manifest_path);
  if (segments.empty()) return false;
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
fs::path staged(const fs::path& install_dir, const AcceptedPath& path) {
  return join_manifest_path(staging_dir(install_dir), path);
}
fs::path backup(const fs::path& install_dir, const AcceptedPath& path) {
  return join_manifest_path(backup_dir(install_dir), path);
}

}  // namespace qz::install_layout

namespace qz {

namespace {

std::string join_segments(const std::vector<std::string_view>& segments) {
  std::string joined;
  for (std::string_view segment : segments) {
    if (!joined.empty()) joined.push_back('/');
    joined.append(segment);
  }
  return joined;
}

// The file name with its extension replaced: everything after the last dot,
// when the name has a dot other than as its first character; otherwise the
// name has no extension and one is appended.
std::string with_extension(std::string_view name, std::string_view extension) {
  std::size_t dot = name.rfind('.');
  std::string replaced(dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot));
  replaced.push_back('.');
  replaced.append(extension);
  return replaced;
}

}  // namespace

void remove_leftover_siblings(const std::filesystem::path& install_dir, const Manifest& manifest) {
  std::unordered_set<std::string> listed;
  for (const Entry& entry : manifest.files)
    listed.insert(manifest_path_key(entry.path, os::native_name_folding()));

  for (const Entry& entry : manifest.files) {
    if (!check_manifest_path(entry.path)) continue;
    std::vector<std::string_view> parts = named_segments(entry.path);
    // An accepted path always starts with an ordinary name.
    if (parts.empty()) continue;
    const std::string_view name = parts.back();
    for (std::string_view extension : {"old", "part"}) {
      std::string sibling_name = with_extension(name, extension);
      parts.back() = sibling_name;
      std::string sibling = join_segments(parts);
      parts.back() = name;
      if (listed.contains(manifest_path_key(sibling, os::native_name_folding()))) continue;
      // Formed from accepted components and a plain name, so it passes; it is
      // checked all the same because it becomes a file path.
      auto accepted = check_manifest_path(sibling);
      if (!accepted) continue;
      // Clean-up: a sibling that is missing, is a directory or cannot be
      // removed is left as it is.
      (void)os::remove_file(install_layout::target(install_dir, *accepted));
    }
  }
}

}  // namespace qz
