#include "support/http_server.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace qz::test {
namespace fs = std::filesystem;

namespace {

constexpr const char* kBodyType = "application/octet-stream";

fs::path find_openssl() {
  for (const char* candidate : {"/usr/bin/openssl", "/usr/local/bin/openssl", "/bin/openssl"}) {
    if (fs::exists(candidate)) return candidate;
  }
  return "openssl";
}

// A failing command is recorded as a test failure but does not stop the caller, so later commands
// still run.
void openssl(const std::vector<std::string>& args) {
  RunOptions options;
  options.args = args;
  RunResult result = run_program(find_openssl(), options);
  EXPECT_EQ(result.exit_code, 0) << "openssl " << testing::PrintToString(args) << "\n"
                                 << result.err;
}

struct Fixed {
  int status;
  std::string body;
};
struct Redirect {
  std::string location;
  int status;
};
// `length` is the size announced to the client; once `first_bytes` are out, the body stays
// incomplete until the server stops.
struct Stall {
  std::string first_bytes;
  std::uint64_t length;
  int status;
};
struct Stream {
  std::uint64_t length;
};
// Carries no data: a held path waits, then is answered from the directories or with 404, as if it
// had no route.
struct Hold {};
using Route = std::variant<Fixed, Redirect, Stall, Stream, Hold, RangedFile>;

// "bytes=N-" and "bytes=N-M", the forms of range the launcher sends: the
// first byte and the last one, when given.
struct AskedRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last;
};
// Parses "bytes=100-199" to 100 and 199, and "bytes=100-" to 100 with no last byte. Suffix ranges
// ("bytes=-5"), lists ("bytes=0-1,5-6") and reversed ranges ("bytes=5-3") give nothing, and the
// caller then sends the whole file.
std::optional<AskedRange> asked_range(std::string_view header) {
  if (!header.starts_with("bytes=")) return std::nullopt;
  header.remove_prefix(6);
  std::size_t dash = header.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    // The digit check comes first because stoull would accept leading spaces and signs, and would
    // stop quietly at trailing text.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    return std::stoull(std::string(digits));
  };
  auto first = number(header.substr(0, dash));
  if (!first) return std::nullopt;
  AskedRange range{*first, std::nullopt};
  if (dash + 1 < header.size()) {
    range.last = number(header.substr(dash + 1));
    if (!range.last || *range.last < *first) return std::nullopt;
  }
  return range;
}

// The file below `dir` that a decoded request path names, or nothing when it
// would leave `dir`.
std::optional<fs::path> file_below(const fs::path& dir, std::string_view relative) {
  // A path starting with a slash would replace `dir` in the join below instead of extending it.
  if (relative.empty() || relative.front() == '/') return std::nullopt;
  std::size_t start = 0;
  // The bound is inclusive so that a trailing slash yields one last empty segment: for "a/" the
  // second round starts at 2, the size, and the path is refused. For "a/b" the start ends at 4 and
  // the loop stops.
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view segment = relative.substr(start, end - start);
    if (segment == ".." || segment == "." || segment.empty()) return std::nullopt;
    start = end + 1;
  }
  // The decoded request path is UTF-8 text.
  return dir / fs::path(std::u8string(relative.begin(), relative.end()));
}

}  // namespace

