// The agent on libcurl: one multi handle for the whole run, whose connection
// cache lets later requests reuse the connections of earlier ones, and a few
// easy handles, each configured once and taken by one request at a time.
#include "fetch/http_agent.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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
  // The body goes either into `text`, which grows as it arrives up to the
  // cap, or to `receiver`, which keeps it where it wants.
  std::string* text = nullptr;
  const BodyReceiver* receiver = nullptr;
  std::uint64_t kept = 0;
  bool body_started = false;
  bool cut_at_cap = false;
  // The body could not be held, or a receiver threw: no exception may pass
  // through libcurl.
  bool out_of_memory = false;
  long refused_status = 0;
  bool stopped = false;
  // Requests sent so far, and the redirect count at the last one: a second
  // send at the same count is libcurl sending the same request again.
  int sends = 0;
  long redirects_at_send = 0;
  bool closed_before_answer = false;
  // A status line arrived.
  bool answered = false;
  // When the whole request's bound runs out, taken as the bound is set:
  // libcurl starts its own clock later, so a timeout it reports at or after
  // this moment is the whole bound's.
  std::chrono::steady_clock::time_point deadline{};
  FetchLimit limit = FetchLimit::none;
  // The headers of the response being read.
  BodyResponse response;
  bool location_seen = false;
  std::string etag;
  std::string last_modified;
};

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         curl_strnequal(text.data(), prefix.data(), prefix.size()) != 0;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

std::optional<std::uint64_t> read_number(std::string_view& text) {
  std::uint64_t value = 0;
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    auto digit = static_cast<std::uint64_t>(text[digits] - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  text.remove_prefix(digits);
  return value;
}

// "bytes {first}-{last}/{complete or *}": the first byte and the complete
// length; nothing of a range that does not read so.
void read_content_range(std::string_view value, BodyResponse& response) {
  if (!starts_with_ignoring_case(value, "bytes ")) return;
  value.remove_prefix(6);
  auto first = read_number(value);
  if (!first || value.empty() || value.front() != '-') return;
  value.remove_prefix(1);
  auto last = read_number(value);
  if (!last || *last < *first || value.empty() || value.front() != '/') return;
  value.remove_prefix(1);
  response.range_first = first;
  if (value == "*") return;
  auto complete = read_number(value);
  if (complete && value.empty() && *last < *complete) response.range_complete = complete;
}

// Notes the headers a body request needs from one header line.
void read_header_line(Transfer& transfer, std::string_view line) {
  if (starts_with_ignoring_case(line, "HTTP/")) {
    // A new response (after a redirect, or an interim 1xx): nothing of the
    // previous one's headers counts.
    transfer.response = BodyResponse{};
    transfer.location_seen = false;
    transfer.etag.clear();
    transfer.last_modified.clear();
    return;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view name = line.substr(0, colon);
  std::string_view value = trimmed(line.substr(colon + 1));
  auto is = [name](std::string_view wanted) {
    return name.size() == wanted.size() && starts_with_ignoring_case(name, wanted);
  };
  if (is("location")) {
    transfer.location_seen = true;
  } else if (is("etag")) {
    // A weak ETag never matches an If-Range; only a strong one is kept.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      transfer.etag = std::string(value);
    }
  } else if (is("last-modified")) {
    transfer.last_modified = std::string(value);
  } else if (is("content-range")) {
    read_content_range(value, transfer.response);
  }
}

// Whether libcurl goes on to another response after this one: an interim
// 1xx, or a redirect that it follows.
bool is_passing_response(long status, const Transfer& transfer) {
  return (status >= 100 && status <= 199) ||
         (status >= 300 && status <= 399 && transfer.location_seen);
}

// Called for every header line of every response, redirects included. At the
// blank line that ends the headers of a refused status the transfer stops, so
// that no byte of that body is read; a receiver learns at that line that its
// body starts.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::size_t length = size * count;
  std::string_view line(data, length);
  if (starts_with_ignoring_case(line, "HTTP/")) transfer.answered = true;
  if (line != "\r\n" && line != "\n") {
    if (transfer.receiver != nullptr) read_header_line(transfer, line);
    return length;
  }
  long status = 0;
  // On failure the status stays 0, which is not refused: the body is read
  // and the status is asked again after the transfer.
  (void)curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
  if (is_refused_status(status)) {
    transfer.refused_status = status;
    return 0;  // anything but `length` ends the transfer
  }
  if (transfer.receiver == nullptr || is_passing_response(status, transfer)) return length;
  transfer.response.status = status;
  transfer.response.validator = !transfer.etag.empty() ? transfer.etag : transfer.last_modified;
  transfer.body_started = true;
  try {
    if (transfer.receiver->start(transfer.response)) return length;
    transfer.stopped = true;
  } catch (...) {
    transfer.out_of_memory = true;
  }
  return 0;
}

