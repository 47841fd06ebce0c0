// A real HTTP(S) server on 127.0.0.1 for the tests, on an ephemeral port.
//
//   test::HttpServer server;
//   server.route("/rel/manifest.json", 200, manifest_bytes);
//   server.serve_directory("/rel/files/", release_dir);
//   server.start();
//   ... fetch server.url("/rel/manifest.json") ...
//   EXPECT_EQ(server.request_targets(), (std::vector<std::string>{"/rel/manifest.json"}));
//
// Routes match the request target exactly as sent (query included), else the
// request path after percent-decoding, without the query;
// the record keeps each request target exactly as sent. A request that
// matches nothing gets 404. Routes may be added before or after start().
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::test {

// A certificate and its private key, both PEM files.
struct TlsFiles {
  std::filesystem::path certificate;
  std::filesystem::path private_key;
};

// Certificates made with the openssl tool for one test run.
struct TestCertificates {
  // A certificate authority that no system trusts unless a test installs it.
  std::filesystem::path authority;
  // Signed by `authority`, valid for the IP address 127.0.0.1 only.
  TlsFiles server;
  // Signed by itself, valid for 127.0.0.1.
  TlsFiles self_signed;
};

// Creates the certificates and keys in `dir`. Fails the test (and returns
// paths of missing files) when the openssl tool cannot make them.
TestCertificates make_test_certificates(const std::filesystem::path& dir);

// One request as the server saw it.
struct RecordedRequest {
  // The request target as sent: path and query, percent-encoding kept.
  std::string target;
  // The client's port: requests on one reused connection share it.
  int client_port = -1;
  // The Range and If-Range headers as sent (empty when absent).
  std::string range;
  std::string if_range;
};

// A file served with what resuming needs, and with the faults of real links.
struct RangedFile {
  std::string body;
  // Sent when not empty; the ETag with its quotes ("\"v1\"", or W/"v1").
  std::string etag;
  std::string last_modified;
  // "Range: bytes=N-" is answered with 206 and the rest from byte N, and
  // "bytes=N-M" with the bytes from N to M (416 when N is past the end),
  // unless an If-Range names neither validator; false answers every request
  // with 200 and the whole body.
  bool honour_range = true;
  // Every range request is answered 416, as for a range past the end.
  bool refuse_ranges = false;
  // A 206 whose Content-Range starts at this byte instead of N (and sends
  // the body from there): a range that does not fit.
  std::optional<std::uint64_t> misplaced_range;
  // Every response drops its connection when the body reaches this byte of
  // the file (counted from the file's start, so a request from here on gets
  // its headers and nothing more).
  std::optional<std::uint64_t> cut_at;
  // Every response drops its connection after this many bytes of its own
  // body: a link that breaks every so often, over which each resume gets
  // further.
  std::optional<std::uint64_t> cut_after;
  // From this byte of the file on, one byte a second.
  std::optional<std::uint64_t> drip_from;
  // At most this many bytes a second, in tenths of it every 100 ms.
  std::optional<std::uint64_t> rate;
  // Run on the server's thread when a request for the file arrives, before
  // it is answered: what happens on the client's machine meanwhile.
  std::function<void()> on_request;
};

class HttpServer {
 public:
  // A plain HTTP server.
  HttpServer();
  // An HTTPS server presenting `tls`.
  explicit HttpServer(const TlsFiles& tls);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // Stops the server.
  ~HttpServer();

  // Answers GET `path` with `status` and `body` (Content-Length set).
  void route(std::string path, int status, std::string body);
  // Answers GET `path` with a redirect to `location` (any text, sent as is).
  void redirect(std::string path, std::string location, int status = 302);
  // Answers GET `path` with `status`, Content-Length `length` and the bytes
  // of `first_bytes`, then sends nothing more until the server stops: a body
  // that never completes.
  void stall(std::string path, std::string first_bytes, std::uint64_t length, int status = 200);
  // Answers GET `path` with 200 and `length` filler bytes sent in chunks,
  // without Content-Length, as fast as the client reads them.
  void stream(std::string path, std::uint64_t length);
  // Answers GET `path` with `file` as RangedFile says.
  void serve_ranged(std::string path, RangedFile file);
  // Holds every GET `path` (recorded on arrival) until release_held(), then
  // answers it as if it had no route.
  void hold(std::string path);
  void release_held();
  // From now on a request that arrives while a response is still being sent
  // is answered 503 on a connection that is then closed: a server that takes
  // one client at a time. Send the files by serve_ranged with a rate, so that
  // each response takes a while.
  void serve_one_at_a_time();
  // Answers GET `prefix` + relative path with 200 and that file below `dir`
  // (404 when it is missing or the path leaves `dir`).
  void serve_directory(std::string prefix, std::filesystem::path dir);

  // Listens on 127.0.0.1 on a free port and serves on background threads.
  // Connections made from now on are accepted. Fails the test when it cannot.
  void start();
  // Releases stalled responses, closes the listening socket and waits for
  // the server's threads. Called by the destructor; repeated calls do nothing.
  void stop();

  int port() const;
  // "http://127.0.0.1:{port}" (or https), then `target`.
  std::string url(std::string_view target = "") const;

  // Every request received so far, in order.
  std::vector<RecordedRequest> requests() const;
  std::vector<std::string> request_targets() const;
  // The bytes of body sent so far for the files of serve_ranged, all
  // requests together: what a link carried of the release's files.
  std::uint64_t ranged_bytes_sent() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qz::test