// Makes an authority, a server certificate signed by it, and a self-signed certificate that does
// not chain to it. The order matters: signing needs the authority's certificate and key, the
// request and the extension file already on disk.
TestCertificates make_test_certificates(const fs::path& dir) {
  TestCertificates certs;
  certs.authority = dir / "authority.pem";
  certs.server = {dir / "server.pem", dir / "server.key"};
  certs.self_signed = {dir / "self-signed.pem", dir / "self-signed.key"};
  fs::path authority_key = dir / "authority.key";
  fs::path request = dir / "server.csr";
  fs::path extensions = dir / "server.ext";
  // The address has to be in subjectAltName, because clients match an IP host against that and not
  // against the common name.
  write_file(extensions,
             "basicConstraints=critical,CA:FALSE\n"
             "keyUsage=critical,digitalSignature\n"
             "extendedKeyUsage=serverAuth\n"
             "subjectAltName=IP:127.0.0.1\n");
  // -nodes leaves the private keys unencrypted, so the server can load them without a passphrase.
  const std::vector<std::string> new_key = {"-newkey", "ec", "-pkeyopt",
                                            "ec_paramgen_curve:prime256v1", "-nodes"};
  auto with = [](std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  openssl(with({"req", "-x509", "-days", "2", "-subj", "/CN=qz test authority", "-keyout",
                authority_key.string(), "-out", certs.authority.string()},
               new_key));
  openssl(with({"req", "-new", "-subj", "/CN=127.0.0.1", "-keyout",
                certs.server.private_key.string(), "-out", request.string()},
               new_key));
  // Extensions are given by file here because `x509 -req` does not take them from the request by
  // default.
  openssl({"x509", "-req", "-days", "2", "-in", request.string(), "-CA", certs.authority.string(),
           "-CAkey", authority_key.string(), "-set_serial", "2", "-extfile", extensions.string(),
           "-out", certs.server.certificate.string()});
  openssl(with({"req", "-x509", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                "subjectAltName=IP:127.0.0.1", "-keyout", certs.self_signed.private_key.string(),
                "-out", certs.self_signed.certificate.string()},
               new_key));
  return certs;
}

// The mutex guards the flags, the counter, the routes, the directories and the request log, which
// test threads and the library's threads share. `finished` and `ranged_bytes` are atomic because
// they are used without it.
struct HttpServer::Impl {
  std::unique_ptr<httplib::Server> server;
  bool tls = false;
  std::thread thread;
  std::atomic<bool> finished{false};
  int port = -1;

  mutable std::mutex mutex;
  // Signalled both for `stopping` and for `held_released`, so a waiter must test the flag it cares
  // about.
  std::condition_variable stopping_changed;
  bool stopping = false;
  bool held_released = false;
  bool one_at_a_time = false;
  // Responses being sent, counted in one-at-a-time mode.
  int sending = 0;
  std::map<std::string, Route, std::less<>> routes;
  // Searched in the order of registration; the first matching prefix decides.
  std::vector<std::pair<std::string, fs::path>> directories;
  std::vector<RecordedRequest> requests;
  std::atomic<std::uint64_t> ranged_bytes{0};

  void handle(const httplib::Request& request, httplib::Response& response);
  bool serve_file(const std::string& path, httplib::Response& response);
  void answer_stalled(const Stall& stall, httplib::Response& response);
  void answer_streamed(const Stream& stream, httplib::Response& response);
  void answer_ranged(const RangedFile& file, const httplib::Request& request,
                     httplib::Response& response, std::function<void()> sent);
  void done_sending() {
    std::lock_guard lock(mutex);
    --sending;
  }
};

void HttpServer::Impl::handle(const httplib::Request& request, httplib::Response& response) {
  // Requests are logged before any refusal or hold, so a test can see that a held request has
  // arrived.
  std::unique_lock lock(mutex);
  requests.push_back({request.target, request.remote_port, request.get_header_value("Range"),
                      request.get_header_value("If-Range")});
  // The library would cut every body to a requested range by itself, also
  // one answered with 200; ranges are answered here, by the routes that
  // honour them, or not at all. The request is the server's own, not const.
  const_cast<httplib::Request&>(request).ranges.clear();
  bool counted = false;
  // The check and the increment happen under one lock, so two simultaneous requests cannot both be
  // let in. The refused one returns before it is counted and must not be subtracted later.
  if (one_at_a_time) {
    if (sending > 0) {
      lock.unlock();
      response.status = 503;
      response.set_header("Connection", "close");
      response.set_content("one client at a time", "text/plain");
      return;
    }
    ++sending;
    counted = true;
  }
  // Responses without a body sent later are done when the handler returns.
  struct Done {
    // `done` is destroyed before `lock`, and its destructor takes the mutex through
    // done_sending(). Any return below therefore has to unlock first, or a counted request would
    // deadlock.
    Impl* impl;
    bool pending;
    ~Done() {
      if (pending) impl->done_sending();
    }
  } done{this, counted};
  // A route for the exact target (query included) wins over one for the path.
  auto found = routes.find(request.target);
  if (found == routes.end()) found = routes.find(request.path);
  if (found != routes.end() && std::holds_alternative<Hold>(found->second)) {
    // Waiting releases the mutex, so other requests are still answered and routes can still be
    // changed meanwhile.
    stopping_changed.wait(lock, [this] { return stopping || held_released; });
    found = routes.end();
  }
  if (found == routes.end()) {
    lock.unlock();
    if (!serve_file(request.path, response)) {
      response.status = 404;
      response.set_content("not found", "text/plain");
    }
    return;
  }
  // The copy lets the answer be built without the mutex, even if a test replaces the route at that
  // moment.
  Route route = found->second;
  lock.unlock();
  if (const auto* fixed = std::get_if<Fixed>(&route)) {
    response.status = fixed->status;
    response.set_content(fixed->body, kBodyType);
  } else if (const auto* redirect = std::get_if<Redirect>(&route)) {
    response.set_redirect(redirect->location, redirect->status);
  } else if (const auto* stall = std::get_if<Stall>(&route)) {
    answer_stalled(*stall, response);
  } else if (const auto* ranged = std::get_if<RangedFile>(&route)) {
    std::function<void()> sent;
    // A ranged body is sent after this handler returns, so the duty to lower the count moves from
    // `done` to the `sent` callback. Clearing `pending` keeps it from being lowered twice.
    if (done.pending) {
      done.pending = false;
      sent = [this] { done_sending(); };
    }
    answer_ranged(*ranged, request, response, std::move(sent));
  } else {
    answer_streamed(std::get<Stream>(route), response);
  }
}

// Answers 206 when the file honours ranges, the Range header parses and If-Range is absent or
// equals one of the file's validators; otherwise it sends the whole body with 200. `sent` may be
// empty, and is called when the response is over.
void HttpServer::Impl::answer_ranged(const RangedFile& file, const httplib::Request& request,
                                     httplib::Response& response, std::function<void()> sent) {
  // Runs with the mutex free, so the hook may call the server's own methods.
  if (file.on_request) file.on_request();
  const std::uint64_t size = file.body.size();
  if (!file.etag.empty()) response.set_header("ETag", file.etag);
  if (!file.last_modified.empty()) response.set_header("Last-Modified", file.last_modified);
  std::uint64_t first = 0;
  std::uint64_t end = size;
  response.status = 200;
  auto asked = asked_range(request.get_header_value("Range"));
  std::string if_range = request.get_header_value("If-Range");
  bool same = if_range.empty() || (!file.etag.empty() && if_range == file.etag) ||
              (!file.last_modified.empty() && if_range == file.last_modified);
  if (file.honour_range && asked && same) {
    // A start at or past the end cannot be satisfied: for 60000 bytes, "bytes=60000-" gets 416. No
    // content provider is set on this path, so `sent` has to be called here.
    if (asked->first >= size || file.refuse_ranges) {
      response.status = 416;
      response.set_header("Content-Range", "bytes */" + std::to_string(size));
      response.set_content("", kBodyType);
      if (sent) sent();
      return;
    }
    // A misplaced range starts elsewhere than asked, and Content-Range states the place really
    // used, so the client can notice it.
    first = file.misplaced_range.value_or(asked->first);
    // The header's last byte is inclusive and `end` is exclusive: "bytes=0-99" gives 100. A last
    // byte beyond the file is clipped to its size.
    if (asked->last) end = std::min(size, *asked->last + 1);
    response.status = 206;
    response.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                             std::to_string(end - 1) + "/" + std::to_string(size));
  }
  // The library calls the provider repeatedly until the announced length is sent, after this
  // method has returned, hence the captured copy of `file`. Returning false drops the connection
  // short of that length, which the client sees as a cut.
  response.set_content_provider(
      static_cast<std::size_t>(end - first), kBodyType,
      [this, file, first, last_end = end](std::size_t offset, std::size_t,
                                          httplib::DataSink& sink) {
        // `at` is a position in the file, `offset` one in this response. So cut_at stops every
        // resume at the same byte, while cut_after lets each one progress: a resume from 25000
        // with cut_after 25000 ends at 50000.
        std::uint64_t at = first + offset;
        if (file.cut_at && at >= *file.cut_at) return false;  // drops the connection
        if (file.cut_after && offset >= *file.cut_after) return false;
        std::uint64_t end = last_end;
        // Pieces end exactly at the cut, so the bytes before it are delivered and the next call
        // drops the connection.
        if (file.cut_at) end = std::min(end, *file.cut_at);
        if (file.cut_after) end = std::min(end, first + *file.cut_after);
        if (file.drip_from && at >= *file.drip_from) {
          std::unique_lock lock(mutex);
          // One byte a second, until the server stops.
          if (stopping_changed.wait_for(lock, std::chrono::seconds(1),
                                        [this] { return stopping; })) {
            return false;
          }
          end = at + 1;
        } else if (file.drip_from) {
          // Stops the fast part exactly at the drip's start, so that the next call begins with
          // single bytes.
          end = std::min(end, *file.drip_from);
        }
        std::uint64_t most = 64 * 1024;
        if (file.rate) {
          std::unique_lock lock(mutex);
          if (stopping_changed.wait_for(lock, std::chrono::milliseconds(100),
                                        [this] { return stopping; })) {
            return false;
          }
          // One tenth of the rate goes out per 100 ms: a rate of 200000 gives pieces of 20000. The
          // minimum of one byte keeps a rate below 10 from sending empty pieces forever.
          most = std::max<std::uint64_t>(*file.rate / 10, 1);
        }
        std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, most));
        if (!sink.write(file.body.data() + at, piece)) return false;
        // Counted after the write succeeded, so bytes the connection refused are left out.
        ranged_bytes += piece;
        return true;
      },
      [sent = std::move(sent)](bool) {
        // The library calls this after a dropped transfer as well as a complete one, so a cut does
        // not leave the server busy in one-at-a-time mode.
        if (sent) sent();
      });
}

