// Every network request of the launcher: one HTTP(S) agent per run and one
// operation that fetches the body of a URL into memory up to a byte cap.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "update/update_error.h"

namespace qz {

// The most body bytes kept for the manifest and for its signature (16 MiB).
inline constexpr std::uint64_t kManifestByteCap = 16777216;
// The most body bytes kept for one release file (2 GiB).
inline constexpr std::uint64_t kFileByteCap = 2147483648;
// The time one request may take, from its start to the last byte of its body.
inline constexpr std::chrono::seconds kRequestTimeLimit{120};

// The client of one launcher run. It keeps connections open between requests
// so that fetches from the same server reuse them. Verifies server
// certificates and host names against the system's trusted roots; speaks
// http and https only, also when following redirects (at most 5).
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
// every other failure give NetworkError "{url}: {description}". One request at
// a time; nothing is retried.
[[nodiscard]] std::expected<std::string, UpdateError> fetch_bytes(HttpAgent& agent,
                                                                  std::string_view url,
                                                                  std::uint64_t byte_cap);

}  // namespace qz
