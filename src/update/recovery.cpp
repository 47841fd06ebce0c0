#include "update/recovery.h"

#include <vector>

#include "platform/os.h"
#include "update/file_walk.h"
#include "update/install_layout.h"
#include "update/work_dir.h"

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
    // The switch moves aside files only: anything else is no backup.
    if (auto backup = os::link_info(backup_dir / relative); !backup || !backup->is_regular) {
      continue;
    }
    // Each step is tried whatever became of the one before.
    (void)os::create_directories(target.parent_path());
    (void)os::remove_file(target);
    if (os::rename_replacing(backup_dir / relative, target)) continue;
    // A target that can be neither removed nor replaced may be a running
    // program: the launcher itself, started from the file that a cut-off
    // switch moved in. Windows lets such a file be renamed, never written
    // over, so it goes aside into the work directory (removed with it once
    // the program has ended) and the backup takes its place.
    // Only a file: a directory in the way may hold what is not the
    // release's, and everything set aside is removed.
    auto standing = os::link_info(target);
    const fs::path aside = install_layout::set_aside_dir(install_dir) / relative;
    if (standing && standing->is_regular && os::create_directories(aside.parent_path()) &&
        os::rename_replacing(target, aside)) {
      if (os::rename_replacing(backup_dir / relative, target)) continue;
      (void)os::rename_replacing(aside, target);  // the target as it stood
    }
    all_back = false;
  }
  return all_back;
}

// Whether the work directory holds a partial-body directory with something
// in it; an empty one is no reason to keep the work directory.
bool holds_partial_bodies(const fs::path& install_dir) {
  const fs::path partial_dir = install_layout::partial_dir(install_dir);
  if (!is_real_directory(install_layout::work_dir(install_dir)) ||
      !is_real_directory(partial_dir)) {
    return false;
  }
  auto names = os::list_directory(partial_dir);
  // One that cannot be listed may hold bodies: kept, and met again later.
  return !names || !names->empty();
}

// Removes everything in the work directory but the partial-body directory:
// bodies cut off in an earlier start are continued, not fetched again. Which
// of them a release still needs is known only once its manifest is read.
void remove_all_but_partial_bodies(const fs::path& work_dir, const fs::path& partial_dir) {
  auto names = os::list_directory(work_dir);
  if (!names) return;  // clean-up: met again at the next start
  for (const fs::path& name : *names) {
    const fs::path path = work_dir / name;
    if (path == partial_dir) continue;
    // Clean-up: a directory goes whole, anything else (a link too) itself.
    if (is_real_directory(path)) {
      (void)os::remove_directory_all(path);
    } else {
      (void)os::remove_file(path);
    }
  }
}

}  // namespace

std::expected<void, UpdateError> recover_interrupted_switch(const fs::path& install_dir) {
  // A marker and backups that anyone else could have put there would move
  // their files into the install directory and start them as the game.
  if (auto claimed = claim_work_dir(install_dir); !claimed) return claimed;
  if (os::link_info(install_layout::switch_marker(install_dir))) {
    // A backup left behind is the only copy of that file of the previous
    // release. Removing the work directory would lose it; keeping it with the
    // marker makes the next start try again.
    if (!put_backups_back(install_dir)) return std::unexpected(UpdateError::RecoveryPending());
  }
  // Clean-up: a work directory that cannot be removed whole is dealt with
  // again at the next start.
  const fs::path work_dir = install_layout::work_dir(install_dir);
  if (holds_partial_bodies(install_dir)) {
    remove_all_but_partial_bodies(work_dir, install_layout::partial_dir(install_dir));
    return {};
  }
  if (!os::remove_directory_all(work_dir)) {
    // A file or a link at the name (also a dangling one, or a loop) would
    // block every update: it goes itself, never what a link points to. On a
    // directory this fails and changes nothing.
    (void)os::remove_file(work_dir);
  }
  return {};
}

}  // namespace qz