bool HttpServer::Impl::serve_file(const std::string& path, httplib::Response& response) {
  std::optional<fs::path> file;
  {
    // The lock covers only the lookup; the file is read without it so that a large one does not
    // hold up other requests.
    std::lock_guard lock(mutex);
    for (const auto& [prefix, dir] : directories) {
      if (path.starts_with(prefix)) {
        file = file_below(dir, std::string_view(path).substr(prefix.size()));
        // Later directories are not tried, even when the file is missing from this one.
        break;
      }
    }
  }
  std::error_code error;
  // The overload with an error code reports a missing or unreadable path as false instead of
  // throwing.
  if (!file || !fs::is_regular_file(*file, error)) return false;
  std::FILE* in = open_file(*file, "rb");
  if (in == nullptr) return false;
  std::string contents;
  char buffer[65536];
  while (std::size_t count = std::fread(buffer, 1, sizeof buffer, in))
    contents.append(buffer, count);
  // fread returns 0 at the end of the file and on an error alike; only ferror tells them apart,
  // and a partly read file must not be served as whole.
  bool failed = std::ferror(in) != 0;
  std::fclose(in);
  if (failed) return false;
  response.status = 200;
  response.set_content(std::move(contents), kBodyType);
  return true;
}

void HttpServer::Impl::answer_stalled(const Stall& stall, httplib::Response& response) {
  response.status = stall.status;
  response.set_content_provider(
      static_cast<std::size_t>(stall.length), kBodyType,
      [this, first = stall.first_bytes](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        // The library may call again with a larger offset, so sending continues from there until
        // the first bytes are out.
        if (offset < first.size()) {
          return sink.write(first.data() + offset, first.size() - offset);
        }
        std::unique_lock lock(mutex);
        // Blocks one of the library's threads until stop() sets the flag; without that signal the
        // thread could never be joined.
        stopping_changed.wait(lock, [this] { return stopping; });
        return false;  // drops the connection with the body incomplete
      });
}

