/*
 * Runs fetch_bytes and fetch_body against servers on the loopback interface and checks bodies,
 * caps, redirects, resumption, time limits and error texts. A typical test sets up routes on
 * server_, fetches through agent_ or an agent with shorter limits, and then reads the server's
 * request log to see what was really sent. For fetch_body, from_byte and ranged build the two
 * sides, and fetch_file gathers what the callbacks saw into a Received. The TLS tests expect
 * refusals in this process, and use a separate process with a replaced certificate bundle where a
 * connection has to be accepted.
 */
#include "fetch/http_agent.h"
#include "update/release_format.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <thread>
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
  // The values run through 0 to 250 in steps of 7 and repeat after 251 bytes: index 1 gives 7,
  // index 36 gives 252 % 251 = 1. As 251 is prime, losing or repeating a piece of a power-of-two
  // size shifts everything after it.
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>(i * 7 % 251);
  return bytes;
}

using test::LoopbackSocket;

// Expects a NetworkError for `url` with exactly `description`.
void expect_failure(const std::expected<std::string, UpdateError>& result, const std::string& url,
                    const std::string& description) {
  // A failed ASSERT leaves just this helper; the calling test goes on with its next check.
  ASSERT_FALSE(result.has_value()) << url << " gave " << result->size() << " bytes";
  EXPECT_EQ(result.error(), UpdateError::from_http(url, description));
}

// Expects a NetworkError for `url` whose description contains `part`.
void expect_failure_containing(const std::expected<std::string, UpdateError>& result,
                               const std::string& url, std::string_view part) {
  ASSERT_FALSE(result.has_value()) << url << " gave " << result->size() << " bytes";
  EXPECT_EQ(result.error().kind(), UpdateError::Kind::NetworkError);
  const std::string& text = result.error().text();
  // The message has to start with the requested URL, so a redirect's target in its place would be
  // noticed.
  EXPECT_TRUE(text.starts_with(url + ": ")) << text;
  // The search starts behind the URL, so a word that merely occurs in the URL does not count. An
  // empty part is found in any text, which leaves the kind and the prefix as the checks.
  EXPECT_NE(text.find(part, url.size()), std::string::npos) << text;
}

class ReleaseFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    // libcurl takes proxy settings from the environment; with one set, requests for the loopback
    // server could go elsewhere.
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
  // The cap cuts a body without an error: 1001 bytes under a cap of 1000 give the first 1000 and a
  // success. The caller therefore cannot tell a body of exactly the cap from a longer one. A cap
  // of 0 gives an empty string, also as a success.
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
    // The position in the table gives each case its own target. This needs c to be a reference
    // into cases, since a copy would have an unrelated address.
    std::string target = "/body/" + std::to_string(&c - cases);
    server_.route(target, c.status, c.body);
    auto result = fetch_bytes(agent_, url(target), c.cap);
    if (!result) {
      ADD_FAILURE() << result.error().message();
      // Going on instead of asserting lets the remaining cases run; the checks below need a value
      // in result.
      continue;
    }
    EXPECT_EQ(result->size(), c.expected.size());
    // Compared inside EXPECT_TRUE so that a mismatch in a body of megabytes is not printed.
    EXPECT_TRUE(*result == c.expected);
  }
}

TEST_F(ReleaseFetch, RefusedStatusesFailWithoutReadingTheBody) {
  // 400 and 599 are the edges of the refused range; 399 is accepted in the test above.
  for (int status : {400, 404, 451, 500, 503, 599}) {
    std::string target = "/status/" + std::to_string(status);
    server_.route(target, status, "error page");
    expect_failure(fetch_bytes(agent_, url(target), kManifestByteCap), url(target),
                   "http status: " + std::to_string(status));
  }
  // A body that never completes: reading it would end in the time limit.
  server_.stall("/status/stalled", "partial error page", 1000, 404);
  HttpAgent agent = new_http_agent(std::chrono::seconds(30));
  // The exact text is the proof: had the agent waited for the rest of the body, the error would be
  // the time limit's and not the status.
  expect_failure(fetch_bytes(agent, url("/status/stalled"), kManifestByteCap),
                 url("/status/stalled"), "http status: 404");
}

