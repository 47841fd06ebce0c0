// The one way a release file travels from the server, for the launcher and
// for the publisher's check alike: asked for from where the sink's bytes end,
// continued after a cut, started again where a range cannot be given, and
// bounded as one transfer in one start.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fetch/http_agent.h"
#include "update/body_sink.h"
#include "update/manifest.h"
#include "update/update_error.h"

namespace qz {

// How often one start asks again for a file whose transfer broke after
// bringing bytes (or whose connection was closed before the server
// answered). A server that breaks without sending anything, or that sends
// too slowly, ends the attempt at once; the next start goes on from the
// bytes kept.
inline constexpr int kResumesPerFile = 3;

// Told before each request that does not start at byte 0 or that repeats one
// of this transfer: the byte it asks from.
using ResumeNote = std::function<void(std::uint64_t resume_from)>;

// The transfer of one release file as a sequence of requests: it says which
// request to make next, or how long to wait first, and is told how each
// ended. Whoever makes the requests (one at a time, or several files at once)
// follows the same policy. The file's one bound starts when this is made.
class ReleaseFileTransfer {
 public:
  ReleaseFileTransfer(const FetchBounds& bounds, std::string_view url, const Entry& entry,
                      BodySink& sink, ResumeNote note);
  ReleaseFileTransfer(const ReleaseFileTransfer&) = delete;
  ReleaseFileTransfer& operator=(const ReleaseFileTransfer&) = delete;

  // What to do now: make request() (when nothing else is due), wait until
  // a moment, or take the transfer's result.
  struct Wait {
    std::chrono::steady_clock::time_point until;
  };
  [[nodiscard]] std::optional<Wait> wait() const;
  [[nodiscard]] const std::optional<std::expected<void, UpdateError>>& result() const {
    return result_;
  }
  // Sets the next request up; call when neither a wait nor a result is due.
  // The request and its receiver stay valid until ended() is called.
  void prepare();
  [[nodiscard]] const BodyRequest& request() const { return request_; }
  [[nodiscard]] const BodyReceiver& receiver() const { return receiver_; }
  // How the prepared request ended.
  void ended(std::expected<void, UpdateError> fetched, const BodyOutcome& outcome);
  [[nodiscard]] std::string_view url() const { return url_; }

 private:
  struct Received {
    bool progress = false;
    // A 206 whose range is not the one asked for.
    bool range_misfit = false;
    std::optional<UpdateError> disk_error;
  };
  void fail(UpdateError error) { result_ = std::unexpected(std::move(error)); }

  std::string url_;
  Entry entry_;
  BodySink& sink_;
  ResumeNote note_;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::milliseconds next_wait_;
  std::optional<std::chrono::steady_clock::time_point> waiting_until_;
  int resumes_ = 0;
  bool repeat_ = false;
  BodyRequest request_;
  BodyReceiver receiver_;
  Received received_;
  std::optional<std::expected<void, UpdateError>> result_;
};

// Fetches the body of `entry` from `url` into `sink`, from the bytes the sink
// holds on when it names them by a validator. Succeeds when the transfer
// completed; whether the body matches the entry is the caller's check. All
// requests of the file share one bound, file_request_bound of what is left
// to come, waits between resumes included. An entry larger than any release
// file may be is DownloadMismatch at once: no request could install it.
[[nodiscard]] std::expected<void, UpdateError> fetch_release_file(HttpAgent& agent,
                                                                  std::string_view url,
                                                                  const Entry& entry,
                                                                  BodySink& sink,
                                                                  const ResumeNote& note);

}  // namespace qz
