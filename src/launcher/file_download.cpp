#include "launcher/file_download.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fetch/release_files.h"
#include "launcher/log.h"
#include "update/partial_body.h"
#include "update/staging.h"

namespace qz {

std::expected<void, UpdateError> download_files(HttpAgent& agent,
                                                const std::filesystem::path& install_dir,
                                                std::string_view release_url,
                                                const Manifest& manifest,
                                                std::span<const Entry* const> entries) {
  std::vector<ReleaseFileJob> jobs;
  jobs.reserve(entries.size());
  for (const Entry* entry : entries)
    jobs.push_back({file_url(release_url, entry->path), entry});

  // Only the files in flight hold a partial body (and its piece buffer).
  std::map<std::size_t, PartialBody> bodies;
  std::vector<bool> announced(entries.size());

  ReleaseFileCalls calls;
  calls.open = [&](std::size_t index) -> std::expected<BodySink*, UpdateError> {
    const Entry& entry = *entries[index];
    if (!announced[index]) {
      announced[index] = true;
      log_line(install_dir,
               "downloading " + entry.path + " (" + std::to_string(entry.size) + " bytes)");
    }
    auto partial = PartialBody::open(install_dir, entry, release_file_mode(entry, manifest));
    if (!partial) return std::unexpected(std::move(partial.error()));
    // A body that arrived whole in an earlier start but was never staged
    // (the launcher ended first) needs no request at all, if it is right.
    if (entry.size > 0 && partial->size() == entry.size) {
      auto staged = partial->stage();
      if (staged) return nullptr;
      if (staged.error().kind() != UpdateError::Kind::DownloadMismatch) {
        return std::unexpected(std::move(staged.error()));
      }
      // It was not: it is gone, and the body is fetched whole.
    }
    auto [placed, inserted] = bodies.insert_or_assign(index, std::move(*partial));
    (void)inserted;  // a file started anew alone had its earlier body closed
    return &placed->second;
  };
  calls.finish = [&](std::size_t index) {
    auto node = bodies.extract(index);
    return node.mapped().stage();
  };
  calls.close = [&](std::size_t index) { bodies.erase(index); };
  calls.note = [&](std::size_t index, std::uint64_t from) {
    const Entry& entry = *entries[index];
    log_line(install_dir, "resuming " + entry.path + " at " + std::to_string(from) + " of " +
                              std::to_string(entry.size) + " bytes");
  };
  return fetch_release_files(agent, jobs, calls);
}

}  // namespace qz