TEST_F(ReleaseFetch, FollowsRedirectsOverHttpUpToFive) {
  server_.route("/final", 200, "arrived");
  // This hop uses an absolute URL and the default status, the ones below a path alone and 301, so
  // both forms of redirect are followed.
  server_.redirect("/hop/1", url("/final"));
  // Each hop leads to the one below it, so /hop/N takes N redirects to reach /final: five for
  // /hop/5, which is still allowed, and six for /hop/6.
  for (int hop = 2; hop <= 6; ++hop) {
    server_.redirect("/hop/" + std::to_string(hop), "/hop/" + std::to_string(hop - 1), 301);
  }
  auto five = fetch_bytes(agent_, url("/hop/5"), kManifestByteCap);
  ASSERT_TRUE(five.has_value()) << five.error().message();
  EXPECT_EQ(*five, "arrived");
  // The log grows with each request, so it is compared before /hop/6 adds its own.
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
  // The file must exist, or the fetch could fail for lack of it instead of for its scheme.
  ASSERT_TRUE(fs::exists("/etc/hostname"));
  server_.redirect("/to-file", local_file);
  server_.redirect("/to-ftp", "ftp://127.0.0.1:" + std::to_string(server_.port()) + "/x");
  // Each scheme is tried both as a redirect's target and as the URL asked for, since the two are
  // separate settings in libcurl.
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
  // Left to itself, libcurl would take http for a URL like this one; the agent has to refuse it
  // instead.
  expect_failure_containing(fetch_bytes(agent_, "127.0.0.1/x", kManifestByteCap), "127.0.0.1/x",
                            "scheme");
  expect_failure_containing(fetch_bytes(agent_, "", kManifestByteCap), "", "scheme");
  // A NUL byte would otherwise cut the URL short and fetch another one.
  std::string with_nul = url("/a") + std::string(1, '\0') + "b";
  // With this route in place, a URL cut at the NUL would succeed with the wrong body, so the
  // failure expected below cannot come from a missing page.
  server_.route("/a", 200, "wrong resource");
  expect_failure_containing(fetch_bytes(agent_, with_nul, kManifestByteCap), with_nul, "Malformed");

  LoopbackSocket refusing(false);
  // The first letter is left out so that both "Connect" and "connect" match.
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
  // The handle was abandoned in the middle of two requests; the next one must not inherit their
  // state.
  EXPECT_EQ(fetch_bytes(agent, url("/after"), kManifestByteCap).value_or("failed"), "fine");
}

TEST_F(ReleaseFetch, OneAgentReusesItsConnection) {
  server_.route("/a", 200, "first");
  server_.route("/b", 200, "second");
  ASSERT_EQ(fetch_bytes(agent_, url("/a"), kManifestByteCap).value_or("failed"), "first");
  ASSERT_EQ(fetch_bytes(agent_, url("/b"), kManifestByteCap).value_or("failed"), "second");
  // Moving the agent has to take its open connection along, which the third request's port shows.
  HttpAgent moved = std::move(agent_);
  ASSERT_EQ(fetch_bytes(moved, url("/a"), kManifestByteCap).value_or("failed"), "first");
  HttpAgent other = new_http_agent();
  ASSERT_EQ(fetch_bytes(other, url("/b"), kManifestByteCap).value_or("failed"), "second");

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 4u);
  // The client's port identifies the TCP connection: an equal port means that the connection was
  // used again.
  EXPECT_EQ(requests[1].client_port, requests[0].client_port);
  EXPECT_EQ(requests[2].client_port, requests[0].client_port);
  // The first agent, now in moved, still holds its connection open, so the second agent's
  // connection cannot have the same port.
  EXPECT_NE(requests[3].client_port, requests[0].client_port);
}

