// The one transfer of a release file, driven directly against a real server:
// what it asks for after each answer, when it goes on, when it gives up, and
// that the launcher's partial body and the publisher's digest-only check see
// the same requests and the same outcome.
#include "fetch/release_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/http_server.h"
#include "support/proxy_environment.h"
#include "support/test_support.h"
#include "support/transfer_support.h"
#include "update/digest.h"
#include "update/install_layout.h"
#include "update/partial_body.h"

namespace qz {
namespace {
namespace fs = std::filesystem;

const std::string kBody = test::shifting_pattern(80000);
const std::string kEtag = "\"v1\"";

// What one transfer did, as the server and the caller saw it.
struct Seen {
  std::optional<std::string> error;  // the message; nothing on success
  std::vector<std::string> ranges;   // the Range header of each request
  std::vector<std::uint64_t> notes;  // the bytes each resume asked from
};

struct Case {
  const char* name = "";
  test::RangedFile file{};
  // Bytes held from an earlier start, with their validator (partial body
  // only; the publisher's check always starts empty).
  std::uint64_t held = 0;
  std::string held_validator{};
  FetchBounds bounds = test::quick_fetch_bounds();
  std::uint64_t entry_size = kBody.size();
  // What is expected.
  bool ok = false;
  std::string error_start{};  // the start of the message, after the URL
  std::vector<std::string> ranges{};
  std::vector<std::uint64_t> notes{};
  // How far each request gets depends on the time it is given: the requests
  // are not compared.
  bool requests_vary = false;
  // On failure: the bytes the partial body still holds for the next start;
  // nothing for "some, as many as arrived in time".
  std::optional<std::uint64_t> kept = 0;
};

test::RangedFile served(std::string etag = kEtag) {
  test::RangedFile file;
  file.body = kBody;
  file.etag = std::move(etag);
  return file;
}

std::vector<Case> cases() {
  std::vector<Case> all;
  auto add = [&](Case c) { all.push_back(std::move(c)); };

  add({.name = "whole from byte 0", .file = served(), .ok = true, .ranges = {""}});
  add({.name = "206 at N: only the rest",
       .file = served(),
       .held = 1000,
       .held_validator = kEtag,
       .ok = true,
       .ranges = {"bytes=1000-"},
       .notes = {1000}});
  {
    test::RangedFile ignoring = served();
    ignoring.honour_range = false;
    add({.name = "200 to a range: the whole body again",
         .file = ignoring,
         .held = 1000,
         .held_validator = kEtag,
         .ok = true,
         .ranges = {"bytes=1000-"},
         .notes = {1000}});
  }
  add({.name = "changed on the server: If-Range brings the whole new body",
       .file = served("\"v2\""),
       .held = 1000,
       .held_validator = kEtag,
       .ok = true,
       .ranges = {"bytes=1000-"},
       .notes = {1000}});
  {
    test::RangedFile misfit = served();
    misfit.misplaced_range = 100;
    add({.name = "206 from another byte: dropped, asked whole",
         .file = misfit,
         .held = 1000,
         .held_validator = kEtag,
         .ok = true,
         .ranges = {"bytes=1000-", ""},
         .notes = {1000}});
  }
  {
    test::RangedFile refusing = served();
    refusing.refuse_ranges = true;
    add({.name = "416: dropped, asked whole",
         .file = refusing,
         .held = 1000,
         .held_validator = kEtag,
         .ok = true,
         .ranges = {"bytes=1000-", ""},
         .notes = {1000}});
  }
  {
    test::RangedFile breaking = served();
    breaking.cut_after = 30000;
    add({.name = "cut after progress: resumed until whole",
         .file = breaking,
         .ok = true,
         .ranges = {"", "bytes=30000-", "bytes=60000-"},
         .notes = {30000, 60000}});
  }
  {
    test::RangedFile breaking = served();
    breaking.cut_after = 10000;
    add({.name = "cut after progress more often than a start resumes",
         .file = breaking,
         .ok = false,
         .error_start = "transfer closed",
         .ranges = {"", "bytes=10000-", "bytes=20000-", "bytes=30000-"},
         .notes = {10000, 20000, 30000},
         .kept = 40000});
  }
  {
    test::RangedFile dead = served();
    dead.cut_at = 0;
    add({.name = "cut before any byte: not asked again",
         .file = dead,
         .ok = false,
         .error_start = "transfer closed",
         .ranges = {""}});
  }
  {
    test::RangedFile unnamed = served("");
    unnamed.cut_at = 30000;
    add({.name = "no validator: each resume starts at byte 0, nothing kept",
         .file = unnamed,
         .ok = false,
         .error_start = "transfer closed",
         .ranges = {"", "", "", ""},
         .notes = {0, 0, 0}});
  }
  {
    test::RangedFile unnamed = served("");
    add({.name = "held bytes without a validator: asked whole",
         .file = unnamed,
         .held = 1000,
         .ok = true,
         .ranges = {""}});
  }
  {
    test::RangedFile drip = served();
    drip.drip_from = 5000;
    add({.name = "stalled: not asked again in this start",
         .file = drip,
         .ok = false,
         .error_start = "Operation too slow",
         .ranges = {""},
         .kept = std::nullopt});
  }
  {
    test::RangedFile breaking = served();
    breaking.cut_after = 30000;
    FetchBounds slow_wait = test::quick_fetch_bounds();
    slow_wait.first_resume_wait = std::chrono::seconds{60};
    add({.name = "a wait that would outlast the file's bound is not waited",
         .file = breaking,
         .bounds = slow_wait,
         .ok = false,
         .error_start = "transfer closed",
         .ranges = {""},
         .kept = 30000});
  }
  {
    test::RangedFile breaking = served();
    breaking.cut_after = 20000;
    breaking.rate = 20000;
    // The whole body takes 4 s at the server's rate, twice the file's bound,
    // and every request of its own would end within its own 2 s: only a bound
    // shared by all of them runs out. No stall: the rate is all that counts.
    FetchBounds tight = test::quick_fetch_bounds();
    tight.file_request_base = std::chrono::seconds{1};
    tight.low_speed_bytes = 1;
    add({.name = "one bound for all requests of the file",
         .file = breaking,
         .bounds = tight,
         .ok = false,
         .error_start = "timeout: global",
         .requests_vary = true,
         .kept = std::nullopt});
  }
  add({.name = "larger than any release file: nothing asked",
       .file = served(),
       .entry_size = UINT64_MAX,
       .ok = false,
       .error_start = "download does not match the manifest: pack.bin",
       .ranges = {}});
  return all;
}

class ReleaseFileTransfer : public ::testing::Test {
 protected:
  void SetUp() override { test::clear_proxy_environment(); }

