// The HTTP(S) agent of the launcher and of the publisher tool: one agent per
// run, one operation that fetches the body of a URL into memory up to a byte
// cap, and one that hands a release file's body to a receiver as it arrives,
// from a given byte on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/update_error.h"

namespace qz {

// What ends a request that makes too little progress. A request is never
// ended for being slow while it moves: a player on a slow link must still
// get a game of several GiB.
struct FetchBounds {
  // Connecting, name lookup and TLS included.
  std::chrono::seconds connect{};
  // A transfer slower than `low_speed_bytes` per second for `low_speed_time`
  // in a row is stalled.
  std::uint32_t low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{};
  // The whole of a request whose size is not known beforehand (a manifest,
  // a signature: within their 16 MiB cap).
  std::chrono::seconds whole_request{};
  // The whole of a request for a release file of a signed size: this much,
  // plus the size at `file_bytes_per_second`. Only a sender of rare bursts
  // that keeps above the low-speed limit on average meets it.
  std::chrono::seconds file_request_base{};
  std::uint64_t file_bytes_per_second = 0;
  // The wait before a transfer cut off after bringing bytes is asked to go
  // on; it doubles with every further resume of the same file.
  std::chrono::milliseconds first_resume_wait{1000};
};

// The launcher's figures, chosen for players on slow and unsteady links:
// - 30 s to connect: a handshake across the world takes well under a second,
//   a lost SYN is sent again after 1, 3, 7 and 15 s; libcurl's own 300 s
//   would keep a player waiting five minutes for a server that is down.
// - under 32 KiB/s (a quarter of a Mbit/s) for 60 s: a Wi-Fi hand-over or a
//   mobile dead spot of under a minute does not end a download, a server that
//   drips bytes to hold the request open is left after a minute.
// - 120 s for a manifest or a signature: 16 MiB at the low-speed limit
//   would take over 8 minutes, but a real manifest is a few hundred KiB.
// - 120 s + size / 62,500 B/s for a file: 136 s for 1 MB, 2,200 s for
//   130 MB, about 9.5 h for 2 GiB; any link of at least 0.5 Mbit/s installs
//   the largest file that a release may hold. The bound covers every request
//   for the file in one start, resumes and the waits before them included.
// - 1 s before the first resume, then 2 and 4 s, as curl's tool waits
//   between its retries: a server that has just cut a connection under load
//   gets a moment, and a Wi-Fi hand-over time to finish.
inline constexpr FetchBounds kLauncherFetchBounds{
    .connect = std::chrono::seconds{30},
    .low_speed_bytes = 32 * 1024,
    .low_speed_time = std::chrono::seconds{60},
    .whole_request = std::chrono::seconds{120},
    .file_request_base = std::chrono::seconds{120},
    .file_bytes_per_second = 62'500,
    .first_resume_wait = std::chrono::milliseconds{1000},
};

// The whole-request bound for a release file of `size` bytes. Never more
// than kLongestRequestBound, whatever the size and rate.
[[nodiscard]] std::chrono::seconds file_request_bound(const FetchBounds& bounds,
                                                      std::uint64_t size);

// The longest bound a request is given: libcurl takes a bound in
// milliseconds as a C long, which is 32 bits on Windows (24.8 days).
inline constexpr std::chrono::seconds kLongestRequestBound{2'000'000};

// A release file's body from a given byte on.
struct BodyRequest {
  // The entry's signed size: sets the request's whole-request bound, unless
  // `time_limit` gives it.
  std::uint64_t expected_size = 0;
  // The time this request may take in all (at least 1 ms is given).
  std::optional<std::chrono::milliseconds> time_limit;
  // Above 0: only the bytes from here on are asked for ("Range: bytes=N-").
  std::uint64_t resume_from = 0;
  // With a range: the validator of the bytes already held ("If-Range"), so
  // that a server whose file changed sends the whole new one instead.
  std::string if_range;
  // Set: only the bytes from `resume_from` to this one, both included, are
  // asked for ("Range: bytes=N-M", with If-Range when `if_range` is not
  // empty): a piece of a file that is patched.
  std::optional<std::uint64_t> range_last;
};

// The start of a response that carries a body (after any redirect).
struct BodyResponse {
  long status = 0;
  // The first byte of a 206's Content-Range, and the complete length it
  // names ("*" and unreadable ranges give none).
  std::optional<std::uint64_t> range_first;
  std::optional<std::uint64_t> range_complete;
  // The strong ETag, else Last-Modified, else empty: what a later request
  // sends as If-Range.
  std::string validator;
};

// Where a body goes. Each returns false to stop the transfer at once; the
// fetch then succeeds as far as the network goes, and the receiver knows why
// it stopped. Neither may throw.
struct BodyReceiver {
  std::function<bool(const BodyResponse&)> start;
  std::function<bool(std::string_view piece)> piece;
};

// Which of the agent's bounds ended a request.
enum class FetchLimit {
  none,
  // No connection within the connect bound.
  connect,
  // Connected, but too slow for too long: the low-speed rule.
  stall,
  // The whole request's time ran out ("timeout: global").
  whole_request,
};

// How a body request ended, beyond success or its NetworkError.
struct BodyOutcome {
  FetchLimit limit = FetchLimit::none;
  // A status of 400 to 599, as in the error's text ("http status: 416").
  long refused_status = 0;
  // The receiver stopped the transfer.
  bool stopped = false;
  // The server closed a reused connection before it answered. libcurl would
  // send the request again on its own, unseen; the agent refuses that, so
  // that the caller asks again, and says so.
  bool closed_before_answer = false;
  // A response's status line arrived (of any status, redirects included).
  bool answered = false;
};

// The client of one launcher run. It keeps connections open between requests
// so that fetches from the same server reuse them. Verifies server
// certificates and host names against the system's trusted roots; speaks
// http and https only, also when following redirects (at most 5), and follows
// a request for an https URL to https only.
class BodyFetches;

class HttpAgent {
 public:
  HttpAgent(HttpAgent&&) noexcept;
  HttpAgent& operator=(HttpAgent&&) noexcept;
  ~HttpAgent();

