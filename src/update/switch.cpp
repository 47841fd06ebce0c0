#include "update/switch.h"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/os.h"
#include "update/digest.h"
#include "update/install_layout.h"
#include "update/manifest_path.h"
#include "update/short_names.h"
#include "update/staging.h"
#include "update/work_dir.h"

namespace qz {
namespace fs = std::filesystem;

namespace {

// One path that the switch handles: an entry of the new or the installed
// manifest, whose path is checked when the list is made. (Held as checked
// paths, the changes of 100,000 files took 80 MB.)
struct Change {
  const Entry* entry = nullptr;
  // Planned: its staged file is moved onto the path. Otherwise the path is
  // one that the new release drops, whose file is only moved aside.
  bool staged = false;
};

// What the switch has done to one path; kept in memory only. On disk the
// marker and the backup directory are all a later start needs.
struct JournalRecord {
  const Entry* entry = nullptr;
  bool moved_in = false;
  bool moved_aside = false;
};

// The planned paths, then the installed release's paths that the new release
// no longer lists. Each path is handled once: visiting a path a second time
// would move the file that the first visit put there over the backup of the
// previous file, and that backup is the only copy of it.
std::expected<std::vector<Change>, UpdateError> change_list(
    const fs::path& install_dir, const Manifest& manifest, const UpdatePlan& plan,
    const std::optional<Manifest>& installed) {
  std::vector<Change> changes;
  std::unordered_set<std::string> handled;
  for (const Entry* entry : plan) {
    auto accepted = check_manifest_path(entry->path);
    if (!accepted) return std::unexpected(accepted.error());
    if (handled.insert(manifest_path_key(entry->path, os::native_name_folding())).second) {
      changes.push_back({entry, true});
    }
  }
  if (!installed) return changes;

  // Compared as paths, not as texts: "a//b" in the installed manifest names
  // the file that "a/b" names in the new one, and must not be dropped. The
  // keys of the installed list are held, which the update may have read in
  // part; those of the new one, whole, are only looked up. An installed path
  // that reaches a file by its short name ("GAME~MUA/x.bin") is compared by
  // the name the file system keeps ("GameDataFiles/x.bin"): the new release
  // may list that file, which must then not be dropped. (New paths that reach
  // a file by a short name were refused before.)
  auto installed_key = [&](const Entry& entry) {
    return manifest_path_key(
        may_hold_short_name(entry.path) ? spelled_on_disk(install_dir, entry.path) : entry.path,
        os::native_name_folding());
  };
  std::unordered_set<std::string> still_listed;
  {
    std::unordered_set<std::string> installed_keys;
    for (const Entry& entry : installed->files)
      installed_keys.insert(installed_key(entry));
    for (const Entry& entry : manifest.files) {
      std::string key = manifest_path_key(entry.path, os::native_name_folding());
      if (installed_keys.contains(key)) still_listed.insert(std::move(key));
    }
  }
  for (const Entry& entry : installed->files) {
    std::string key = installed_key(entry);
    if (still_listed.contains(key)) continue;
    auto accepted = check_manifest_path(entry.path);
    if (!accepted) return std::unexpected(accepted.error());
    if (handled.insert(std::move(key)).second) changes.push_back({&entry, false});
  }
  return changes;
}

os::OsResult<void> move_creating_parent(const fs::path& from, const fs::path& to) {
  if (auto made = os::create_directories(to.parent_path()); !made) return made;
  return os::rename_replacing(from, to);
}

// Undoes the moves of the journal, last first, and returns the failure that
// ended the moves. Each step is tried whatever became of the others. The
// bodies moved in go back to their staged names, and every staged body is
// kept for the next start: a file that stays held (a scanner, a running
// program) must not cost the player the whole download again.
std::unexpected<UpdateError> roll_back(const fs::path& install_dir, const Manifest& manifest,
                                       const UpdatePlan& plan,
                                       const std::vector<JournalRecord>& journal,
                                       const os::OsError& failure) {
  bool backup_left = false;
  for (auto record = journal.rbegin(); record != journal.rend(); ++record) {
    auto path = check_manifest_path(record->entry->path);
    if (!path) continue;  // checked before it was moved: cannot fail now
    fs::path target = install_layout::target(install_dir, *path);
    if (record->moved_in) {
      // Only what the switch moved in is taken back, and never through a
      // link that stands there now.
      auto standing = os::link_info(target);
      if (!standing || !standing->is_regular ||
          !os::rename_replacing(target, install_layout::staged(install_dir, *path))) {
        (void)os::remove_file(target);
      }
    }
    if (record->moved_aside &&
        !os::rename_replacing(install_layout::backup(install_dir, *path), target)) {
      backup_left = true;
    }
  }
  // A backup that could not be put back is the only copy of that file. The
  // marker stays with it, so that the next start tries again to put it back
  // instead of removing it with the work directory.
  if (!backup_left) (void)os::remove_file(install_layout::switch_marker(install_dir));
  return_staged_bodies(install_dir, manifest, plan);
  return std::unexpected(UpdateError::from_os(failure));
}

}  // namespace

std::expected<StagedManifest, UpdateError> stage_manifest(const fs::path& install_dir,
                                                          std::string_view manifest_bytes) {
  if (auto work_dir = open_work_dir(install_dir); !work_dir) {
    return std::unexpected(work_dir.error());
  }
  const fs::path temp_manifest = install_layout::temp_installed_manifest(install_dir);
  if (auto written = os::write_own_file(temp_manifest, manifest_bytes); !written) {
    return std::unexpected(UpdateError::from_os(written.error()));
  }
  return StagedManifest{sha256_text(manifest_bytes)};
}

std::expected<void, UpdateError> switch_release(const fs::path& install_dir,
                                                const Manifest& manifest, const UpdatePlan& plan,
                                                const std::optional<Manifest>& installed,
                                                std::string_view manifest_bytes) {
  auto staged = stage_manifest(install_dir, manifest_bytes);
  if (!staged) return std::unexpected(std::move(staged.error()));
  return switch_release(install_dir, manifest, plan, installed, *staged);
}

std::expected<void, UpdateError> switch_release(const fs::path& install_dir,
                                                const Manifest& manifest, const UpdatePlan& plan,
                                                const std::optional<Manifest>& installed,
                                                const StagedManifest& staged_manifest) {
  // With every staged file in place: a short name may reach an entry made
  // since the plan.
  if (auto spelled = check_spelled_as_on_disk(install_dir, manifest); !spelled) {
    return_staged_bodies(install_dir, manifest, plan);
    return std::unexpected(spelled.error());
  }
  auto changes = change_list(install_dir, manifest, plan, installed);
  if (!changes) return std::unexpected(changes.error());

  const fs::path marker = install_layout::switch_marker(install_dir);
  if (auto work_dir = open_work_dir(install_dir); !work_dir) {
    return std::unexpected(work_dir.error());
  }
  // What becomes installed.json names the game the launcher starts: it must
  // be the verified bytes, whatever happened on the disk since they came.
  const fs::path temp_manifest = install_layout::temp_installed_manifest(install_dir);
  if (auto held = sha256_own_file(temp_manifest);
      !held || !digest_matches(*held, staged_manifest.sha256)) {
    return_staged_bodies(install_dir, manifest, plan);
    return std::unexpected(UpdateError::FileError(
        "the staged " + std::string(install_layout::kInstalledManifestName) + " changed"));
  }
  // The marker stands before the first move: from here until it is removed,
  // a start after a crash puts every backup back.
  std::vector<JournalRecord> journal;
  if (auto marked = os::write_own_file(marker, std::string_view()); !marked) {
    return roll_back(install_dir, manifest, plan, journal, marked.error());
  }

  journal.reserve(changes->size());
  for (const Change& change : *changes) {
    auto path = check_manifest_path(change.entry->path);
    // Checked when the list was made: cannot fail here.
    if (!path) {
      return roll_back(install_dir, manifest, plan, journal,
                       os::OsError{0, path.error().message()});
    }
    const fs::path target = install_layout::target(install_dir, *path);
    bool moved_aside = false;
    // A target whose metadata cannot be read counts as absent.
    if (os::file_info(target)) {
      auto moved = move_creating_parent(target, install_layout::backup(install_dir, *path));
      if (!moved) return roll_back(install_dir, manifest, plan, journal, moved.error());
      moved_aside = true;
    }
    journal.push_back({change.entry, false, moved_aside});
    if (change.staged) {
      auto moved = move_creating_parent(install_layout::staged(install_dir, *path), target);
      if (!moved) return roll_back(install_dir, manifest, plan, journal, moved.error());
      journal.back().moved_in = true;
    }
  }

  // Every move is made. Without the marker a later start keeps the new
  // files; while it stands, it would put the previous ones back. So the
  // installed manifest may only change once the marker is really gone.
  if (auto removed = os::remove_file(marker); !removed && os::file_info(marker)) {
    return std::unexpected(UpdateError::from_os(removed.error()));
  }
  if (auto renamed =
          os::rename_replacing(temp_manifest, install_layout::installed_manifest(install_dir));
      !renamed) {
    return std::unexpected(UpdateError::from_os(renamed.error()));
  }
  // Clean-up: what cannot be removed now carries no marker and goes at the
  // next start.
  (void)os::remove_directory_all(install_layout::work_dir(install_dir));
  return {};
}

}  // namespace qz
