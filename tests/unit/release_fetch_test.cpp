#include "fetch/http_agent.h"
#include "update/release_format.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_server.h"
#include "support/proxy_environment.h"
#include "support/test_support.h"

namespace qz {
namespace {
namespace fs = std::filesystem;

// Bytes 0 to 255 over and over: a body in which a lost, repeated or shifted
// piece shows.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>(i * 7 % 251);
  return bytes;
}

using test::LoopbackSocket;

// Expects a NetworkError for `url` with exactly `description`.
void expect_failure(const std::expected<std::string, UpdateError>& result, const std::string& url,
                    const std::string& description) {
  ASSERT_FALSE(result.has_value()) << url << " gave " << result->size() << " bytes";
  EXPECT_EQ(result.error(), UpdateError::from_http(url, description));
}

// Expects a NetworkError for `url` whose description contains `part`.
void expect_failure_containing(const std::expected<std::string, UpdateError>& result,
                               const std::string& url, std::string_view part) {
  ASSERT_FALSE(result.has_value()) << url << " gave " << result->size() << " bytes";
  EXPECT_EQ(result.error().kind(), UpdateError::Kind::NetworkError);
  const std::string& text = result.error().text();
  EXPECT_TRUE(text.starts_with(url + ": ")) << text;
  EXPECT_NE(text.find(part, url.size()), std::string::npos) << text;
}

class ReleaseFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    test::clear_proxy_environment();
    server_.start();
  }

  std::string url(std::string_view target) const { return server_.url(target); }

  test::HttpServer server_;
  // Declared after the server: the agent closes its connections first.
  HttpAgent agent_ = new_http_agent();
};

TEST_F(ReleaseFetch, ReturnsBodiesUpToTheCap) {
  const std::string big = pattern(9 * 1024 * 1024 + 123);
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::uint64_t cap;
    std::string expected;
  };
  const Case cases[] = {
      {"text", 200, "hello\n", kManifestByteCap, "hello\n"},
      {"binary with NUL", 200, std::string("a\0b\xFF", 4), kManifestByteCap,
       std::string("a\0b\xFF", 4)},
      {"empty", 200, "", kManifestByteCap, ""},
      {"exactly the cap", 200, pattern(1000), 1000, pattern(1000)},
      {"one byte over the cap", 200, pattern(1001), 1000, pattern(1000)},
      {"far over the cap, cut inside a piece", 200, big, 3 * 1024 * 1024 + 1,
       big.substr(0, 3 * 1024 * 1024 + 1)},
      {"large, under the cap", 200, big, kFileByteCap, big},
      {"cap of zero", 200, "ignored", 0, ""},
      // Statuses outside 400 to 599 are not looked at.
      {"status 203", 203, "partial", kManifestByteCap, "partial"},
      {"status 399", 399, "odd", kManifestByteCap, "odd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = "/body/" + std::to_string(&c - cases);
    server_.route(target, c.status, c.body);
    auto result = fetch_bytes(agent_, url(target), c.cap);
    if (!result) {
      ADD_FAILURE() << result.error().message();
      continue;
    }
    EXPECT_EQ(result->size(), c.expected.size());
    EXPECT_TRUE(*result == c.expected);
  }
}

TEST_F(ReleaseFetch, RefusedStatusesFailWithoutReadingTheBody) {
  for (int status : {400, 404, 451, 500, 503, 599}) {
    std::string target = "/status/" + std::to_string(status);
    server_.route(target, status, "error page");
    expect_failure(fetch_bytes(agent_, url(target), kManifestByteCap), url(target),
                   "http status: " + std::to_string(status));
  }
  // A body that never completes: reading it would end in the time limit.
  server_.stall("/status/stalled", "partial error page", 1000, 404);
  HttpAgent agent = new_http_agent(std::chrono::seconds(30));
  expect_failure(fetch_bytes(agent, url("/status/stalled"), kManifestByteCap),
                 url("/status/stalled"), "http status: 404");
}

