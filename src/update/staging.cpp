#include "update/staging.h"

#include "platform/os.h"
#include "update/install_layout.h"
#include "update/manifest_path.h"
#include "update/work_dir.h"

namespace qz {

std::expected<std::filesystem::path, UpdateError> prepare_staged_path(
    const std::filesystem::path& install_dir, const Entry& entry) {
  auto accepted = check_manifest_path(entry.path);
  if (!accepted) return std::unexpected(accepted.error());
  std::filesystem::path staged = install_layout::staged(install_dir, *accepted);
  if (auto work_dir = open_work_dir(install_dir); !work_dir) {
    return std::unexpected(work_dir.error());
  }
  if (staged.has_parent_path()) {
    if (auto made = os::create_directories(staged.parent_path()); !made) {
      return std::unexpected(UpdateError::from_os(made.error()));
    }
  }
  return staged;
}

}  // namespace qz
