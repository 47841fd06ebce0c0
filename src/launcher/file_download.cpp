#include "launcher/file_download.h"

#include <string>
#include <utility>

#include "fetch/patch.h"
#include "fetch/release_file.h"
#include "launcher/log.h"
#include "platform/os.h"
#include "update/block_index.h"
#include "update/install_layout.h"
#include "update/manifest_path.h"
#include "update/partial_body.h"

namespace qz {

namespace {

// A changed file whose old copy is installed at its path is patched from it
// when the server has its block index.
std::expected<PatchOutcome, UpdateError> patch_from_old_copy(
    HttpAgent& agent, const std::filesystem::path& install_dir, std::string_view url,
    const Entry& entry, PartialBody& partial) {
  if (entry.size < kIndexedFileSize) return PatchOutcome::not_patched;
  auto accepted = check_manifest_path(entry.path);
  if (!accepted) return PatchOutcome::not_patched;
  const std::filesystem::path old_copy = install_layout::target(install_dir, *accepted);
  auto info = os::file_info(old_copy);
  if (!info || info->is_directory) return PatchOutcome::not_patched;
  return patch_release_file(
      agent, url, entry, old_copy, partial, [&](std::uint64_t fetched, std::uint64_t size) {
        log_line(install_dir, "patching " + entry.path + ": " + std::to_string(fetched) + " of " +
                                  std::to_string(size) + " bytes");
      });
}

}  // namespace

std::expected<void, UpdateError> download_file(HttpAgent& agent,
                                               const std::filesystem::path& install_dir,
                                               std::string_view url, const Manifest& manifest,
                                               const Entry& entry) {
  auto partial = PartialBody::open(install_dir, entry, release_file_mode(entry, manifest));
  if (!partial) return std::unexpected(std::move(partial.error()));

  // A body that arrived whole in an earlier start but was never kept (the
  // launcher ended first) needs no request at all, if it is right.
  if (entry.size > 0 && partial->size() == entry.size) {
    auto kept = partial->keep();
    if (kept || kept.error().kind() != UpdateError::Kind::DownloadMismatch) return kept;
    // It was not: it is gone, and the body is fetched whole.
  }

  if (auto patched = patch_from_old_copy(agent, install_dir, url, entry, *partial); !patched) {
    return std::unexpected(std::move(patched.error()));
  } else if (*patched == PatchOutcome::assembled) {
    auto kept = partial->keep();
    if (kept || kept.error().kind() != UpdateError::Kind::DownloadMismatch) return kept;
    // A patch that does not match is gone, and the body is fetched whole,
    // once.
  }

  auto fetched = fetch_release_file(agent, url, entry, *partial, [&](std::uint64_t from) {
    log_line(install_dir, "resuming " + entry.path + " at " + std::to_string(from) + " of " +
                              std::to_string(entry.size) + " bytes");
  });
  if (!fetched) return fetched;
  return partial->keep();
}

}  // namespace qz