TEST_F(ReleaseFetch, FollowsRedirectsOverHttpUpToFive) {
  server_.route("/final", 200, "arrived");
  server_.redirect("/hop/1", url("/final"));
  for (int hop = 2; hop <= 6; ++hop) {
    server_.redirect("/hop/" + std::to_string(hop), "/hop/" + std::to_string(hop - 1), 301);
  }
  auto five = fetch_bytes(agent_, url("/hop/5"), kManifestByteCap);
  ASSERT_TRUE(five.has_value()) << five.error().message();
  EXPECT_EQ(*five, "arrived");
  EXPECT_EQ(server_.request_targets(),
            (std::vector<std::string>{"/hop/5", "/hop/4", "/hop/3", "/hop/2", "/hop/1", "/final"}));

  expect_failure_containing(fetch_bytes(agent_, url("/hop/6"), kManifestByteCap), url("/hop/6"),
                            "redirects");

  // The error names the URL that was requested, not where it led.
  server_.redirect("/moved", "/missing");
  expect_failure(fetch_bytes(agent_, url("/moved"), kManifestByteCap), url("/moved"),
                 "http status: 404");
}

TEST_F(ReleaseFetch, OnlyHttpAndHttpsAreSpoken) {
  const std::string local_file = "file:///etc/hostname";
  ASSERT_TRUE(fs::exists("/etc/hostname"));
  server_.redirect("/to-file", local_file);
  server_.redirect("/to-ftp", "ftp://127.0.0.1:" + std::to_string(server_.port()) + "/x");
  for (const std::string& requested :
       {url("/to-file"), url("/to-ftp"), local_file, std::string("ftp://127.0.0.1:1/x")}) {
    auto result = fetch_bytes(agent_, requested, kManifestByteCap);
#ifdef _WIN32
    // libcurl for Windows is built for http and https alone: a redirect to
    // another scheme is refused as a URL it cannot parse.
    expect_failure_containing(result, requested, "");
#else
    expect_failure_containing(result, requested, "Protocol");
#endif
  }
}

TEST_F(ReleaseFetch, UnusableUrlsAndConnectionFailures) {
  // Not a URL: no scheme is guessed for it.
  expect_failure_containing(fetch_bytes(agent_, "x", kManifestByteCap), "x", "scheme");
  expect_failure_containing(fetch_bytes(agent_, "127.0.0.1/x", kManifestByteCap), "127.0.0.1/x",
                            "scheme");
  expect_failure_containing(fetch_bytes(agent_, "", kManifestByteCap), "", "scheme");
  // A NUL byte would otherwise cut the URL short and fetch another one.
  std::string with_nul = url("/a") + std::string(1, '\0') + "b";
  server_.route("/a", 200, "wrong resource");
  expect_failure_containing(fetch_bytes(agent_, with_nul, kManifestByteCap), with_nul, "Malformed");

  LoopbackSocket refusing(false);
  expect_failure_containing(fetch_bytes(agent_, refusing.url("/m"), kManifestByteCap),
                            refusing.url("/m"), "onnect");
}

TEST_F(ReleaseFetch, TimeLimitCoversTheWholeRequest) {
  HttpAgent agent = new_http_agent(std::chrono::seconds(1));
  // Headers and part of the body arrive, then nothing.
  server_.stall("/slow", pattern(100), 100000);
  expect_failure(fetch_bytes(agent, url("/slow"), kManifestByteCap), url("/slow"),
                 "timeout: global");
  // Connected, but no response at all.
  LoopbackSocket silent(true);
  expect_failure(fetch_bytes(agent, silent.url("/m"), kManifestByteCap), silent.url("/m"),
                 "timeout: global");
  // The agent still works after a timeout.
  server_.route("/after", 200, "fine");
  EXPECT_EQ(fetch_bytes(agent, url("/after"), kManifestByteCap).value_or("failed"), "fine");
}

TEST_F(ReleaseFetch, OneAgentReusesItsConnection) {
  server_.route("/a", 200, "first");
  server_.route("/b", 200, "second");
  ASSERT_EQ(fetch_bytes(agent_, url("/a"), kManifestByteCap).value_or("failed"), "first");
  ASSERT_EQ(fetch_bytes(agent_, url("/b"), kManifestByteCap).value_or("failed"), "second");
  HttpAgent moved = std::move(agent_);
  ASSERT_EQ(fetch_bytes(moved, url("/a"), kManifestByteCap).value_or("failed"), "first");
  HttpAgent other = new_http_agent();
  ASSERT_EQ(fetch_bytes(other, url("/b"), kManifestByteCap).value_or("failed"), "second");

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].client_port, requests[0].client_port);
  EXPECT_EQ(requests[2].client_port, requests[0].client_port);
  EXPECT_NE(requests[3].client_port, requests[0].client_port);
}

