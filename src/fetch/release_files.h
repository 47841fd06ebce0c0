// Several release files in flight at once, each travelling as one release
// file does (fetch/release_file.h), on a few connections to the release host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include "fetch/http_agent.h"
#include "update/body_sink.h"
#include "update/manifest.h"
#include "update/update_error.h"

namespace qz {

// Files in flight at once, each on a connection of its own: with one file at
// a time, 2,000 files of 4-64 KiB spent 61-87 % of their time waiting for
// round trips at 20-60 ms; eight is what the reference, curl --parallel,
// keeps in flight. bench/many.sh sets the two side by side over an emulated
// link.
inline constexpr std::size_t kFilesInFlight = 8;

struct ReleaseFileJob {
  std::string url;
  const Entry* entry = nullptr;
};

// What the caller does for each file, named by its index in the list. All
// are called on the caller's thread.
struct ReleaseFileCalls {
  // Before a file's transfer starts (and again should it start anew alone):
  // the sink for its body, which stays until finish or close; null when the
  // file needs no request.
  std::function<std::expected<BodySink*, UpdateError>(std::size_t index)> open;
  // The file's transfer completed: its body is checked and kept. The sink
  // goes.
  std::function<std::expected<void, UpdateError>(std::size_t index)> finish;
  // The file's transfer ended otherwise (it failed, it was left for a later
  // start, or it starts again alone): the sink goes, keeping what it holds.
  std::function<void(std::size_t index)> close;
  // Before a request of the file that does not start at byte 0 or repeats
  // one.
  std::function<void(std::size_t index, std::uint64_t resume_from)> note;
};

// Fetches the files, up to `in_flight` at once. They start in list order,
// so `open` is called first for each in that order; one whose content (its
// digest) is in flight already waits until that transfer ends, and those
// after it wait behind it. The result is the error of the first file in list
// order that failed, as if the files had been fetched one after another:
// after a failure no later file starts, those after it in flight make no
// further request and are given a second to end the one they are in before
// they stop (their bytes kept for a later start), and those before it go on
// to their end.
// A server that answers a request made beside others with 429 or 503, or
// that drops or refuses such a connection before answering, gets every
// further file one at a time, that one first again.
[[nodiscard]] std::expected<void, UpdateError> fetch_release_files(
    HttpAgent& agent, std::span<const ReleaseFileJob> files, const ReleaseFileCalls& calls,
    std::size_t in_flight = kFilesInFlight);

}  // namespace qz
