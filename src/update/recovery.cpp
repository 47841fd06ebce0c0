#include "update/recovery.h"

#include <vector>

#include "platform/os.h"
#include "update/file_walk.h"
#include "update/install_layout.h"

namespace qz {
namespace fs = std::filesystem;

namespace {

// Puts every backup back onto its path; true when all of them went back.
bool put_backups_back(const fs::path& install_dir) {
  const fs::path backup_dir = install_layout::backup_dir(install_dir);
  std::vector<fs::path> backups;
  collect_files(backup_dir, backup_dir, backups);
  bool all_back = true;
  for (const fs::path& relative : backups) {
    // From the directory listing, not from a manifest: joined as it is.
    const fs::path target = install_dir / relative;
    // Each step is tried whatever became of the one before.
    (void)os::create_directories(target.parent_path());
    (void)os::remove_file(target);
    if (!os::rename_replacing(backup_dir / relative, target)) all_back = false;
  }
  return all_back;
}

}  // namespace

void recover_interrupted_switch(const fs::path& install_dir) {
  if (os::file_info(install_layout::switch_marker(install_dir))) {
    // A backup left behind is the only copy of that file of the previous
    // release. Removing the work directory would lose it; keeping it with the
    // marker makes the next start try again.
    if (!put_backups_back(install_dir)) return;
  }
  // Clean-up: a work directory that cannot be removed whole is dealt with
  // again at the next start.
  (void)os::remove_directory_all(install_layout::work_dir(install_dir));
}

}  // namespace qz
