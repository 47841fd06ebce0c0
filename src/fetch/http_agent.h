// The HTTP(S) agent of the launcher and of the publisher tool: one agent per
// run, and one operation that fetches the body of a URL into memory up to a
// byte cap.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "fetch/body_buffer.h"
#include "update/update_error.h"

namespace qz {

// The time one request may take, from its start to the last byte of its body.
inline constexpr std::chrono::seconds kRequestTimeLimit{120};

// Sees every piece of a body as it is kept, in order.
using BodyPieceSink = std::function<void(std::string_view piece)>;

// The client of one launcher run. It keeps connections open between requests
// so that fetches from the same server reuse them. Verifies server
// certificates and host names against the system's trusted roots; speaks
// http and https only, also when following redirects (at most 5), and follows
// a request for an https URL to https only.
class HttpAgent {
 public:
  HttpAgent(HttpAgent&&) noexcept;
  HttpAgent& operator=(HttpAgent&&) noexcept;
  ~HttpAgent();

  struct State;

 private:
  explicit HttpAgent(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;

  friend HttpAgent new_http_agent(std::chrono::seconds request_time_limit);
  friend std::expected<std::string, UpdateError> fetch_bytes(HttpAgent& agent, std::string_view url,
                                                             std::uint64_t byte_cap);
  friend std::expected<void, UpdateError> fetch_bytes(HttpAgent& agent, std::string_view url,
                                                      std::uint64_t byte_cap, BodyBuffer& body,
                                                      const BodyPieceSink& on_piece);
};

// The agent of a launcher run, with the 120-second request time limit.
[[nodiscard]] HttpAgent new_http_agent();

// An agent with another request time limit (whole seconds, at least 1). The
// launcher never uses it; tests do, to see a time limit run out without
// waiting two minutes.
[[nodiscard]] HttpAgent new_http_agent(std::chrono::seconds request_time_limit);

// GETs `url` (passed to the client as written) and returns at most `byte_cap`
// bytes of its body: a longer body is cut at the cap, without an error, and
// nothing past the cap is read. A status of 400 to 599, the time limit and
// every other failure give NetworkError "{url}: {description}", a body that
// cannot be held in memory too. One request at a time; nothing is retried.
[[nodiscard]] std::expected<std::string, UpdateError> fetch_bytes(HttpAgent& agent,
                                                                  std::string_view url,
                                                                  std::uint64_t byte_cap);

// As above, but the body goes into `body`, which is emptied first. When the
// first byte of the body arrives, `body` gets room for `byte_cap` bytes at
// once: the cap is meant to be the size the caller expects plus one, so that
// a longer body still shows as longer, and nothing beyond the cap is ever
// reserved, whatever length the server announces. Memory that cannot be had
// is a NetworkError "{url}: Out of memory". Every piece is passed to
// `on_piece` as soon as it is kept, while it is still in the processor's
// cache.
[[nodiscard]] std::expected<void, UpdateError> fetch_bytes(HttpAgent& agent, std::string_view url,
                                                           std::uint64_t byte_cap, BodyBuffer& body,
                                                           const BodyPieceSink& on_piece);

}  // namespace qz