// Called by libcurl before it sends a request: the first, one per redirect it
// follows, and one more when it sends the same request again on a fresh
// connection because the server closed a reused one before answering. That
// last one is refused: a request repeated unseen would show in the server's
// log as a second download of the file within one start.
int on_send(void* user, char*, char*, int, int) {
  auto& transfer = *static_cast<Transfer*>(user);
  long redirects = 0;
  // On failure the count stays 0; a request after a redirect is then taken
  // for a repeated one, which fails visibly rather than silently.
  (void)curl_easy_getinfo(transfer.handle, CURLINFO_REDIRECT_COUNT, &redirects);
  if (transfer.sends > 0 && redirects == transfer.redirects_at_send) {
    transfer.closed_before_answer = true;
    return CURL_PREREQFUNC_ABORT;
  }
  ++transfer.sends;
  transfer.redirects_at_send = redirects;
  return CURL_PREREQFUNC_OK;
}

// Sets the memory up for a body whose first bytes have arrived. False when
// the memory cannot be had.
bool prepare_body(Transfer& transfer) {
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
  transfer.text->append(data, length);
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
// there, or hands every piece to the receiver.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::size_t length = size * count;
  try {
    if (transfer.receiver == nullptr) return keep_body_piece(transfer, data, length);
    if (length == 0 || transfer.receiver->piece(std::string_view(data, length))) return length;
    transfer.stopped = true;
    return 0;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  } catch (...) {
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

namespace {

struct MultiHandleDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiHandleDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// One easy handle of the agent, configured once and taken by one request at
// a time.
struct Slot {
  EasyHandle handle;
  // The first failure while configuring the handle; a handle that is not
  // configured as promised (protocols, limits) must not make requests.
  CURLcode setup = CURLE_OK;
  char error[CURL_ERROR_SIZE] = {};
  bool busy = false;
};

}  // namespace

struct HttpAgent::State {
  FetchBounds bounds;
  // Holds the connections of every request of the run, so that later ones,
  // made alone or several at once, reuse those of earlier ones.
  MultiHandle multi;
  std::vector<std::unique_ptr<Slot>> slots;
};

struct BodyFetches::Call {
  std::size_t id = 0;
  std::string url;
  Transfer transfer;
  Slot* slot = nullptr;
  UrlHandle parsed;
  HeaderList headers;
  std::string range_text;
  bool added = false;
  // A request that ended before it was sent (a URL that cannot be used).
  std::optional<UpdateError> refused;
};

HttpAgent::HttpAgent(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpAgent::HttpAgent(HttpAgent&&) noexcept = default;
HttpAgent& HttpAgent::operator=(HttpAgent&&) noexcept = default;
HttpAgent::~HttpAgent() = default;

std::chrono::seconds file_request_bound(const FetchBounds& bounds, std::uint64_t size) {
  std::uint64_t rate = std::max<std::uint64_t>(bounds.file_bytes_per_second, 1);
  // Whole seconds, rounded up, so that a small file gets its share too.
  std::uint64_t extra = size / rate + (size % rate != 0 ? 1 : 0);
  const auto longest = static_cast<std::uint64_t>(kLongestRequestBound.count());
  const auto base = static_cast<std::uint64_t>(
      std::max<std::chrono::seconds::rep>(bounds.file_request_base.count(), 0));
  if (base >= longest || extra >= longest - base) return kLongestRequestBound;
  return std::chrono::seconds{static_cast<std::int64_t>(base + extra)};
}

const FetchBounds& HttpAgent::bounds() const {
  return state_ != nullptr ? state_->bounds : kLauncherFetchBounds;
}

HttpAgent new_http_agent() {
  return new_http_agent(kLauncherFetchBounds);
}

HttpAgent new_http_agent(std::chrono::seconds request_time_limit) {
  FetchBounds bounds = kLauncherFetchBounds;
  bounds.whole_request = request_time_limit;
  return new_http_agent(bounds);
}

HttpAgent new_http_agent(const FetchBounds& bounds) {
  init_curl_once();
  auto state = std::make_unique<HttpAgent::State>();
  state->bounds = bounds;
  // Without a multi handle every request fails with libcurl's "failed
  // initialization".
  state->multi.reset(curl_multi_init());
  return HttpAgent(std::move(state));
}

namespace {

using Call = BodyFetches::Call;
using Clock = std::chrono::steady_clock;

// libcurl counts whole milliseconds from a start of its own and was seen to
// end a request 986 ms into a bound of 987: a timeout this close to the
// noted end of the whole bound is that bound.
constexpr std::chrono::milliseconds kBoundSlack{5};

void configure(Slot& slot, const FetchBounds& bounds) {
  CURL* handle = slot.handle.get();
  auto set = [&](CURLoption option, auto value) {
    CURLcode result = curl_easy_setopt(handle, option, value);
    if (slot.setup == CURLE_OK) slot.setup = result;
  };
  // libcurl reads 0 as "no limit", so no bound is less than a second (or a
  // byte per second). The whole request's bound is set for each request.
  auto at_least_one = [](std::chrono::seconds limit) {
    return static_cast<long>(std::max<std::chrono::seconds::rep>(limit.count(), 1));
  };
  set(CURLOPT_CONNECTTIMEOUT, at_least_one(bounds.connect));
  set(CURLOPT_LOW_SPEED_LIMIT,
      static_cast<long>(std::max<std::uint32_t>(bounds.low_speed_bytes, 1)));
  set(CURLOPT_LOW_SPEED_TIME, at_least_one(bounds.low_speed_time));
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
  set(CURLOPT_ERRORBUFFER, slot.error);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_PREREQFUNCTION, &on_send);
}

// A handle for one request: a free one of the agent's, or a new one.
Slot* take_slot(HttpAgent::State& state) {
  for (auto& slot : state.slots) {
    if (!slot->busy) {
      slot->busy = true;
      return slot.get();
    }
  }
  auto slot = std::make_unique<Slot>();
  slot->handle.reset(curl_easy_init());
  if (!slot->handle) {
    slot->setup = CURLE_FAILED_INIT;
  } else {
    configure(*slot, state.bounds);
  }
  slot->busy = true;
  state.slots.push_back(std::move(slot));
  return state.slots.back().get();
}

// Takes the request off the agent's connections and gives its handle back.
// The handle outlives this request; it must not keep pointers into it, nor
// this request's range. Setting an option to null cannot fail, and the next
// request sets them all again before it runs, so their results are not
// looked at.
void release(HttpAgent::State& state, Call& call) {
  if (call.slot == nullptr) return;
  CURL* handle = call.slot->handle.get();
  if (call.added) {
    // Fails only for a handle that is not in the multi handle.
    (void)curl_multi_remove_handle(state.multi.get(), handle);
    call.added = false;
  }
  if (handle != nullptr) {
    (void)curl_easy_setopt(handle, CURLOPT_CURLU, nullptr);
    (void)curl_easy_setopt(handle, CURLOPT_HEADERDATA, nullptr);
    (void)curl_easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);
    (void)curl_easy_setopt(handle, CURLOPT_PREREQDATA, nullptr);
    (void)curl_easy_setopt(handle, CURLOPT_PRIVATE, nullptr);
    (void)curl_easy_setopt(handle, CURLOPT_RANGE, nullptr);
    (void)curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  }
  call.slot->busy = false;
  call.slot = nullptr;
}

// Sets the request of `call` up on a handle of the agent whose state is
// `state` and adds it to the agent's running requests, within `whole_limit`;
// `range` asks for a body from a given byte on.
std::expected<void, UpdateError> begin(HttpAgent::State* state, Call& call,
                                       std::chrono::milliseconds whole_limit,
                                       const BodyRequest* range) {
  auto fail = [&call](std::string_view description) {
    return std::unexpected(UpdateError::from_http(call.url, description));
  };
  if (state == nullptr || !state->multi) return fail(curl_easy_strerror(CURLE_FAILED_INIT));

  // The URL is parsed by libcurl as written, but without its guessing of a
  // scheme: a text without one ("x", "host/path") is not taken for a plain
  // http URL. A NUL byte would silently shorten the URL, so it is refused.
  call.parsed.reset(curl_url());
  if (!call.parsed) return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  if (call.url.find('\0') != std::string::npos) {
    return fail(curl_url_strerror(CURLUE_MALFORMED_INPUT));
  }
  if (CURLUcode result = curl_url_set(call.parsed.get(), CURLUPART_URL, call.url.c_str(),
                                      CURLU_NON_SUPPORT_SCHEME);
      result != CURLUE_OK) {
    return fail(curl_url_strerror(result));
  }

  // A URL given as https is never followed to plain http, where anyone on
  // the way could answer in the server's place; an http URL may be
  // redirected to https.
  char* scheme = nullptr;
  if (CURLUcode got = curl_url_get(call.parsed.get(), CURLUPART_SCHEME, &scheme, 0);
      got != CURLUE_OK) {
    return fail(curl_url_strerror(got));
  }
  const bool https = curl_strequal(scheme, "https") != 0;
  curl_free(scheme);

  // Only a request that holds bytes already asks for the rest, and only
  // together with what names them (a range alone could join two different
  // files). A piece of a patched file names them when it can; its whole
  // body is checked against the signed digest in any case.
  std::string if_range;
  if (range != nullptr && range->range_last) {
    call.range_text = std::to_string(range->resume_from) + "-" + std::to_string(*range->range_last);
    if (!range->if_range.empty()) if_range = "If-Range: " + range->if_range;
  } else if (range != nullptr && range->resume_from > 0) {
    call.range_text = std::to_string(range->resume_from) + "-";
    if_range = "If-Range: " + range->if_range;
  }
  if (!if_range.empty()) {
    call.headers.reset(curl_slist_append(nullptr, if_range.c_str()));
    if (!call.headers) return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  }

  call.slot = take_slot(*state);
  if (call.slot->setup != CURLE_OK) {
    CURLcode setup = call.slot->setup;
    release(*state, call);
    return fail(curl_easy_strerror(setup));
  }
  CURL* handle = call.slot->handle.get();
  Transfer& transfer = call.transfer;
  transfer.handle = handle;
  call.slot->error[0] = '\0';
  // libcurl reads 0 as "no limit"; no bound is longer than a C long holds.
  const auto whole = std::clamp<std::chrono::milliseconds>(
      whole_limit, std::chrono::milliseconds{1},
      std::chrono::duration_cast<std::chrono::milliseconds>(kLongestRequestBound));
  transfer.deadline = Clock::now() + whole;
  CURLcode result = curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(whole.count()));
  if (result == CURLE_OK) {
    result =
        curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : kAllowedProtocols);
  }
  if (result == CURLE_OK) result = curl_easy_setopt(handle, CURLOPT_CURLU, call.parsed.get());
  if (result == CURLE_OK) result = curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  if (result == CURLE_OK) result = curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  if (result == CURLE_OK) result = curl_easy_setopt(handle, CURLOPT_PREREQDATA, &transfer);
  if (result == CURLE_OK) result = curl_easy_setopt(handle, CURLOPT_PRIVATE, &call);
  if (result == CURLE_OK) {
    result = curl_easy_setopt(handle, CURLOPT_RANGE,
                              call.range_text.empty() ? nullptr : call.range_text.c_str());
  }
  if (result == CURLE_OK) result = curl_easy_setopt(handle, CURLOPT_HTTPHEADER, call.headers.get());
  if (result != CURLE_OK) {
    release(*state, call);
    return fail(curl_easy_strerror(result));
  }
  if (CURLMcode added = curl_multi_add_handle(state->multi.get(), handle); added != CURLM_OK) {
    release(*state, call);
    return fail(curl_multi_strerror(added));
  }
  call.added = true;
  return {};
}