// ---- Into a body buffer kept from fetch to fetch ------------------------------

// Fetches `target` into `body` with `cap`, gathering the pieces shown.
struct BufferFetch {
  std::expected<void, UpdateError> result;
  std::string pieces;
  int piece_count = 0;
};
BufferFetch fetch_into(HttpAgent& agent, const std::string& url, std::uint64_t cap,
                       BodyBuffer& body) {
  BufferFetch fetch;
  fetch.result = fetch_bytes(agent, url, cap, body, [&fetch](std::string_view piece) {
    fetch.pieces += piece;
    ++fetch.piece_count;
  });
  return fetch;
}

TEST_F(ReleaseFetch, FillsABodyBufferAndShowsEveryPieceInOrder) {
  const std::string big = pattern(5 * 1024 * 1024 + 17);
  const std::string small = pattern(3000);
  server_.route("/big", 200, big);
  server_.route("/small", 200, small);
  server_.route("/empty", 200, "");
  BodyBuffer body;

  struct Case {
    const char* name;
    const char* target;
    std::uint64_t cap;
    std::string expected;
  };
  const Case cases[] = {
      // The update run's cap: the expected size and one byte more.
      {"large, size + 1", "/big", big.size() + 1, big},
      // Smaller than the last body: nothing of that one is left.
      {"smaller after larger", "/small", small.size() + 1, small},
      {"longer than the cap, cut", "/big", small.size() + 1, big.substr(0, small.size() + 1)},
      {"empty", "/empty", 1, ""},
      {"cap of zero", "/small", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BufferFetch fetch = fetch_into(agent_, url(c.target), c.cap, body);
    if (!fetch.result) {
      ADD_FAILURE() << fetch.result.error().message();
      continue;
    }
    EXPECT_EQ(body.size(), c.expected.size());
    EXPECT_TRUE(body.view() == c.expected);
    // The pieces are exactly the bytes kept, in order, and no empty piece.
    EXPECT_TRUE(fetch.pieces == c.expected);
    if (c.expected.empty()) {
      EXPECT_EQ(fetch.piece_count, 0);
    }
  }
  // The room made for the first body served every later one.
  EXPECT_GE(body.room(), big.size() + 1);
}

TEST_F(ReleaseFetch, BodyBufferFailuresLeaveItEmpty) {
  server_.route("/body", 200, "an earlier body");
  server_.route("/missing", 404, "error page");
  BodyBuffer body;
  ASSERT_TRUE(fetch_into(agent_, url("/body"), 100, body).result.has_value());
  ASSERT_EQ(body.view(), "an earlier body");

  BufferFetch refused = fetch_into(agent_, url("/missing"), 100, body);
  ASSERT_FALSE(refused.result.has_value());
  EXPECT_EQ(refused.result.error(), UpdateError::from_http(url("/missing"), "http status: 404"));
  EXPECT_EQ(body.size(), 0u);
  EXPECT_TRUE(refused.pieces.empty());

  // Room that cannot be had fails the fetch with NetworkError, and nothing is
  // kept or shown.
  BufferFetch too_large = fetch_into(agent_, url("/body"), UINT64_MAX, body);
  ASSERT_FALSE(too_large.result.has_value());
  EXPECT_EQ(too_large.result.error(), UpdateError::from_http(url("/body"), "Out of memory"));
  EXPECT_EQ(body.size(), 0u);
  EXPECT_TRUE(too_large.pieces.empty());

  // The buffer and the agent still serve the next fetch.
  ASSERT_TRUE(fetch_into(agent_, url("/body"), 100, body).result.has_value());
  EXPECT_EQ(body.view(), "an earlier body");
}

// ---- HTTPS -------------------------------------------------------------------

class ReleaseFetchTls : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "Wine's Schannel does not check certificates and the Windows tests have no "
                    "TLS server: refusal is tested on Linux, https under Wine by WindowsHttps";
#endif
    test::clear_proxy_environment();
    certs_ = test::make_test_certificates(dir_.path());
  }
  test::TempDir dir_;
  test::TestCertificates certs_;
};

