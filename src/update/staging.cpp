/*
 * Both functions derive an entry's staged name by the same path check and layout call, so what is
 * staged through one can be found again by the other. The first readies the name for a body still
 * to be written; the second renames the bodies that are there to names the next start can look up.
 */
#include "update/staging.h"

#include "platform/os.h"
#include "update/install_layout.h"
#include "update/manifest_path.h"
#include "update/partial_body.h"
#include "update/work_dir.h"

namespace qz {

std::expected<std::filesystem::path, UpdateError> prepare_staged_path(
    const std::filesystem::path& install_dir, const Entry& entry) {
  auto accepted = check_manifest_path(entry.path);
  if (!accepted) return std::unexpected(accepted.error());
  std::filesystem::path staged = install_layout::staged(install_dir, *accepted);
  // Before the directories below it: creating those first could make the work directory without
  // its private access.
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

void return_staged_bodies(const std::filesystem::path& install_dir, const Manifest& manifest,
                          const UpdatePlan& plan) {
  for (const Entry* entry : plan) {
    auto accepted = check_manifest_path(entry->path);
    if (!accepted) continue;
    const std::filesystem::path staged = install_layout::staged(install_dir, *accepted);
    // Only a file: a staged body is never anything else.
    if (auto info = os::link_info(staged); !info || !info->is_regular) continue;
    // Named by digest and mode, not by path, so entries with equal content and mode share one kept
    // body.
    const std::filesystem::path kept =
        install_layout::kept_body(install_dir, entry->sha256, release_file_mode(*entry, manifest));
    if (os::link_info(kept)) continue;
    (void)os::rename_replacing(staged, kept);
  }
}

}  // namespace qz