void HttpServer::Impl::answer_streamed(const Stream& stream, httplib::Response& response) {
  response.status = 200;
  // The count must survive between calls and be shared by copies of the callback, whose own
  // captures are const.
  auto sent = std::make_shared<std::uint64_t>(0);
  response.set_chunked_content_provider(
      kBodyType, [this, sent, length = stream.length](std::size_t, httplib::DataSink& sink) {
        static const std::string filler(64 * 1024, 'f');
        // Ends the chunked body properly, so the client sees a complete response although no
        // length was announced.
        if (*sent >= length) {
          sink.done();
          return true;
        }
        {
          std::lock_guard lock(mutex);
          // Without this check a very long stream would keep stop() waiting until the client had
          // read it or gone away.
          if (stopping) return false;
        }
        std::size_t piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(filler.size(), length - *sent));
        *sent += piece;
        return sink.write(filler.data(), piece);
      });
}

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {
  impl_->server = std::make_unique<httplib::Server>();
}

HttpServer::HttpServer(const TlsFiles& tls) : impl_(std::make_unique<Impl>()) {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  // An unusable certificate or key is not reported here but by the is_valid() check in start().
  impl_->server =
      std::make_unique<httplib::SSLServer>(tls.certificate.c_str(), tls.private_key.c_str());
  impl_->tls = true;
#else
  // The Windows tests have no TLS library to serve with (https under Wine is
  // served from the Linux side, see tests/windows/https_under_wine.sh).
  (void)tls;
  ADD_FAILURE() << "this build of the test server has no TLS";
  // A plain server stands in so that `server` is never null for the other methods.
  impl_->server = std::make_unique<httplib::Server>();
#endif
}

