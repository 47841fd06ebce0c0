#include "launcher/file_download.h"

#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fetch/patch.h"
#include "fetch/release_files.h"
#include "launcher/log.h"
#include "platform/os.h"
#include "update/block_index.h"
#include "update/install_layout.h"
#include "update/manifest_path.h"
#include "update/partial_body.h"
#include "update/patch_plan.h"
#include "update/release_format.h"

namespace qz {

namespace {

// A changed file whose old copy is installed at its path can be patched
// from it when the server has its block index; without one, from a file
// that the switch will remove, when it still has the size installed.json
// lists (a cheap sign that it is still that file; the patched body is
// checked all the same).
std::optional<std::filesystem::path> old_copy_to_patch(const std::filesystem::path& install_dir,
                                                       const Entry& entry,
                                                       std::span<const Entry* const> dropped) {
  if (entry.size < kIndexedFileSize) return std::nullopt;
  auto accepted = check_manifest_path(entry.path);
  if (!accepted) return std::nullopt;
  std::filesystem::path old_copy = install_layout::target(install_dir, *accepted);
  auto info = os::file_info(old_copy);
  if (info && !info->is_directory) return old_copy;
  const Entry* from = dropped_old_copy(entry, dropped);
  if (!from) return std::nullopt;
  auto from_path = check_manifest_path(from->path);
  if (!from_path) return std::nullopt;
  old_copy = install_layout::target(install_dir, *from_path);
  info = os::file_info(old_copy);
  if (!info || !info->is_regular || info->size != from->size) return std::nullopt;
  return old_copy;
}

void log_downloading(const std::filesystem::path& install_dir, const Entry& entry) {
  log_line(install_dir,
           "downloading " + entry.path + " (" + std::to_string(entry.size) + " bytes)");
}

// Patches `entry` from its old copy, alone on the agent. True when its body
// is kept; false when it is still to be fetched whole (no index, a server
// that does not answer ranges, or a patched body that did not match).
std::expected<bool, UpdateError> patch_file(HttpAgent& agent,
                                            const std::filesystem::path& install_dir,
                                            std::string_view url, const Manifest& manifest,
                                            const Entry& entry,
                                            const std::filesystem::path& old_copy) {
  auto partial = PartialBody::open(install_dir, entry, release_file_mode(entry, manifest));
  if (!partial) return std::unexpected(std::move(partial.error()));
  // A body that arrived whole in an earlier start but was never kept (the
  // launcher ended first) needs no request at all, if it is right.
  if (entry.size > 0 && partial->size() == entry.size) {
    auto kept = partial->keep();
    if (kept) return true;
    if (kept.error().kind() != UpdateError::Kind::DownloadMismatch) {
      return std::unexpected(std::move(kept.error()));
    }
  }
  auto patched = patch_release_file(
      agent, url, entry, old_copy, *partial, [&](std::uint64_t fetched, std::uint64_t size) {
        log_line(install_dir, "patching " + entry.path + ": " + std::to_string(fetched) + " of " +
                                  std::to_string(size) + " bytes");
      });
  if (!patched) return std::unexpected(std::move(patched.error()));
  if (*patched != PatchOutcome::assembled) return false;
  auto kept = partial->keep();
  if (kept) return true;
  if (kept.error().kind() != UpdateError::Kind::DownloadMismatch) {
    return std::unexpected(std::move(kept.error()));
  }
  // A patch that does not match is gone, and the body is fetched whole,
  // once.
  return false;
}

// Fetches whole bodies, several at once, in list order.
std::expected<void, UpdateError> fetch_whole(HttpAgent& agent,
                                             const std::filesystem::path& install_dir,
                                             std::string_view release_url, const Manifest& manifest,
                                             std::span<const Entry* const> entries,
                                             const std::vector<bool>& announced_already) {
  std::vector<ReleaseFileJob> jobs;
  jobs.reserve(entries.size());
  for (const Entry* entry : entries)
    jobs.push_back({file_url(release_url, entry->path), entry});

  // Only the files in flight hold a partial body (and its piece buffer).
  std::map<std::size_t, PartialBody> bodies;
  std::vector<bool> announced = announced_already;

  ReleaseFileCalls calls;
  calls.open = [&](std::size_t index) -> std::expected<BodySink*, UpdateError> {
    const Entry& entry = *entries[index];
    if (!announced[index]) {
      announced[index] = true;
      log_downloading(install_dir, entry);
    }
    auto partial = PartialBody::open(install_dir, entry, release_file_mode(entry, manifest));
    if (!partial) return std::unexpected(std::move(partial.error()));
    // A body that arrived whole in an earlier start but was never kept (the
    // launcher ended first) needs no request at all, if it is right.
    if (entry.size > 0 && partial->size() == entry.size) {
      auto kept = partial->keep();
      if (kept) return nullptr;
      if (kept.error().kind() != UpdateError::Kind::DownloadMismatch) {
        return std::unexpected(std::move(kept.error()));
      }
      // It was not: it is gone, and the body is fetched whole.
    }
    auto [placed, inserted] = bodies.insert_or_assign(index, std::move(*partial));
    (void)inserted;  // a file started anew alone had its earlier body closed
    return &placed->second;
  };
  calls.finish = [&](std::size_t index) {
    auto node = bodies.extract(index);
    return node.mapped().keep();
  };
  calls.close = [&](std::size_t index) { bodies.erase(index); };
  calls.note = [&](std::size_t index, std::uint64_t from) {
    const Entry& entry = *entries[index];
    log_line(install_dir, "resuming " + entry.path + " at " + std::to_string(from) + " of " +
                              std::to_string(entry.size) + " bytes");
  };
  return fetch_release_files(agent, jobs, calls);
}

}  // namespace

std::expected<void, UpdateError> download_files(HttpAgent& agent,
                                                const std::filesystem::path& install_dir,
                                                std::string_view release_url,
                                                const Manifest& manifest,
                                                std::span<const Entry* const> entries,
                                                std::span<const Entry* const> dropped) {
  // Files go whole, several at once, in runs between the files to patch; a
  // patch reads its old copy and asks for ranges alone, so each waits for
  // the run before it, and the lines and the first error keep list order.
  // Patched files are big (the index is written for big files only), so
  // few runs are cut.
  std::vector<const Entry*> run;
  std::vector<bool> announced;  // of the run: logged already by a patch tried
  auto fetch_run = [&]() -> std::expected<void, UpdateError> {
    if (run.empty()) return {};
    auto fetched = fetch_whole(agent, install_dir, release_url, manifest, run, announced);
    run.clear();
    announced.clear();
    return fetched;
  };
  for (const Entry* entry : entries) {
    std::optional<std::filesystem::path> old_copy = old_copy_to_patch(install_dir, *entry, dropped);
    if (!old_copy) {
      run.push_back(entry);
      announced.push_back(false);
      continue;
    }
    if (auto fetched = fetch_run(); !fetched) return fetched;
    log_downloading(install_dir, *entry);
    auto patched = patch_file(agent, install_dir, file_url(release_url, entry->path), manifest,
                              *entry, *old_copy);
    if (!patched) return std::unexpected(std::move(patched.error()));
    if (!*patched) {
      run.push_back(entry);
      announced.push_back(true);
    }
  }
  return fetch_run();
}

}  // namespace qz
