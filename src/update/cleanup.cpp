#include "update/cleanup.h"

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/os.h"
#include "update/install_layout.h"
#include "update/manifest_path.h"
#include "update/partial_body.h"

namespace qz {
namespace fs = std::filesystem;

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

void remove_unneeded_partials(const fs::path& install_dir, const Manifest& manifest,
                              std::span<const Entry* const> plan) {
  const fs::path dir = install_layout::partial_dir(install_dir);
  auto names = os::list_directory(dir);
  if (!names) return;  // clean-up: no directory, or one that cannot be read
  std::unordered_set<std::string> needed;
  for (const Entry* entry : plan) {
    os::FileMode mode = release_file_mode(*entry, manifest);
    needed.insert(install_layout::partial_body_name(entry->sha256, mode));
    needed.insert(install_layout::partial_validator_name(entry->sha256, mode));
    needed.insert(install_layout::kept_body_name(entry->sha256, mode));
  }
  for (const fs::path& name : *names) {
    if (needed.contains(os::path_to_display(name))) continue;
    const fs::path path = dir / name;
    // Clean-up: a file goes; anything else that was put there goes whole.
    if (!os::remove_file(path)) (void)os::remove_directory_all(path);
  }
}

}  // namespace qz
