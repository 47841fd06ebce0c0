#include "update/work_dir.h"

#include <string>

#include "platform/os.h"
#include "update/install_layout.h"

namespace qz {
namespace fs = std::filesystem;

std::expected<void, UpdateError> open_work_dir(const fs::path& install_dir) {
  if (auto made = os::make_private_directory(install_layout::work_dir(install_dir)); !made) {
    // A failure of the system itself reads as any other file error; code 0
    // is what stands there and is not the launcher's own.
    if (made.error().code != 0) return std::unexpected(UpdateError::from_os(made.error()));
    return std::unexpected(
        UpdateError::NotOwnDirectory(install_layout::kWorkDirName, made.error().text));
  }
  return {};
}

std::expected<void, UpdateError> claim_work_dir(const fs::path& install_dir) {
  const fs::path work_dir = install_layout::work_dir(install_dir);
  auto found = os::link_info(work_dir);
  if (!found) return {};  // nothing there, or nothing that can be looked at
  auto own = os::make_private_directory(work_dir);
  if (own) {
    // Never made by the launcher; what they point to is no one's backup.
    // Clean-up: a link that stays is still never followed by what comes
    // next, which moves and reads regular files only.
    (void)os::remove_links_below(work_dir);
    return {};
  }
  // Removed without being followed: a directory with everything in it (links
  // inside are removed themselves), anything else by its name.
  auto removed =
      found->is_directory ? os::remove_directory_all(work_dir) : os::remove_file(work_dir);
  if (removed || !os::link_info(work_dir)) return {};
  return std::unexpected(UpdateError::NotOwnDirectory(
      install_layout::kWorkDirName,
      own.error().text + ", and it cannot be removed: " + removed.error().text));
}

}  // namespace qz