// ---- A release file's body, handed on as it arrives -------------------------

// What a receiver saw of one body request.
struct Received {
  std::expected<void, UpdateError> result;
  BodyOutcome outcome;
  // One element for each call of start, so a test can see that a body was started once, or not at
  // all after a refusal.
  std::vector<BodyResponse> starts;
  std::string body;
  int piece_count = 0;
};

// The defaults ask for the whole body: byte 0 and no validator. A resumed request passes both the
// first missing byte and the validator stored with the partial body.
BodyRequest from_byte(std::uint64_t size, std::uint64_t from = 0, std::string if_range = "") {
  BodyRequest request;
  request.expected_size = size;
  request.resume_from = from;
  request.if_range = std::move(if_range);
  return request;
}

// Empty strings stand for a validator that the file does not have.
test::RangedFile ranged(std::string body, std::string etag = "", std::string last_modified = "") {
  test::RangedFile file;
  file.body = std::move(body);
  file.etag = std::move(etag);
  file.last_modified = std::move(last_modified);
  return file;
}

// Runs one fetch_body and records each callback. The piece that brings the total to stop_after is
// still kept, and then the transfer is stopped; the default is never reached. The callbacks refer
// to locals of this function, so they must not be called after fetch_body returns.
Received fetch_file(HttpAgent& agent, const std::string& url, const BodyRequest& request,
                    std::uint64_t stop_after = UINT64_MAX) {
  Received received;
  BodyReceiver receiver;
  receiver.start = [&](const BodyResponse& response) {
    received.starts.push_back(response);
    return true;
  };
  receiver.piece = [&](std::string_view piece) {
    received.body += piece;
    ++received.piece_count;
    return received.body.size() < stop_after;
  };
  // The outcome is filled in separately from the result, so it can be read after an error too.
  received.result = fetch_body(agent, url, request, receiver, received.outcome);
  return received;
}