// What the request of `call` came to, once libcurl ended it with `result`;
// gives its handle back to the agent.
std::expected<void, UpdateError> finish(HttpAgent::State& state, Call& call, CURLcode result) {
  auto fail = [&call](std::string_view description) {
    return std::unexpected(UpdateError::from_http(call.url, description));
  };
  Transfer& transfer = call.transfer;
  CURL* handle = call.slot->handle.get();
  const std::string error = call.slot->error;
  long status = 0;
  // After a completed transfer libcurl knows the status; should it not, 0 is
  // not a refused status and the body stands, as the transfer succeeded.
  (void)curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  release(state, call);

  if (transfer.refused_status != 0) return fail(status_description(transfer.refused_status));
  if (transfer.out_of_memory) return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  if (transfer.cut_at_cap && result == CURLE_WRITE_ERROR) return {};
  if (transfer.stopped && result == CURLE_WRITE_ERROR) return {};
  if (transfer.closed_before_answer) {
    return fail("the server closed the connection before it answered");
  }
  if (result == CURLE_OPERATION_TIMEDOUT) {
    // The same code serves the connect bound, the low-speed limit and the
    // whole request's bound; only the last one logs "timeout: global". The
    // moment it runs out was noted when it was set; a request that never
    // sent its headers did not connect in time; any other one stalled.
    // libcurl counts whole milliseconds from its own start, so its end of
    // the bound may come a moment before the one noted.
    if (Clock::now() + kBoundSlack >= transfer.deadline || error.empty()) {
      transfer.limit = FetchLimit::whole_request;
      return fail("timeout: global");
    }
    transfer.limit = transfer.sends == 0 ? FetchLimit::connect : FetchLimit::stall;
  }
  if (result != CURLE_OK) return fail(!error.empty() ? error : curl_easy_strerror(result));
  if (is_refused_status(status)) return fail(status_description(status));
  if (transfer.receiver != nullptr && !transfer.body_started) {
    // A response that ended before its headers said where its body starts
    // (a redirect without a follow-up): an empty body from byte 0.
    transfer.response.status = status;
    transfer.body_started = true;
    try {
      if (!transfer.receiver->start(transfer.response)) transfer.stopped = true;
    } catch (...) {
      return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    }
  }
  return {};
}

