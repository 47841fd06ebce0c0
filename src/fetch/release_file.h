// The one way a release file travels from the server, for the launcher and
// for the publisher's check alike: asked for from where the sink's bytes end,
// continued after a cut, started again where a range cannot be given, and
// bounded as one transfer in one start.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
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