  // Runs the transfer of `c` into `sink` against a fresh server.
  Seen transfer(const Case& c, const Entry& entry, BodySink& sink) {
    test::HttpServer server;
    server.serve_ranged("/rel/pack.bin", c.file);
    server.start();
    HttpAgent agent = new_http_agent(c.bounds);
    Seen seen;
    auto done = fetch_release_file(agent, server.url("/rel/pack.bin"), entry, sink,
                                   [&](std::uint64_t from) { seen.notes.push_back(from); });
    if (!done) {
      std::string prefix = server.url("/rel/pack.bin") + ": ";
      std::string text = done.error().message();
      std::size_t at = text.find(prefix);
      seen.error = at == std::string::npos ? text : text.substr(at + prefix.size());
    }
    for (const auto& request : server.requests())
      seen.ranges.push_back(request.range);
    return seen;
  }

  void expect(const Case& c, const Seen& seen) {
    EXPECT_EQ(!seen.error.has_value(), c.ok) << seen.error.value_or("");
    if (!c.ok && seen.error) {
      EXPECT_TRUE(seen.error->starts_with(c.error_start)) << *seen.error;
    }
    if (c.requests_vary) return;
    EXPECT_EQ(seen.ranges, c.ranges);
    EXPECT_EQ(seen.notes, c.notes);
  }
};

TEST_F(ReleaseFileTransfer, EveryAnswerOfTheServer) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Entry entry{"pack.bin", sha256_text(kBody), c.entry_size};
    test::TempDir install;
    if (c.held > 0) {
      test::write_file(
          install_layout::partial_body(install.path(), entry.sha256, os::FileMode::regular),
          kBody.substr(0, c.held));
    }
    if (!c.held_validator.empty()) {
      test::write_file(
          install_layout::partial_validator(install.path(), entry.sha256, os::FileMode::regular),
          c.held_validator);
    }
    auto body = PartialBody::open(install.path(), entry, os::FileMode::regular);
    ASSERT_TRUE(body.has_value()) << body.error().message();
    Seen seen = transfer(c, entry, *body);
    expect(c, seen);
    if (c.ok) {
      ASSERT_TRUE(body->keep().has_value());
      EXPECT_TRUE(test::read_file(install_layout::kept_body(install.path(), entry.sha256,
                                                            os::FileMode::regular)) == kBody);
    } else if (c.entry_size == kBody.size()) {
      // What the next start finds and continues.
      auto again = PartialBody::open(install.path(), entry, os::FileMode::regular);
      ASSERT_TRUE(again.has_value());
      if (c.kept) {
        EXPECT_EQ(again->size(), *c.kept);
      } else {
        EXPECT_GT(again->size(), 0u);
      }
    }

    // The publisher's check, from nothing held, meets the same requests
    // and the same end.
    if (c.held == 0) {
      SCOPED_TRACE("digest only");
      DigestSink digest(entry);
      Seen checked = transfer(c, entry, digest);
      expect(c, checked);
      if (c.ok) {
        EXPECT_EQ(digest.received(), kBody.size());
        EXPECT_EQ(digest.finish(), sha256_text(kBody));
      }
    }
  }
}

}  // namespace
}  // namespace qz
