#include "launcher/file_download.h"

#include <optional>
#include <string>
#include <utility>

#include "launcher/log.h"
#include "update/partial_body.h"

namespace qz {

namespace {

// What happened to the bytes of one request, as the receiver saw them.
struct Received {
  bool progress = false;
  // A 206 whose range is not the one asked for.
  bool range_misfit = false;
  std::optional<UpdateError> disk_error;
};

}  // namespace

std::expected<void, UpdateError> download_file(HttpAgent& agent,
                                               const std::filesystem::path& install_dir,
                                               std::string_view url, const Manifest& manifest,
                                               const Entry& entry) {
  auto partial = PartialBody::open(install_dir, entry, release_file_mode(entry, manifest));
  if (!partial) return std::unexpected(std::move(partial.error()));

  // A body that arrived whole in an earlier start but was never staged (the
  // launcher ended first) needs no request at all, if it is right.
  if (entry.size > 0 && partial->size() == entry.size) {
    auto staged = partial->stage();
    if (staged || staged.error().kind() != UpdateError::Kind::DownloadMismatch) return staged;
    // It was not: it is gone, and the body is fetched whole.
  }

  int resumes = 0;
  bool repeat = false;
  for (;;) {
    BodyRequest request;
    request.expected_size = entry.size;
    // Bytes without a validator cannot be asked to be continued safely.
    if (!partial->validator().empty()) {
      request.resume_from = partial->size();
      request.if_range = partial->validator();
    }
    if (request.resume_from > 0 || repeat) {
      log_line(install_dir, "resuming " + entry.path + " at " +
                                std::to_string(request.resume_from) + " of " +
                                std::to_string(entry.size) + " bytes");
    }

    Received received;
    BodyReceiver receiver;
    receiver.start = [&](const BodyResponse& response) {
      if (response.status == 206) {
        bool fits = response.range_first == request.resume_from &&
                    (!response.range_complete || *response.range_complete == entry.size);
        if (!fits) {
          received.range_misfit = true;
          return false;
        }
        if (request.resume_from > 0) return true;  // the rest: appended
      }
      // Any other answer carries the body from its first byte.
      if (auto restarted = partial->restart(response.validator); !restarted) {
        received.disk_error = std::move(restarted.error());
        return false;
      }
      return true;
    };
    receiver.piece = [&](std::string_view piece) {
      received.progress = true;
      if (auto kept = partial->append(piece); !kept) {
        received.disk_error = std::move(kept.error());
        return false;
      }
      // Beyond the entry's size the body can only fail its check.
      return !partial->overrun();
    };

    BodyOutcome outcome;
    auto fetched = fetch_body(agent, url, request, receiver, outcome);
    if (received.disk_error) return std::unexpected(std::move(*received.disk_error));
    // What arrived reaches the disk before anything else is asked for, so
    // that the next request, here or in the next start, starts after it.
    if (auto flushed = partial->flush(); !flushed) return std::unexpected(flushed.error());

    if (request.resume_from > 0 && (received.range_misfit || outcome.refused_status == 416)) {
      // The server cannot give the rest of these bytes: they go, and the
      // whole body is asked for at once.
      partial->discard();
      repeat = false;
      continue;
    }
    if (received.range_misfit) {
      return std::unexpected(
          UpdateError::from_http(url, "a partial answer to a request for the whole file"));
    }
    if (fetched) break;
    if ((received.progress || outcome.closed_before_answer) && resumes < kResumesPerFile) {
      ++resumes;
      repeat = true;
      continue;
    }
    // Bytes that no validator names can never be continued: they go now
    // rather than wait for the next start to find them useless.
    if (partial->validator().empty()) partial->discard();
    return std::unexpected(std::move(fetched.error()));
  }
  return partial->stage();
}

}  // namespace qz
