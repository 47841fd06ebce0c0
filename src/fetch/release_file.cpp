#include "fetch/release_file.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "update/release_format.h"

namespace qz {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

ReleaseFileTransfer::ReleaseFileTransfer(const FetchBounds& bounds, std::string_view url,
                                         const Entry& entry, BodySink& sink, ResumeNote note)
    : url_(url),
      entry_(entry),
      sink_(sink),
      note_(std::move(note)),
      deadline_(Clock::now() +
                file_request_bound(bounds, entry.size - std::min(sink.size(), entry.size))),
      next_wait_(bounds.first_resume_wait) {
  if (entry.size > kFileByteCap) fail(UpdateError::DownloadMismatch(entry.path));

  receiver_.start = [this](const BodyResponse& response) {
    if (response.status == 206) {
      bool fits = response.range_first == request_.resume_from &&
                  (!response.range_complete || *response.range_complete == entry_.size);
      if (!fits) {
        received_.range_misfit = true;
        return false;
      }
      if (request_.resume_from > 0) return true;  // the rest: appended
    }
    // Any other answer carries the body from its first byte.
    if (auto restarted = sink_.restart(response.validator); !restarted) {
      received_.disk_error = std::move(restarted.error());
      return false;
    }
    return true;
  };
  receiver_.piece = [this](std::string_view piece) {
    received_.progress = true;
    if (auto kept = sink_.append(piece); !kept) {
      received_.disk_error = std::move(kept.error());
      return false;
    }
    // Beyond the entry's size the body can only fail its check.
    return !sink_.overrun();
  };
}

std::optional<ReleaseFileTransfer::Wait> ReleaseFileTransfer::wait() const {
  if (result_ || !waiting_until_ || Clock::now() >= *waiting_until_) return std::nullopt;
  return Wait{*waiting_until_};
}

void ReleaseFileTransfer::prepare() {
  waiting_until_.reset();
  if (Clock::now() >= deadline_) {
    fail(UpdateError::from_http(url_, "timeout: global"));
    return;
  }
  request_ = BodyRequest{};
  request_.expected_size = entry_.size;
  request_.time_limit = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
  // Bytes without a validator cannot be asked to be continued safely.
  if (!sink_.validator().empty()) {
    request_.resume_from = sink_.size();
    request_.if_range = std::string(sink_.validator());
  }
  if ((request_.resume_from > 0 || repeat_) && note_) note_(request_.resume_from);
  received_ = Received{};
}

void ReleaseFileTransfer::ended(std::expected<void, UpdateError> fetched,
                                const BodyOutcome& outcome) {
  if (received_.disk_error) return fail(std::move(*received_.disk_error));
  // What arrived is kept before anything else is asked for, so that the
  // next request, here or in the next start, starts after it.
  if (auto flushed = sink_.flush(); !flushed) return fail(std::move(flushed.error()));

  if (request_.resume_from > 0 && (received_.range_misfit || outcome.refused_status == 416)) {
    // The server cannot give the rest of these bytes: they go, and the
    // whole body is asked for at once.
    sink_.discard();
    repeat_ = false;
    return;
  }
  if (received_.range_misfit) {
    return fail(UpdateError::from_http(url_, "a partial answer to a request for the whole file"));
  }
  if (fetched) {
    result_.emplace();
    return;
  }
  // A connection cut after real progress, or closed before it answered, may
  // be asked again in this start. A request that stalled or ran out of time
  // is not: asking again would hold the game for another bound, and the
  // next start goes on from the bytes kept.
  bool resumable =
      outcome.closed_before_answer || (received_.progress && outcome.limit != FetchLimit::stall &&
                                       outcome.limit != FetchLimit::whole_request);
  if (resumable && resumes_ < kResumesPerFile) {
    // A connection closed before it answered lost nothing and is asked
    // again at once; after a cut, the server gets a growing moment, within
    // the file's bound.
    if (!outcome.closed_before_answer) {
      if (Clock::now() + next_wait_ >= deadline_) return fail(std::move(fetched.error()));
      waiting_until_ = Clock::now() + next_wait_;
      next_wait_ *= 2;
    }
    ++resumes_;
    repeat_ = true;
    return;
  }
  // Bytes that no validator names can never be continued: they go now
  // rather than wait for the next start to find them useless.
  if (sink_.validator().empty()) sink_.discard();
  fail(std::move(fetched.error()));
}

std::expected<void, UpdateError> fetch_release_file(HttpAgent& agent, std::string_view url,
                                                    const Entry& entry, BodySink& sink,
                                                    const ResumeNote& note) {
  ReleaseFileTransfer transfer(agent.bounds(), url, entry, sink, note);
  for (;;) {
    if (transfer.result()) return *transfer.result();
    if (auto wait = transfer.wait()) {
      std::this_thread::sleep_until(wait->until);
      continue;
    }
    transfer.prepare();
    if (transfer.result()) continue;
    BodyOutcome outcome;
    auto fetched = fetch_body(agent, url, transfer.request(), transfer.receiver(), outcome);
    transfer.ended(std::move(fetched), outcome);
  }
}

}  // namespace qz
