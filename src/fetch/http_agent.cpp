// The agent on libcurl: one easy handle for the whole run, so that its
// connection cache lets later requests reuse the connection of earlier ones.
#include "fetch/http_agent.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/memory.h"

namespace qz {
namespace {

struct EasyHandleDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct UrlHandleDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using EasyHandle = std::unique_ptr<CURL, EasyHandleDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

// The only schemes a request or a redirect may use: a release URL or a
// redirect must never make the launcher read a local file or speak another
// protocol.
constexpr const char* kAllowedProtocols = "http,https";
constexpr long kMaxRedirects = 5;
// The receive buffer of the curl tool. libcurl's default of 16 KiB costs
// twice the system calls and about half the speed on a fast link.
constexpr long kReceiveBufferSize = 102400;
// Bodies from this size on get their buffer backed by large pages.
constexpr std::uint64_t kLargeBody = 8 * 1024 * 1024;

bool is_refused_status(long status) {
  return status >= 400 && status <= 599;
}

std::string status_description(long status) {
  return "http status: " + std::to_string(status);
}

// What one request gathers while libcurl runs it.
struct Transfer {
  CURL* handle = nullptr;
  std::uint64_t byte_cap = 0;
  // The body goes either into `text`, which grows as it arrives, or into
  // `buffer`, every piece of it then shown to `on_piece`.
  std::string* text = nullptr;
  BodyBuffer* buffer = nullptr;
  const BodyPieceSink* on_piece = nullptr;
  std::uint64_t kept = 0;
  bool body_started = false;
  bool cut_at_cap = false;
  // The body could not be held: no exception may pass through libcurl.
  bool out_of_memory = false;
  long refused_status = 0;
};

// Called for every header line of every response, redirects included. At the
// blank line that ends the headers of a refused status the transfer stops, so
// that no byte of that body is read.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::size_t length = size * count;
  std::string_view line(data, length);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    // On failure the status stays 0, which is not refused: the body is read
    // and the status is asked again after the transfer.
    (void)curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
    if (is_refused_status(status)) {
      transfer.refused_status = status;
      return 0;  // anything but `length` ends the transfer
    }
  }
  return length;
}

// Sets the memory up for a body whose first bytes have arrived. False when
// the memory cannot be had.
bool prepare_body(Transfer& transfer) {
  if (transfer.buffer != nullptr) return transfer.buffer->reset(transfer.byte_cap);
  // One allocation of the announced size instead of repeated growth, which
  // would briefly need the old and the new buffer at once. A length above
  // the cap is not trusted with an allocation.
  curl_off_t announced = -1;
  // Unknown on failure: the body then grows as it comes.
  (void)curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (announced > 0 && static_cast<std::uint64_t>(announced) <= transfer.byte_cap) {
    auto size = static_cast<std::size_t>(announced);
    transfer.text->reserve(size);
    if (size >= kLargeBody) os::advise_large_buffer(transfer.text->data(), size);
  }
  return true;
}

void keep(Transfer& transfer, const char* data, std::size_t length) {
  if (transfer.buffer == nullptr) {
    transfer.text->append(data, length);
    return;
  }
  std::size_t start = transfer.buffer->size();
  transfer.buffer->append(data, length);
  if (*transfer.on_piece && length > 0) (*transfer.on_piece)(transfer.buffer->view().substr(start));
}

// Keeps the piece up to the cap; at the first piece, makes room for the
// body, but never more than the request may keep.
std::size_t keep_body_piece(Transfer& transfer, const char* data, std::size_t length) {
  if (!transfer.body_started) {
    transfer.body_started = true;
    if (!prepare_body(transfer)) {
      transfer.out_of_memory = true;
      return 0;
    }
  }
  std::uint64_t room = transfer.byte_cap - transfer.kept;
  std::size_t taken = length <= room ? length : static_cast<std::size_t>(room);
  keep(transfer, data, taken);
  transfer.kept += taken;
  if (taken == length) return length;
  transfer.cut_at_cap = true;
  return 0;  // stops the transfer: nothing past the cap is read
}

// Called with the body of the final response only (libcurl skips the bodies
// of redirects it follows). Keeps at most byte_cap bytes and stops reading
// there.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  try {
    return keep_body_piece(transfer, data, size * count);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  transfer.out_of_memory = true;
  return 0;  // ends the transfer; the fetch fails as a network error
}

void init_curl_once() {
  // Thread-safe on first use of a static; the result is seen again by
  // curl_easy_init, which fails when the library could not start.
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)result;
}

}  // namespace

struct HttpAgent::State {
  EasyHandle handle;
  // The first failure while configuring the handle; a handle that is not
  // configured as promised (protocols, limits) must not make requests.
  CURLcode setup = CURLE_OK;
  char error[CURL_ERROR_SIZE] = {};
};