TEST_F(ReleaseFetch, HandsEveryPieceOfABodyOnInOrder) {
  const std::string big = pattern(5 * 1024 * 1024 + 17);
  server_.route("/big", 200, big);
  server_.route("/empty", 200, "");
  server_.redirect("/moved", "/big");
  struct Case {
    const char* name;
    const char* target;
    std::string expected;
  };
  const Case cases[] = {
      {"large", "/big", big},
      {"empty", "/empty", ""},
      // Only the final response starts a body.
      {"after a redirect", "/moved", big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Received received = fetch_file(agent_, url(c.target), from_byte(c.expected.size()));
    // starts[0] is read below, so a fetch that failed or did not start exactly once is reported
    // here and skipped.
    if (!received.result || received.starts.size() != 1) {
      ADD_FAILURE() << (received.result
                            ? "body started " + std::to_string(received.starts.size()) + " times"
                            : received.result.error().message());
      continue;
    }
    EXPECT_EQ(received.starts[0].status, 200);
    EXPECT_TRUE(received.body == c.expected);
    if (c.expected.empty()) {
      // An empty body is started but hands on no piece, so a receiver has to do its set-up in
      // start and not at the first piece.
      EXPECT_EQ(received.piece_count, 0);
    }
    EXPECT_FALSE(received.outcome.stopped);
  }
  // A request from byte 0 sends no range.
  for (const auto& request : server_.requests()) {
    EXPECT_EQ(request.range, "") << request.target;
    EXPECT_EQ(request.if_range, "") << request.target;
  }
}

TEST_F(ReleaseFetch, AsksForTheRestWithTheValidatorAndReadsTheAnswer) {
  const std::string body = pattern(300000);
  const std::string etag = "\"v1\"";
  const std::string date = "Wed, 16 Dec 2026 10:00:00 GMT";
  server_.serve_ranged("/both", ranged(body, etag, date));
  server_.serve_ranged("/date", ranged(body, "", date));
  server_.serve_ranged("/weak", ranged(body, "W/\"v1\"", date));
  server_.serve_ranged("/none", ranged(body));
  test::RangedFile ignoring = ranged(body, etag);
  // Makes the server answer a range request with the whole file and 200, as servers without range
  // support do.
  ignoring.honour_range = false;
  server_.serve_ranged("/ignores", ignoring);
  struct Case {
    const char* name;
    const char* target;
    std::uint64_t from;
    std::string if_range;
    long status;
    std::optional<std::uint64_t> range_first;
    std::string validator;
  };
  // A strong ETag comes before the date, and a weak one is passed over because If-Range needs a
  // strong comparison. A resumed request gets 206 just when its validator still matches: "v1" from
  // byte 1000 gives the rest, while "v0" gives 200 and the whole new body. Starting at 299999 of
  // 300000 bytes leaves a single byte.
  const Case cases[] = {
      {"whole, strong ETag preferred", "/both", 0, "", 200, std::nullopt, etag},
      {"whole, Last-Modified alone", "/date", 0, "", 200, std::nullopt, date},
      {"whole, weak ETag passed over", "/weak", 0, "", 200, std::nullopt, date},
      {"whole, no validator", "/none", 0, "", 200, std::nullopt, ""},
      {"rest, same ETag", "/both", 1000, etag, 206, 1000, etag},
      {"rest, same date", "/date", 299999, date, 206, 299999, date},
      {"changed: whole again", "/both", 1000, "\"v0\"", 200, std::nullopt, etag},
      {"range ignored: whole", "/ignores", 1000, etag, 200, std::nullopt, etag},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log runs on over all cases; the difference shows that this case sent exactly one
    // request.
    std::size_t before = server_.requests().size();
    Received received =
        fetch_file(agent_, url(c.target), from_byte(body.size(), c.from, c.if_range));
    if (!received.result || received.starts.size() != 1) {
      ADD_FAILURE() << (received.result
                            ? "body started " + std::to_string(received.starts.size()) + " times"
                            : received.result.error().message());
      continue;
    }
    EXPECT_EQ(received.starts[0].status, c.status);
    EXPECT_EQ(received.starts[0].range_first, c.range_first);
    EXPECT_EQ(received.starts[0].validator, c.validator);
    // The answer, not the request, says where the body begins. A 200 to a request from byte 1000
    // starts at 0, and a receiver that appended it to its partial file would corrupt the file.
    std::uint64_t first = c.range_first.value_or(0);
    EXPECT_TRUE(received.body == body.substr(first));
    if (c.range_first) {
      // The total in Content-Range is that of the whole file, not the length of the part sent.
      EXPECT_EQ(received.starts[0].range_complete, body.size());
    }
    auto requests = server_.requests();
    if (requests.size() != before + 1) {
      ADD_FAILURE() << requests.size() - before << " requests";
      continue;
    }
    // The range is left open at its end, as in "bytes=1000-", so the server sends whatever follows
    // that byte.
    EXPECT_EQ(requests.back().range, c.from > 0 ? "bytes=" + std::to_string(c.from) + "-" : "");
    EXPECT_EQ(requests.back().if_range, c.from > 0 ? c.if_range : "");
  }

  // Past the end: 416, as a refused status the caller can tell.
  Received past = fetch_file(agent_, url("/both"), from_byte(body.size(), 400000, etag));
  ASSERT_FALSE(past.result.has_value());
  EXPECT_EQ(past.result.error(), UpdateError::from_http(url("/both"), "http status: 416"));
  EXPECT_EQ(past.outcome.refused_status, 416);
  EXPECT_TRUE(past.starts.empty());
}

TEST_F(ReleaseFetch, ReceiverStopsTheTransferWithoutAnError) {
  server_.route("/big", 200, pattern(4 * 1024 * 1024));
  // A limit of 1 makes the receiver refuse more after its first piece. The body is far larger than
  // the expected size of 10, and yet the call succeeds: being stopped by the receiver is not an
  // error.
  Received received = fetch_file(agent_, url("/big"), from_byte(10), 1);
  ASSERT_TRUE(received.result.has_value()) << received.result.error().message();
  EXPECT_TRUE(received.outcome.stopped);
  // Shows that the transfer really ended early and was not just marked as stopped after running to
  // its end.
  EXPECT_LT(received.body.size(), 4u * 1024 * 1024);
  // The agent goes on.
  server_.route("/after", 200, "fine");
  EXPECT_EQ(fetch_bytes(agent_, url("/after"), kManifestByteCap).value_or("failed"), "fine");
}

TEST_F(ReleaseFetch, FileBoundGrowsWithTheSignedSize) {
  struct Case {
    const char* name;
    std::uint64_t size;
    std::int64_t seconds;
  };
  // The bound is 120 seconds plus the time the size takes at 0.5 Mbit/s, which is 62500 bytes a
  // second, rounded up. 130 MB take 2080 seconds, so 2200 in all; one byte above 1 MB turns 16
  // into 17, so 137. The largest size also guards the arithmetic: eight times UINT64_MAX does not
  // fit into 64 bits, and a wrapped product would give a short bound instead of the longest.
  const Case cases[] = {
      {"empty", 0, 120},
      {"1 MB", 1'000'000, 136},
      {"130 MB", 130'000'000, 2200},
      {"a byte more rounds up", 1'000'001, 137},
      // About 9.5 hours: 0.5 Mbit/s brings the largest file a release holds.
      {"2 GiB", 2'147'483'648, 120 + 34'360},
      // Beyond anything a release holds: within what libcurl takes.
      {"1 TiB", 1ULL << 40, kLongestRequestBound.count()},
      {"the largest size", UINT64_MAX, kLongestRequestBound.count()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file_request_bound(kLauncherFetchBounds, c.size).count(), c.seconds) << c.name;
  }
}

TEST_F(ReleaseFetch, SlowButMovingIsNotStalledAndADripIs) {
  FetchBounds bounds = kLauncherFetchBounds;
  // Less than 1000 bytes a second for one second counts as a stall. The window is short to keep
  // the test quick.
  bounds.low_speed_bytes = 1000;
  bounds.low_speed_time = std::chrono::seconds(1);
  HttpAgent agent = new_http_agent(bounds);
  const std::string body = pattern(100);
  test::RangedFile drip = ranged(body);
  // The first 10 bytes come at once and the rest in a trickle, so the connection is never silent
  // and just a check of the rate can end it.
  drip.drip_from = 10;
  server_.serve_ranged("/drip", drip);
  Received dripped = fetch_file(agent, url("/drip"), from_byte(body.size()));
  ASSERT_FALSE(dripped.result.has_value());
  // libcurl's own words for the low-speed limit, not the whole request's.
  EXPECT_EQ(dripped.result.error().kind(), UpdateError::Kind::NetworkError);
  EXPECT_NE(dripped.result.error().text().find("Operation too slow"), std::string::npos)
      << dripped.result.error().text();
  // What arrived before the stall has to be an unbroken beginning of the body, since a later
  // request may continue from there.
  EXPECT_TRUE(dripped.body == body.substr(0, dripped.body.size()));
  EXPECT_GE(dripped.body.size(), 10u);
  EXPECT_EQ(dripped.outcome.limit, FetchLimit::stall);
}

TEST_F(ReleaseFetch, TheBoundThatEndedARequestIsKnown) {
  // A body that stops after its first bytes, under a whole-request bound
  // far shorter than the low-speed window.
  server_.stall("/stalled", "first", 1000);
  BodyRequest request = from_byte(1000);
  // Set for this request alone; agent_ keeps its normal bounds. The body is stalled as well, so
  // the outcome has to name the bound that really fired.
  request.time_limit = std::chrono::milliseconds{1500};
  Received whole = fetch_file(agent_, url("/stalled"), request);
  ASSERT_FALSE(whole.result.has_value());
  EXPECT_EQ(whole.result.error(), UpdateError::from_http(url("/stalled"), "timeout: global"));
  EXPECT_EQ(whole.outcome.limit, FetchLimit::whole_request);

  // A body that completes ends by no bound.
  server_.route("/fine", 200, "fine");
  Received fine = fetch_file(agent_, url("/fine"), from_byte(4));
  ASSERT_TRUE(fine.result.has_value());
  EXPECT_EQ(fine.outcome.limit, FetchLimit::none);
}

#ifndef _WIN32
// A server that answers one request on a connection, then closes it when the
// next request comes, before answering; then takes one more connection and
// counts the requests sent on it.
class ClosingServer {
 public:
  ClosingServer() {
    // The address is left with port 0, so the system picks a free port and getsockname reads it
    // back. The socket is listening before the thread starts, so a client may connect as soon as
    // the constructor returns.
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EXPECT is used because ASSERT returns from the function, which a constructor does not allow.
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    socklen_t length = sizeof address;
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ClosingServer() {
    // The thread uses listener_, so it has to end before the socket is closed. Its first accept
    // has no time limit: a test must connect at least once, or this join waits forever.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::string url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
  }
  // Requests seen on every connection; valid once the fetches are done and
  // the server's thread has ended.
  int requests() {
    // Joining first also makes the plain int readable without a lock, as the thread has finished
    // writing it.
    if (thread_.joinable()) thread_.join();
    return requests_;
  }

 private:
  // Reads until a whole request head has arrived; false at the end.
  bool read_request(int connection) {
    std::string head;
    char buffer[4096];
    // A head may arrive in several reads; the blank line marks its end.
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd wait{connection, POLLIN, 0};
      // The two-second limit lets the thread end when a client keeps an idle connection open.
      if (::poll(&wait, 1, 2000) <= 0) return false;
      ssize_t count = ::read(connection, buffer, sizeof buffer);
      // 0 means that the client closed the connection, a negative count that the read failed.
      if (count <= 0) return false;
      head.append(buffer, static_cast<std::size_t>(count));
    }
    // Counted once the head is complete, so a connection that is opened and dropped does not add
    // to the number.
    ++requests_;
    return true;
  }
  void serve() {
    int first = ::accept(listener_, nullptr, nullptr);
    if (first < 0) return;
    if (read_request(first)) {
      // The length matches the five bytes of "first" and nothing asks for closing, so the client
      // keeps the connection for its next request.
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst";
      (void)!::write(first, answer.data(), answer.size());
      // The next request on this connection gets no answer at all.
      (void)read_request(first);
    }
    ::close(first);
    pollfd wait{listener_, POLLIN, 0};
    // A client that sends its request again needs a new connection, which would turn up here. Two
    // seconds without one end the thread, and that is the expected course.
    if (::poll(&wait, 1, 2000) <= 0) return;
    int second = ::accept(listener_, nullptr, nullptr);
    if (second < 0) return;
    // Requests here are counted but not answered.
    while (read_request(second)) {
    }
    ::close(second);
  }
  int listener_ = -1;
  int port_ = 0;
  int requests_ = 0;
  std::thread thread_;
};

TEST_F(ReleaseFetch, ARequestIsNotSentAgainUnseen) {
  ClosingServer server;
  // Opens the connection that the next request reuses; without it, /b would not meet a connection
  // that closes under it.
  ASSERT_EQ(fetch_bytes(agent_, server.url("/a"), kManifestByteCap).value_or("failed"), "first");
  Received received = fetch_file(agent_, server.url("/b"), from_byte(5));
  ASSERT_FALSE(received.result.has_value());
  // This lets the caller tell a connection that closed before any answer from other network errors
  // and decide itself about another try.
  EXPECT_TRUE(received.outcome.closed_before_answer);
  EXPECT_TRUE(received.starts.empty());
  // /a once, /b once: libcurl's own second sending of /b was refused.
  EXPECT_EQ(server.requests(), 2);
}
#endif

// ---- HTTPS -------------------------------------------------------------------

class ReleaseFetchTls : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // A skip in SetUp keeps the test body from running, so certs_ is not used while it is unset.
    GTEST_SKIP() << "Wine's Schannel does not check certificates and the Windows tests have no "
                    "TLS server: refusal is tested on Linux, https under Wine by WindowsHttps";
#endif
    test::clear_proxy_environment();
    // The certificates are written into dir_, which lives as long as the fixture, so their paths
    // stay valid for the servers and the probe.
    certs_ = test::make_test_certificates(dir_.path());
  }
  test::TempDir dir_;
  test::TestCertificates certs_;
};