// Lets the agent's running requests go on until at least one ends or
// `until` comes; hands each that ended, with libcurl's result, to `ended`.
CURLMcode pump(HttpAgent::State& state, Clock::time_point until,
               const std::function<void(Call&, CURLcode)>& ended) {
  CURLM* multi = state.multi.get();
  for (;;) {
    int running = 0;
    if (CURLMcode performed = curl_multi_perform(multi, &running); performed != CURLM_OK) {
      return performed;
    }
    bool any = false;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      char* owner = nullptr;
      (void)curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
      if (owner == nullptr) continue;
      any = true;
      // Read before the handle is taken off: the message lives in it.
      CURLcode result = message->data.result;
      ended(*reinterpret_cast<Call*>(owner), result);
    }
    auto now = Clock::now();
    if (any || now >= until) return CURLM_OK;
    // A second at most, so that the time limits libcurl keeps are looked at
    // even where it names no moment of its own.
    auto wait = std::min<Clock::duration>(until - now, std::chrono::seconds{1});
    auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    if (CURLMcode polled = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
        polled != CURLM_OK) {
      return polled;
    }
  }
}

// Runs the request of `call` alone, to its end.
std::expected<void, UpdateError> perform(HttpAgent::State* state, Call& call,
                                         std::chrono::milliseconds whole_limit,
                                         const BodyRequest* range) {
  if (auto begun = begin(state, call, whole_limit, range); !begun) return begun;
  std::optional<CURLcode> result;
  while (!result) {
    CURLMcode pumped = pump(*state, Clock::time_point::max(), [&](Call& ended, CURLcode code) {
      if (&ended == &call) result = code;
    });
    if (pumped != CURLM_OK) {
      release(*state, call);
      return std::unexpected(UpdateError::from_http(call.url, curl_multi_strerror(pumped)));
    }
  }
  return finish(*state, call, *result);
}

