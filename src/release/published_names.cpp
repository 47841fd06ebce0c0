/*
 * Checks a release path's first name against the names the launcher and the release itself use,
 * and turns typed backslashes into slashes.
 */
#include "release/published_names.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "update/block_index.h"
#include "update/install_layout.h"
#include "update/manifest_path.h"
#include "update/windows_names.h"

namespace qz::release {
namespace fs = std::filesystem;

std::optional<std::string> reserved_name_problem(std::string_view path) {
  // An empty root makes the layout functions give names relative to the install directory, as
  // release paths are.
  const fs::path none;
  static const std::vector<std::pair<std::string, std::string>> reserved = {
      {install_layout::installed_manifest(none).generic_string(), "the launcher's own file"},
      {install_layout::log_file(none).generic_string(), "the launcher's own file"},
      {install_layout::lock_file(none).generic_string(), "the launcher's own file"},
      {install_layout::work_dir(none).generic_string(), "the launcher's work directory"},
      {std::string(kManifestName), "the release's manifest"},
      {kSignatureName, "the release's manifest signature"},
      {std::string(kBlockIndexDir), "the directory of the release's block indexes"},
  };
  std::vector<std::string_view> names = named_segments(path);
  // A path without names has nothing to clash with.
  if (names.empty()) return std::nullopt;
  // Only the first name counts, with both sides folded: "Manifest.json/a" is refused,
  // "data/manifest.json" is not.
  std::string top = windows_path_key(names.front());
  for (const auto& [name, what] : reserved) {
    if (windows_path_key(name) == top) return name + " is the name of " + what;
  }
  return std::nullopt;
}

std::string with_forward_separators(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace qz::release