// The serving thread and the body callbacks hold a plain pointer to Impl, so they must have ended
// before it is destroyed.
HttpServer::~HttpServer() {
  stop();
}

// Registering a path again replaces its earlier answer, whatever kind that was. The path may
// include a query, which then matches only that exact target.
void HttpServer::route(std::string path, int status, std::string body) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.insert_or_assign(std::move(path), Fixed{status, std::move(body)});
}

void HttpServer::redirect(std::string path, std::string location, int status) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.insert_or_assign(std::move(path), Redirect{std::move(location), status});
}

void HttpServer::stall(std::string path, std::string first_bytes, std::uint64_t length,
                       int status) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.insert_or_assign(std::move(path), Stall{std::move(first_bytes), length, status});
}

void HttpServer::stream(std::string path, std::uint64_t length) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.insert_or_assign(std::move(path), Stream{length});
}

void HttpServer::serve_ranged(std::string path, RangedFile file) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.insert_or_assign(std::move(path), std::move(file));
}

void HttpServer::serve_one_at_a_time() {
  std::lock_guard lock(impl_->mutex);
  impl_->one_at_a_time = true;
}

void HttpServer::hold(std::string path) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.insert_or_assign(std::move(path), Hold{});
}

void HttpServer::release_held() {
  {
    std::lock_guard lock(impl_->mutex);
    // The flag is never reset, so paths held after this call no longer wait.
    impl_->held_released = true;
  }
  impl_->stopping_changed.notify_all();
}

// The prefix is compared as plain text and should end with a slash: with "/files" the rest of
// "/files/a" is "/a", which file_below refuses.
void HttpServer::serve_directory(std::string prefix, fs::path dir) {
  std::lock_guard lock(impl_->mutex);
  impl_->directories.emplace_back(std::move(prefix), std::move(dir));
}

void HttpServer::start() {
  // The assertions return from start() only; a caller that goes on after a failure has no serving
  // thread.
  ASSERT_EQ(impl_->port, -1) << "the server is already started";
  httplib::Server& server = *impl_->server;
  ASSERT_TRUE(server.is_valid()) << "the server cannot start (certificate or key unusable?)";
  server.Get(".*",
             [impl = impl_.get()](const httplib::Request& request, httplib::Response& response) {
               impl->handle(request, response);
             });
  // The socket listens once bound: connections queue from here on, before
  // the serving thread runs.
  impl_->port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(impl_->port, 0) << "cannot listen on 127.0.0.1";
  impl_->thread = std::thread([impl = impl_.get()] {
    impl->server->listen_after_bind();
    // Set however the loop ends, so that stop() does not wait for a loop that has already failed.
    impl->finished = true;
  });
}

// May be called repeatedly: after the join the thread is no longer joinable. `stopping` and the
// port are never reset, so a stopped server cannot be started again.
void HttpServer::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  // Waiting handlers must be woken before the join below, because the library's loop waits for its
  // worker threads when it ends.
  impl_->stopping_changed.notify_all();
  if (impl_->thread.joinable()) {
    // The library's stop() does nothing until its accept loop has begun, and
    // a loop begun after that would wait forever: wait for it to begin (or
    // to have ended) first.
    httplib::Server& server = *impl_->server;
    while (!server.is_running() && !impl_->finished)
      std::this_thread::yield();
    server.stop();
    impl_->thread.join();
  }
}

int HttpServer::port() const {
  return impl_->port;
}

// Meaningful only after start(), since the system picks the port; before that the port is -1.
std::string HttpServer::url(std::string_view target) const {
  std::string url = impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:";
  url += std::to_string(impl_->port);
  url += target;
  return url;
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<std::string> HttpServer::request_targets() const {
  std::vector<std::string> targets;
  // Iterates over the copy that requests() made under the lock, so new requests can arrive
  // meanwhile.
  for (const auto& request : requests())
    targets.push_back(request.target);
  return targets;
}

// Counts the body bytes of ranged routes only, added up over all their responses, so resent bytes
// count again.
std::uint64_t HttpServer::ranged_bytes_sent() const {
  return impl_->ranged_bytes.load();
}

}  // namespace qz::test
