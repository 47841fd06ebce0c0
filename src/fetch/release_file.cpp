#include "fetch/release_file.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "update/release_format.h"

namespace qz {

namespace {

using Clock = std::chrono::steady_clock;

// What happened to the bytes of one request, as the sink saw them.
struct Received {
  bool progress = false;
  // A 206 whose range is not the one asked for.
  bool range_misfit = false;
  std::optional<UpdateError> disk_error;
};

// Whether a failed request may be asked again in this start: a connection
// cut after real progress, or closed before it answered. A request that
// stalled or ran out of time is not: asking again would hold the game for
// another bound, and the next start goes on from the bytes kept.
bool resumable(const Received& received, const BodyOutcome& outcome) {
  if (outcome.closed_before_answer) return true;
  return received.progress && outcome.limit != FetchLimit::stall &&
         outcome.limit != FetchLimit::whole_request;
}

}  // namespace

std::expected<void, UpdateError> fetch_release_file(HttpAgent& agent, std::string_view url,
                                                    const Entry& entry, BodySink& sink,
                                                    const ResumeNote& note) {
  if (entry.size > kFileByteCap) return std::unexpected(UpdateError::DownloadMismatch(entry.path));

  const FetchBounds& bounds = agent.bounds();
  const Clock::time_point deadline =
      Clock::now() + file_request_bound(bounds, entry.size - std::min(sink.size(), entry.size));
  auto wait = bounds.first_resume_wait;
  int resumes = 0;
  bool repeat = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected(UpdateError::from_http(url, "timeout: global"));
    BodyRequest request;
    request.expected_size = entry.size;
    request.time_limit = left;
    // Bytes without a validator cannot be asked to be continued safely.
    if (!sink.validator().empty()) {
      request.resume_from = sink.size();
      request.if_range = std::string(sink.validator());
    }
    if ((request.resume_from > 0 || repeat) && note) note(request.resume_from);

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
      if (auto restarted = sink.restart(response.validator); !restarted) {
        received.disk_error = std::move(restarted.error());
        return false;
      }
      return true;
    };
    receiver.piece = [&](std::string_view piece) {
      received.progress = true;
      if (auto kept = sink.append(piece); !kept) {
        received.disk_error = std::move(kept.error());
        return false;
      }
      // Beyond the entry's size the body can only fail its check.
      return !sink.overrun();
    };

    BodyOutcome outcome;
    auto fetched = fetch_body(agent, url, request, receiver, outcome);
    if (received.disk_error) return std::unexpected(std::move(*received.disk_error));
    // What arrived is kept before anything else is asked for, so that the
    // next request, here or in the next start, starts after it.
    if (auto flushed = sink.flush(); !flushed) return std::unexpected(flushed.error());

    if (request.resume_from > 0 && (received.range_misfit || outcome.refused_status == 416)) {
      // The server cannot give the rest of these bytes: they go, and the
      // whole body is asked for at once.
      sink.discard();
      repeat = false;
      continue;
    }
    if (received.range_misfit) {
      return std::unexpected(
          UpdateError::from_http(url, "a partial answer to a request for the whole file"));
    }
    if (fetched) return {};
    if (resumable(received, outcome) && resumes < kResumesPerFile) {
      // A connection closed before it answered lost nothing and is asked
      // again at once; after a cut, the server gets a growing moment, within
      // the file's bound.
      if (!outcome.closed_before_answer) {
        if (Clock::now() + wait >= deadline) return std::unexpected(std::move(fetched.error()));
        std::this_thread::sleep_for(wait);
        wait *= 2;
      }
      ++resumes;
      repeat = true;
      continue;
    }
    // Bytes that no validator names can never be continued: they go now
    // rather than wait for the next start to find them useless.
    if (sink.validator().empty()) sink.discard();
    return std::unexpected(std::move(fetched.error()));
  }
}

}  // namespace qz