HttpAgent::HttpAgent(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpAgent::HttpAgent(HttpAgent&&) noexcept = default;
HttpAgent& HttpAgent::operator=(HttpAgent&&) noexcept = default;
HttpAgent::~HttpAgent() = default;

HttpAgent new_http_agent() {
  return new_http_agent(kRequestTimeLimit);
}

HttpAgent new_http_agent(std::chrono::seconds request_time_limit) {
  init_curl_once();
  auto state = std::make_unique<HttpAgent::State>();
  state->handle.reset(curl_easy_init());
  CURL* handle = state->handle.get();
  if (handle == nullptr) {
    state->setup = CURLE_FAILED_INIT;
    return HttpAgent(std::move(state));
  }
  auto set = [&](CURLoption option, auto value) {
    CURLcode result = curl_easy_setopt(handle, option, value);
    if (state->setup == CURLE_OK) state->setup = result;
  };
  // The whole request, connection and body included. libcurl reads 0 as "no
  // limit", so a limit is never less than a second.
  set(CURLOPT_TIMEOUT,
      static_cast<long>(std::max<std::chrono::seconds::rep>(request_time_limit.count(), 1)));
  set(CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  set(CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  // libcurl's defaults already verify, against the system's trusted roots;
  // stated here so that no change of defaults can turn them off.
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // Windows' TLS asks whether the server's certificate was revoked. When the
  // revocation servers cannot be reached (a network that blocks them) the
  // request goes on, so such a player is not cut off from updates; a
  // certificate known to be revoked is still refused. TLS libraries without
  // revocation checks ignore the option.
  set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  set(CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  set(CURLOPT_ERRORBUFFER, state->error);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  return HttpAgent(std::move(state));
}

namespace {

// Runs one request of the agent whose state is `state`, the body going where
// `transfer` says.
std::expected<void, UpdateError> perform(HttpAgent::State* state, std::string_view url,
                                         Transfer& transfer) {
  auto fail = [url](std::string_view description) {
    return std::unexpected(UpdateError::from_http(url, description));
  };
  if (state == nullptr) return fail(curl_easy_strerror(CURLE_FAILED_INIT));
  if (state->setup != CURLE_OK) return fail(curl_easy_strerror(state->setup));
  CURL* handle = state->handle.get();

  // The URL is parsed by libcurl as written, but without its guessing of a
  // scheme: a text without one ("x", "host/path") is not taken for a plain
  // http URL. A NUL byte would silently shorten the URL, so it is refused.
  UrlHandle parsed(curl_url());
  if (!parsed) return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  std::string url_text(url);
  if (url_text.find('\0') != std::string::npos) {
    return fail(curl_url_strerror(CURLUE_MALFORMED_INPUT));
  }
  if (CURLUcode result =
          curl_url_set(parsed.get(), CURLUPART_URL, url_text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      result != CURLUE_OK) {
    return fail(curl_url_strerror(result));
  }

  // A URL given as https is never followed to plain http, where anyone on
  // the way could answer in the server's place; an http URL may be
  // redirected to https.
  char* scheme = nullptr;
  if (CURLUcode got = curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0); got != CURLUE_OK) {
    return fail(curl_url_strerror(got));
  }
  const bool https = curl_strequal(scheme, "https") != 0;
  curl_free(scheme);

  transfer.handle = handle;
  state->error[0] = '\0';
  CURLcode result =
      curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : kAllowedProtocols);
  if (result == CURLE_OK) result = curl_easy_setopt(handle, CURLOPT_CURLU, parsed.get());
  if (result == CURLE_OK) result = curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  if (result == CURLE_OK) result = curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  if (result == CURLE_OK) result = curl_easy_perform(handle);
  // The handle outlives this request; it must not keep pointers into it.
  // Setting a pointer option to null cannot fail, and the next request sets
  // all three again before it runs, so their results are not looked at.
  (void)curl_easy_setopt(handle, CURLOPT_CURLU, nullptr);
  (void)curl_easy_setopt(handle, CURLOPT_HEADERDATA, nullptr);
  (void)curl_easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);

  if (transfer.refused_status != 0) return fail(status_description(transfer.refused_status));
  if (transfer.out_of_memory) return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  if (transfer.cut_at_cap && result == CURLE_WRITE_ERROR) return {};
  if (result == CURLE_OPERATION_TIMEDOUT) return fail("timeout: global");
  if (result != CURLE_OK) {
    return fail(state->error[0] != '\0' ? state->error : curl_easy_strerror(result));
  }
  long status = 0;
  // After a completed transfer libcurl knows the status; should it not, 0 is
  // not a refused status and the body stands, as the transfer succeeded.
  (void)curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (is_refused_status(status)) return fail(status_description(status));
  return {};
}

}  // namespace

std::expected<std::string, UpdateError> fetch_bytes(HttpAgent& agent, std::string_view url,
                                                    std::uint64_t byte_cap) {
  std::string body;
  Transfer transfer;
  transfer.byte_cap = byte_cap;
  transfer.text = &body;
  if (auto done = perform(agent.state_.get(), url, transfer); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return body;
}

std::expected<void, UpdateError> fetch_bytes(HttpAgent& agent, std::string_view url,
                                             std::uint64_t byte_cap, BodyBuffer& body,
                                             const BodyPieceSink& on_piece) {
  // Emptied now, so that a failed request, or one without a body, leaves
  // nothing of an earlier file behind.
  (void)body.reset(0);  // no room is asked for, so nothing can fail
  Transfer transfer;
  transfer.byte_cap = byte_cap;
  transfer.buffer = &body;
  transfer.on_piece = &on_piece;
  return perform(agent.state_.get(), url, transfer);
}

}  // namespace qz
