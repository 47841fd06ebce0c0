#include "launcher/file_download.h"

#include <string>
#include <utility>

#include "fetch/release_file.h"
#include "launcher/log.h"
#include "update/partial_body.h"

namespace qz {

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

  auto fetched = fetch_release_file(agent, url, entry, *partial, [&](std::uint64_t from) {
    log_line(install_dir, "resuming " + entry.path + " at " + std::to_string(from) + " of " +
                              std::to_string(entry.size) + " bytes");
  });
  if (!fetched) return fetched;
  return partial->keep();
}

}  // namespace qz
