#include "update/recovery.h"

#include <vector>

#include "platform/os.h"
#include "update/file_walk.h"
#include "update/install_layout.h"

namespace qz {
namespace fs = std::filesystem;

namespace {

// A directory itself, not a link to one.
bool is_real_directory(const fs::path& path) {
  auto info = os::link_info(path);
  return info && info->is_directory;
}

// Puts every backup back onto its path; true when all of them went back.
bool put_backups_back(const fs::path& install_dir) {
  const fs::path backup_dir = install_layout::backup_dir(install_dir);
  // The launcher makes no links on the way to its backups: behind a planted
  // one lies something else than the previous release.
  if (!is_real_directory(install_layout::work_dir(install_dir)) || !is_real_directory(backup_dir)) {
    return true;
  }
  std::vector<fs::path> backups;
  std::vector<UnlistedDirectory> unlisted;
  collect_files(backup_dir, backup_dir, backups, &unlisted);
  // A directory that could not be listed may hold backups: they are not
  // back, and the work directory must stay for the next start.
  bool all_back = unlisted.empty();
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

bool recover_interrupted_switch(const fs::path& install_dir) {
  if (os::file_info(install_layout::switch_marker(install_dir))) {
    // A backup left behind is the only copy of that file of the previous
    // release. Removing the work directory would lose it; keeping it with the
    // marker makes the next start try again.
    if (!put_backups_back(install_dir)) return false;
  }
  // Clean-up: a work directory that cannot be removed whole is dealt with
  // again at the next start.
  const fs::path work_dir = install_layout::work_dir(install_dir);
  if (!os::remove_directory_all(work_dir)) {
    // A file or a link at the name (also a dangling one, or a loop) would
    // block every update: it goes itself, never what a link points to. On a
    // directory this fails and changes nothing.
    (void)os::remove_file(work_dir);
  }
  return true;
}

}  // namespace qz