  // The bounds this agent's requests run under.
  [[nodiscard]] const FetchBounds& bounds() const;

  struct State;

 private:
  explicit HttpAgent(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;

  friend class BodyFetches;
  friend HttpAgent new_http_agent(const FetchBounds& bounds);
  friend std::expected<std::string, UpdateError> fetch_bytes(HttpAgent& agent, std::string_view url,
                                                             std::uint64_t byte_cap);
  friend std::expected<void, UpdateError> fetch_body(HttpAgent& agent, std::string_view url,
                                                     const BodyRequest& request,
                                                     const BodyReceiver& receiver,
                                                     BodyOutcome& outcome);
};

// The agent of a launcher run, with the launcher's bounds.
[[nodiscard]] HttpAgent new_http_agent();

// An agent with other bounds (whole seconds, each at least 1, a rate of at
// least 1). The products pass the launcher's own figures; the build that
// trusts the test key and the tests pass smaller ones, to see a bound run out
// within seconds.
[[nodiscard]] HttpAgent new_http_agent(const FetchBounds& bounds);

// The launcher's bounds with another time for the whole of a request of
// unknown size.
[[nodiscard]] HttpAgent new_http_agent(std::chrono::seconds request_time_limit);

// GETs `url` (passed to the client as written) and returns at most `byte_cap`
// bytes of its body: a longer body is cut at the cap, without an error, and
// nothing past the cap is read. A status of 400 to 599, a bound running out
// and every other failure give NetworkError "{url}: {description}": the whole
// request's bound "timeout: global", the others libcurl's description. A body
// that cannot be held in memory fails too. One request at a time; nothing is
// retried.
[[nodiscard]] std::expected<std::string, UpdateError> fetch_bytes(HttpAgent& agent,
                                                                  std::string_view url,
                                                                  std::uint64_t byte_cap);

// GETs `url` for a release file and hands its body to `receiver` piece by
// piece as it arrives; nothing of it is kept here. Failures as fetch_bytes,
// with the file's own whole-request bound; `outcome` tells more.
[[nodiscard]] std::expected<void, UpdateError> fetch_body(HttpAgent& agent, std::string_view url,
                                                          const BodyRequest& request,
                                                          const BodyReceiver& receiver,
                                                          BodyOutcome& outcome);

// Several body requests on one agent at once, each made as fetch_body makes
// it, over the agent's connections (which requests made one at a time reuse
// too). One thread drives them all: nothing here is shared between threads.
// While it has requests running, fetch_bytes and fetch_body are not called on
// the same agent (they would take the others' endings for none of theirs).
class BodyFetches {
 public:
  explicit BodyFetches(HttpAgent& agent);
  BodyFetches(const BodyFetches&) = delete;
  BodyFetches& operator=(const BodyFetches&) = delete;
  // Ends every request still running; no receiver hears of it.
  ~BodyFetches();

  // Starts a request named `id` (the caller's, unique among those running).
  // `request` and `receiver` must stay valid until it ends or is cancelled.
  void start(std::size_t id, std::string_view url, const BodyRequest& request,
             const BodyReceiver& receiver);
  // Ends the running request `id` at once; its receiver hears nothing more.
  void cancel(std::size_t id);

  struct Ended {
    std::size_t id = 0;
    std::expected<void, UpdateError> result;
    BodyOutcome outcome;
  };
  // Lets the running requests go on until at least one ends or `until`
  // comes, and gives those that ended.
  [[nodiscard]] std::vector<Ended> run(std::chrono::steady_clock::time_point until);
  // Requests started and not yet given back by run().
  [[nodiscard]] std::size_t running() const;

  struct Call;

 private:
  HttpAgent::State* state_;
  std::vector<std::unique_ptr<Call>> calls_;
};

}  // namespace qz