TEST_F(ReleaseFetchTls, CertificatesAreVerified) {
  test::HttpServer self_signed(certs_.self_signed);
  self_signed.route("/m", 200, "untrusted");
  self_signed.start();
  // This certificate is signed by the test's own authority, which the system's bundle does not
  // contain. The case differs from the self-signed one in that an issuer exists but is unknown.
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
  // Mounting over the system's bundle takes root; without it the caller skips its test.
  if (::geteuid() != 0) return std::unexpected("needs root for a private mount namespace");
#endif
  if (!fs::exists(kSystemBundle)) return std::unexpected("no system certificate bundle");
  test::RunOptions options;
  // The "sh" after the script becomes $0, the authority $1 and the bundle $2; shift 2 then leaves
  // the probe and its URLs as the command to run. Private propagation keeps the mount from
  // reaching the rest of the system. Exit code 3 stands for a failed mount, and exec makes any
  // later code the probe's own.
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
  // A failure without output means that the namespace could not be set up, which is a reason to
  // skip. A failure with output comes from the probe and is reported as a test failure below.
  if (probe.exit_code == 3 || (probe.exit_code != 0 && probe.out.empty())) {
    return std::unexpected("no private mount namespace: " + probe.err);
  }
  EXPECT_EQ(probe.exit_code, 0) << probe.err;
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A line counts when it ends in a newline; text after the last one is dropped, and the size
  // check below would notice a missing line.
  for (std::size_t end; (end = probe.out.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(probe.out.substr(start, end - start));
  EXPECT_EQ(lines.size(), urls.size()) << probe.out;
  // The callers index the result by URL, so it gets one element for each even when the check above
  // has failed.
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
  // Leads to the same server and certificate, so the host name is the one thing that can make this
  // URL fail.
  const std::string by_name = "https://localhost:" + std::to_string(server.port()) + "/m";

  auto said = probe_trusting(certs_.authority, {by_address, by_name});
  if (!said) GTEST_SKIP() << said.error();
  // The same kind of certificate is refused in CertificatesAreVerified, so it is the replaced
  // bundle that makes the difference.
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
  // Each redirect names the other server's URL, and the ports are taken once both servers have
  // started.
  plain.redirect("/up", secure.url("/m"));
  secure.redirect("/down", plain.url("/m"));

  auto said = probe_trusting(certs_.authority, {secure.url("/down"), plain.url("/up")});
  if (!said) GTEST_SKIP() << said.error();
  EXPECT_TRUE((*said)[0].starts_with("error: " + secure.url("/down") + ": ")) << (*said)[0];
  EXPECT_NE((*said)[0].find("Protocol \"http\""), std::string::npos) << (*said)[0];
  // The way up from http to https stays open, which also shows that the certificate is accepted;
  // the refusal of /down is therefore not a certificate error.
  EXPECT_EQ((*said)[1], "body: trusted body");
  // The plain server saw no request for /m, so the redirect was refused before anything was sent
  // over http.
  EXPECT_EQ(plain.request_targets(), std::vector<std::string>{"/up"});
}

}  // namespace
}  // namespace qz