BodyOutcome outcome_of(const Transfer& transfer) {
  BodyOutcome outcome;
  outcome.limit = transfer.limit;
  outcome.refused_status = transfer.refused_status;
  outcome.stopped = transfer.stopped;
  outcome.closed_before_answer = transfer.closed_before_answer;
  outcome.answered = transfer.answered;
  return outcome;
}

// The whole-request bound of a body request: its own limit, or what is left
// to come at the agent's rate.
std::chrono::milliseconds body_limit(const FetchBounds& bounds, const BodyRequest& request) {
  std::uint64_t remaining =
      request.expected_size - std::min(request.resume_from, request.expected_size);
  return request.time_limit.value_or(file_request_bound(bounds, remaining));
}

}  // namespace

std::expected<std::string, UpdateError> fetch_bytes(HttpAgent& agent, std::string_view url,
                                                    std::uint64_t byte_cap) {
  std::string body;
  Call call;
  call.url = std::string(url);
  call.transfer.byte_cap = byte_cap;
  call.transfer.text = &body;
  if (auto done = perform(agent.state_.get(), call, agent.bounds().whole_request, nullptr); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return body;
}

std::expected<void, UpdateError> fetch_body(HttpAgent& agent, std::string_view url,
                                            const BodyRequest& request,
                                            const BodyReceiver& receiver, BodyOutcome& outcome) {
  Call call;
  call.url = std::string(url);
  call.transfer.receiver = &receiver;
  auto done = perform(agent.state_.get(), call, body_limit(agent.bounds(), request), &request);
  outcome = outcome_of(call.transfer);
  return done;
}

BodyFetches::BodyFetches(HttpAgent& agent) : state_(agent.state_.get()) {}

BodyFetches::~BodyFetches() {
  for (auto& call : calls_) {
    if (state_ != nullptr) release(*state_, *call);
  }
}

void BodyFetches::start(std::size_t id, std::string_view url, const BodyRequest& request,
                        const BodyReceiver& receiver) {
  auto call = std::make_unique<Call>();
  call->id = id;
  call->url = std::string(url);
  call->transfer.receiver = &receiver;
  const FetchBounds& bounds = state_ != nullptr ? state_->bounds : kLauncherFetchBounds;
  if (auto begun = begin(state_, *call, body_limit(bounds, request), &request); !begun) {
    call->refused = std::move(begun.error());
  }
  calls_.push_back(std::move(call));
}

void BodyFetches::cancel(std::size_t id) {
  auto found = std::find_if(calls_.begin(), calls_.end(),
                            [id](const std::unique_ptr<Call>& call) { return call->id == id; });
  if (found == calls_.end()) return;
  if (state_ != nullptr) release(*state_, **found);
  calls_.erase(found);
}

std::size_t BodyFetches::running() const {
  return calls_.size();
}

std::vector<BodyFetches::Ended> BodyFetches::run(Clock::time_point until) {
  std::vector<Ended> ended;
  std::vector<Call*> gone;
  for (auto& call : calls_) {
    if (call->refused) {
      ended.push_back({call->id, std::unexpected(std::move(*call->refused)), BodyOutcome{}});
      gone.push_back(call.get());
    }
  }
  if (ended.empty() && state_ != nullptr && state_->multi) {
    CURLMcode pumped = pump(*state_, until, [&](Call& call, CURLcode result) {
      auto done = finish(*state_, call, result);
      ended.push_back({call.id, std::move(done), outcome_of(call.transfer)});
      gone.push_back(&call);
    });
    if (pumped != CURLM_OK) {
      // The agent's machinery failed: every request still running ends so.
      for (auto& call : calls_) {
        if (std::find(gone.begin(), gone.end(), call.get()) != gone.end()) continue;
        release(*state_, *call);
        ended.push_back(
            {call->id,
             std::unexpected(UpdateError::from_http(call->url, curl_multi_strerror(pumped))),
             outcome_of(call->transfer)});
        gone.push_back(call.get());
      }
    }
  }
  std::erase_if(calls_, [&](const std::unique_ptr<Call>& call) {
    return std::find(gone.begin(), gone.end(), call.get()) != gone.end();
  });
  return ended;
}

}  // namespace qz
