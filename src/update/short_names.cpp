/*
 * Follows a manifest path segment by segment on the disk and builds a second text from the names
 * found there. The check compares the path keys of both texts and stops at the first entry where
 * they differ. Its answer holds for what stands on the disk during the call.
 */
#include "update/short_names.h"

#include <initializer_list>

#include "platform/os.h"
#include "update/install_layout.h"
#include "update/manifest_path.h"

namespace qz {
namespace fs = std::filesystem;

bool may_hold_short_name(std::string_view manifest_path) {
  return manifest_path.find('~') != std::string_view::npos;
}

std::string spelled_on_disk(const fs::path& directory, std::string_view manifest_path) {
  std::string spelled;
  fs::path reached = directory;
  // Once false, it stays false: the remaining segments are copied as written, without a lookup.
  bool reaching = true;
  for (std::string_view segment : named_segments(manifest_path)) {
    if (!spelled.empty()) spelled.push_back('/');
    if (reaching) {
      auto component = os::path_from_utf8(segment);
      if (!component) {
        reaching = false;
      } else {
        reached /= *component;
        if (may_hold_short_name(segment)) {
          // Below an entry that is not there, nothing is.
          auto name = os::long_name(reached);
          // For "GAME~MUA/x.bin", both `spelled` and `reached` go on from "GameDataFiles", so
          // "x.bin" is appended to the long name.
          if (name) {
            spelled += os::path_to_display(*name);
            reached.replace_filename(*name);
            continue;
          }
          reaching = false;
        }
      }
    }
    spelled += segment;
  }
  return spelled;
}

std::expected<void, UpdateError> check_spelled_as_on_disk(const fs::path& install_dir,
                                                          const Manifest& manifest) {
  const NameFolding folding = os::native_name_folding();
  for (const Entry& entry : manifest.files) {
    if (!may_hold_short_name(entry.path)) continue;
    const std::string key = manifest_path_key(entry.path, folding);
    // A name absent from one directory comes back as written and passes there, though the other
    // may hold it.
    for (const fs::path& directory : {install_dir, install_layout::staging_dir(install_dir)}) {
      if (manifest_path_key(spelled_on_disk(directory, entry.path), folding) != key) {
        return std::unexpected(UpdateError::UnsafePath(entry.path));
      }
    }
  }
  return {};
}

}  // namespace qz
