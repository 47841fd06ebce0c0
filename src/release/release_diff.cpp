#include "release/release_diff.h"

#include <map>
#include <set>

#include "platform/os.h"
#include "release/problems.h"
#include "update/digest.h"
#include "update/hex.h"
#include "update/manifest_path.h"
#include "update/patch_plan.h"

namespace qz::release {

namespace {

// The digest text the launcher computes for a file that matched `listed`
// when it was installed: the same digest, in lowercase.
std::string computed_text(std::string_view listed) {
  auto bytes = hex::decode(listed);
  return bytes ? hex::encode(*bytes) : std::string();
}

std::string plural(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

ReleaseDiff diff_releases(const Manifest& old_release, const Manifest& new_release) {
  // Paths that differ only in repeated '/' or "." name the same file on disk;
  // for duplicates the last entry is the one a switch left in place.
  std::map<std::string, const Entry*> installed;
  for (const Entry& entry : old_release.files)
    installed[manifest_path_key(entry.path, qz::os::native_name_folding())] = &entry;

  // Bodies on the player's disk once the launcher has planned: the old
  // release's files, and each body the new one brings, which the launcher
  // keeps until its switch.
  std::map<std::string, std::string> on_disk;
  for (const Entry& entry : old_release.files)
    on_disk.try_emplace(computed_text(entry.sha256), entry.path);

  // The old release's files that the new one drops: a patch of a file with
  // no old copy at its path may read one of them.
  std::set<std::string> listed;
  for (const Entry& entry : new_release.files)
    listed.insert(manifest_path_key(entry.path, qz::os::native_name_folding()));
  std::vector<const Entry*> dropped_files;
  for (const Entry& entry : old_release.files) {
    if (!listed.contains(manifest_path_key(entry.path, qz::os::native_name_folding()))) {
      dropped_files.push_back(&entry);
    }
  }

  ReleaseDiff diff;
  std::set<std::string> kept;
  for (const Entry& entry : new_release.files) {
    diff.release_bytes += entry.size;
    std::string key = manifest_path_key(entry.path, qz::os::native_name_folding());
    kept.insert(key);
    auto it = installed.find(key);
    // The file on the player's disk matched the old entry when it was
    // installed; the plan compares its digest as the launcher computes it.
    bool up_to_date = it != installed.end() && it->second->size == entry.size &&
                      digest_matches(computed_text(it->second->sha256), entry.sha256);
    if (up_to_date) continue;
    // Listed digests in capitals match nothing the launcher computes.
    if (auto found = on_disk.find(entry.sha256); found != on_disk.end()) {
      diff.copied.push_back({&entry, found->second});
      continue;
    }
    const Entry* old_copy =
        it == installed.end() ? dropped_old_copy(entry, dropped_files) : it->second;
    diff.fetched.push_back({&entry, old_copy, entry.size, 0, false});
    diff.fetched_bytes += entry.size;
    on_disk.try_emplace(entry.sha256, entry.path);
  }
  std::set<std::string> reported;
  for (const Entry& entry : old_release.files) {
    std::string key = manifest_path_key(entry.path, qz::os::native_name_folding());
    if (!kept.contains(key) && reported.insert(key).second) diff.dropped.push_back(entry.path);
  }
  return diff;
}

Checked<void> count_patches(ReleaseDiff& diff, PatchSources& sources) {
  for (FetchedEntry& fetched : diff.fetched) {
    const Entry& entry = *fetched.entry;
    // The launcher asks for the index of a large file with an old copy only.
    if (!fetched.old_copy || entry.size < kIndexedFileSize) continue;
    auto bytes = sources.new_index(entry);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!*bytes) continue;
    fetched.index_bytes = (*bytes)->size();
    diff.fetched_bytes += fetched.index_bytes;
    auto index = read_block_index(**bytes, entry);
    if (!index) continue;
    auto found = sources.find_in_old_copy(*fetched.old_copy, *index);
    if (!found) return std::unexpected(std::move(found.error()));
    const std::vector<PatchSegment> plan = plan_patch(*index, *found, 0, kPatchShape);
    if (!copies_old_bytes(plan)) continue;
    fetched.patched = true;
    fetched.bytes = fetched_bytes(plan);
    diff.fetched_bytes -= entry.size - fetched.bytes;
  }
  return {};
}

std::string describe_diff(const Manifest& old_release, const Manifest& new_release,
                          const ReleaseDiff& diff) {
  // Releases made before the name and version rules, or by other means,
  // may hold anything there.
  std::string text =
      "from " + printable(old_release.version) + " to " + printable(new_release.version) +
      ": a player fetches " + std::to_string(diff.fetched.size()) + " of " +
      plural(new_release.files.size(), "file", "files") + ", " +
      std::to_string(diff.fetched_bytes) + " of " + plural(diff.release_bytes, "byte", "bytes") +
      "; " + plural(diff.dropped.size(), "file is", "files are") + " dropped\n";
  for (const FetchedEntry& fetched : diff.fetched) {
    const Entry& entry = *fetched.entry;
    text += (fetched.patched ? "patch " : "fetch ") + printable(entry.path) + " (";
    if (fetched.patched) text += std::to_string(fetched.bytes) + " of ";
    text += std::to_string(entry.size) + " bytes";
    if (fetched.index_bytes > 0) {
      text += ", and " + std::to_string(fetched.index_bytes) + " bytes of its block index";
    }
    text += ")\n";
  }
  for (const CopiedEntry& copy : diff.copied) {
    text += "copy " + printable(copy.entry->path) + " from " + printable(copy.from) + " (" +
            std::to_string(copy.entry->size) + " bytes)\n";
  }
  for (const auto& path : diff.dropped)
    text += "drop " + printable(path) + "\n";
  return text;
}

}  // namespace qz::release