TEST_F(ReleaseFetchTls, CertificatesAreVerified) {
  test::HttpServer self_signed(certs_.self_signed);
  self_signed.route("/m", 200, "untrusted");
  self_signed.start();
  test::HttpServer unknown_authority(certs_.server);
  unknown_authority.route("/m", 200, "untrusted");
  unknown_authority.start();

  HttpAgent agent = new_http_agent();
  expect_failure_containing(fetch_bytes(agent, self_signed.url("/m"), kManifestByteCap),
                            self_signed.url("/m"),
                            "SSL certificate problem: self-signed certificate");
  expect_failure_containing(fetch_bytes(agent, unknown_authority.url("/m"), kManifestByteCap),
                            unknown_authority.url("/m"), "SSL certificate problem");
}

const fs::path kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// Runs the launcher's unchanged agent on `urls` in a fresh process (not a
// forked copy of this one with its server threads) that has a private mount
// namespace with `authority` in place of the system's bundle. Gives one output
// line per URL, or a reason to skip the test.
std::expected<std::vector<std::string>, std::string> probe_trusting(
    const fs::path& authority, const std::vector<std::string>& urls) {
#ifdef _WIN32
  return std::unexpected("needs a private mount namespace, which only Linux has");
#else
  if (::geteuid() != 0) return std::unexpected("needs root for a private mount namespace");
#endif
  if (!fs::exists(kSystemBundle)) return std::unexpected("no system certificate bundle");
  test::RunOptions options;
  options.args = {"-m",
                  "--propagation",
                  "private",
                  "sh",
                  "-c",
                  "mount --bind \"$1\" \"$2\" || exit 3; shift 2; exec \"$@\"",
                  "sh",
                  authority.string(),
                  kSystemBundle.string(),
                  QZ_FETCH_PROBE};
  options.args.insert(options.args.end(), urls.begin(), urls.end());
  auto probe = test::run_program("/usr/bin/unshare", options);
  if (probe.exit_code == 3 || (probe.exit_code != 0 && probe.out.empty())) {
    return std::unexpected("no private mount namespace: " + probe.err);
  }
  EXPECT_EQ(probe.exit_code, 0) << probe.err;
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = probe.out.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(probe.out.substr(start, end - start));
  EXPECT_EQ(lines.size(), urls.size()) << probe.out;
  lines.resize(urls.size());
  return lines;
}

// The agent trusts exactly what the system trusts. With the test's authority
// in place of the system's bundle the unchanged agent accepts the server,
// checking its host name too.
TEST_F(ReleaseFetchTls, AcceptsWhatTheSystemTrusts) {
  test::HttpServer server(certs_.server);
  server.route("/m", 200, "trusted body");
  server.start();
  const std::string by_address = server.url("/m");
  const std::string by_name = "https://localhost:" + std::to_string(server.port()) + "/m";

  auto said = probe_trusting(certs_.authority, {by_address, by_name});
  if (!said) GTEST_SKIP() << said.error();
  EXPECT_EQ((*said)[0], "body: trusted body");
  // The certificate names 127.0.0.1 only.
  EXPECT_TRUE((*said)[1].starts_with("error: " + by_name + ": ")) << (*said)[1];
  EXPECT_NE((*said)[1].find("localhost"), std::string::npos) << (*said)[1];
}

// Whoever sits between the launcher and the server could answer a plain http
// request in the server's place, so https is never followed to http.
TEST_F(ReleaseFetchTls, NeverFollowsHttpsToHttp) {
  test::HttpServer plain;
  plain.route("/m", 200, "plain body");
  test::HttpServer secure(certs_.server);
  secure.route("/m", 200, "trusted body");
  plain.start();
  secure.start();
  plain.redirect("/up", secure.url("/m"));
  secure.redirect("/down", plain.url("/m"));

  auto said = probe_trusting(certs_.authority, {secure.url("/down"), plain.url("/up")});
  if (!said) GTEST_SKIP() << said.error();
  EXPECT_TRUE((*said)[0].starts_with("error: " + secure.url("/down") + ": ")) << (*said)[0];
  EXPECT_NE((*said)[0].find("Protocol \"http\""), std::string::npos) << (*said)[0];
  EXPECT_EQ((*said)[1], "body: trusted body");
  EXPECT_EQ(plain.request_targets(), std::vector<std::string>{"/up"});
}

}  // namespace
}  // namespace qz
