// The real launcher on slow and broken links: a release file that takes
// longer than the base bound installs, a drip ends at the low-speed limit, a
// body cut off is continued where it stopped (in the same start and in the
// next one), and nothing of another content is ever continued. The test-key
// launcher's bounds are small (see tests/CMakeLists.txt): stalled under
// 4 KiB/s for 3 s, a file may take 3 s + its size at 8 KiB/s.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_server.h"
#include "support/release_builders.h"
#include "support/release_signing.h"
#include "support/test_support.h"
#include "update/digest.h"

namespace qz {
namespace {
namespace fs = std::filesystem;

using test::ReleaseFile;

// Counts the lines of `log` that start with `prefix`.
int lines_starting(const std::string& log, const std::string& prefix) {
  int count = 0;
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    if (std::string_view(log).substr(at, end - at).starts_with(prefix)) ++count;
    at = end + 1;
  }
  return count;
}

class SlowLink : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(QZ_TEST_LAUNCHER, install_ / "qz-launcher");
    server_.start();
  }

  // Serves the manifest and its signature of `files`; the pack itself is
  // served by the test, as it needs.
  std::string publish(const std::string& version, const std::vector<ReleaseFile>& files) {
    std::string manifest = test::manifest_json(version, "game.sh", files);
    test::serve_signed_manifest(server_, manifest);
    for (const auto& file : files) {
      if (file.path != "data/pack.bin") server_.route("/rel/" + file.path, 200, file.content);
    }
    return manifest;
  }

  // An installed release 1: the game and an old pack.
  void install_release_one() {
    test::write_file(install_ / "game.sh", game_, true);
    test::write_file(install_ / "data/pack.bin", "old pack");
    installed_manifest_ =
        test::manifest_json("1", "game.sh", {{"game.sh", game_}, {"data/pack.bin", "old pack"}});
    test::write_file(install_ / "installed.json", installed_manifest_);
  }

  test::RangedFile pack(std::string body, std::string etag = "\"v1\"") {
    test::RangedFile file;
    file.body = std::move(body);
    file.etag = std::move(etag);
    return file;
  }

  // Runs the launcher to its end. Whether the game (a shell script) starts
  // is not what these tests look at: the log and the files tell the update.
  void run() { (void)test::run_launcher(install_.path(), server_.url("/rel/manifest.json")); }

  std::string log() const { return test::launcher_log(install_.path()); }
  std::string installed(const std::string& path) const { return test::read_file(install_ / path); }

  // The Range headers of the pack's requests since `from`.
  std::vector<std::string> pack_ranges(std::size_t from = 0) const {
    std::vector<std::string> ranges;
    auto requests = server_.requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
      if (requests[i].target == "/rel/data/pack.bin") ranges.push_back(requests[i].range);
    }
    return ranges;
  }

  fs::path partial_dir() const { return install_ / ".update/partial"; }

  const std::string game_ = "#!/bin/sh\nexit 0\n";
  std::string installed_manifest_;
  test::TempDir install_;
  test::HttpServer server_;
};

TEST_F(SlowLink, FileLongerThanTheBaseBoundAtItsRateInstalls) {
  // 96 KiB at 16 KiB/s: about 6 s, twice the 3 s a file of no size would
  // get, and well above the low-speed limit all the way.
  const std::string body = test::pattern(96 * 1024);
  std::vector<ReleaseFile> files = {{"game.sh", game_}, {"data/pack.bin", body}};
  std::string manifest = publish("2", files);
  test::RangedFile slow = pack(body);
  slow.rate = 16 * 1024;
  server_.serve_ranged("/rel/data/pack.bin", slow);

  run();
  EXPECT_EQ(lines_starting(log(), "release 2 ready"), 1) << log();
  EXPECT_EQ(installed("data/pack.bin"), body);
  EXPECT_EQ(installed("installed.json"), manifest);
  EXPECT_EQ(pack_ranges(), (std::vector<std::string>{""}));
}

TEST_F(SlowLink, DripEndsAtTheLowSpeedLimit) {
  install_release_one();
  const std::string body = test::pattern(10000);
  publish("2", {{"game.sh", game_}, {"data/pack.bin", body}});
  test::RangedFile drip = pack(body);
  drip.drip_from = 100;
  server_.serve_ranged("/rel/data/pack.bin", drip);

  run();
  const std::string text = log();
  // A drip is not a cut: it is not asked again in this start (each request
  // would hold the game for another stall window); the attempt ends with
  // libcurl's words for the limit, once, and the next start goes on from
  // the bytes kept.
  EXPECT_EQ(lines_starting(text, "resuming data/pack.bin at "), 0) << text;
  EXPECT_EQ(pack_ranges(), (std::vector<std::string>{""}));
  EXPECT_EQ(lines_starting(text, "no update, starting what is installed: network error: " +
                                     server_.url("/rel/data/pack.bin") + ": Operation too slow"),
            1)
      << text;
  EXPECT_EQ(lines_starting(text, "no update"), 1) << text;
  EXPECT_EQ(installed("data/pack.bin"), "old pack");
  EXPECT_EQ(installed("installed.json"), installed_manifest_);
}

TEST_F(SlowLink, CutHalfwayThenTheNextStartFetchesOnlyTheRest) {
  install_release_one();
  const std::string body = test::pattern(64 * 1024);
  std::string manifest = publish("2", {{"game.sh", game_}, {"data/pack.bin", body}});
  test::RangedFile cut = pack(body);
  cut.cut_at = 32 * 1024;
  server_.serve_ranged("/rel/data/pack.bin", cut);

  // The first start: cut at 32 KiB, asked again for the rest, which the
  // broken server never sends; the installed release stays.
  run();
  EXPECT_EQ(lines_starting(log(), "resuming data/pack.bin at 32768 of 65536 bytes"), 1) << log();
  EXPECT_EQ(lines_starting(log(), "no update"), 1) << log();
  EXPECT_EQ(installed("data/pack.bin"), "old pack");
  EXPECT_EQ(pack_ranges(), (std::vector<std::string>{"", "bytes=32768-"}));

  // The next start, against a healthy server: only the rest is asked for.
  std::size_t before = server_.requests().size();
  server_.serve_ranged("/rel/data/pack.bin", pack(body));
  run();
  EXPECT_EQ(pack_ranges(before), (std::vector<std::string>{"bytes=32768-"}));
  EXPECT_EQ(server_.requests().back().if_range, "\"v1\"");
  EXPECT_EQ(lines_starting(log(), "resuming data/pack.bin at 32768 of 65536 bytes"), 2) << log();
  EXPECT_EQ(lines_starting(log(), "release 2 ready"), 1) << log();
  EXPECT_EQ(installed("data/pack.bin"), body);
  EXPECT_EQ(installed("installed.json"), manifest);
  EXPECT_FALSE(fs::exists(install_ / ".update"));
}

TEST_F(SlowLink, WhatTheNextStartGetsInsteadOfTheRest) {
  const std::string body = test::pattern(64 * 1024);
  const std::string other = test::pattern(64 * 1024, 11);
  struct Case {
    const char* name;
    // The second start's server and release.
    test::RangedFile pack;
    std::string published;
    // The range it is asked for.
    std::string range;
  };
  test::RangedFile ignoring = pack(body);
  ignoring.honour_range = false;
  const Case cases[] = {
      // 200 with the whole body: it starts again from byte 0.
      {"server ignores ranges", ignoring, body, "bytes=32768-"},
      // If-Range does not match: the server sends the whole file.
      {"file changed on the server", pack(body, "\"v2\""), body, "bytes=32768-"},
      // A new release with another pack: the old bytes are not this content.
      {"another release", pack(other), other, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir install;
    fs::copy_file(QZ_TEST_LAUNCHER, install / "qz-launcher");
    test::HttpServer server;
    std::string first_manifest =
        test::manifest_json("2", "game.sh", {{"game.sh", game_}, {"data/pack.bin", body}});
    server.route("/rel/manifest.json", 200, first_manifest);
    server.route("/rel/manifest.json.sig", 200, test::signature_text(first_manifest));
    server.route("/rel/game.sh", 200, game_);
    test::RangedFile cut = pack(body);
    cut.cut_at = 32 * 1024;
    server.serve_ranged("/rel/data/pack.bin", cut);
    server.start();
    test::RunOptions options;
    options.env = {{"QZ_RELEASES_URL", server.url("/rel/manifest.json")}};
    options.cwd = install.path();
    // Nothing is installed yet, so no game starts either.
    (void)test::run_program(install / "qz-launcher", options);
    if (fs::exists(install / "data/pack.bin") || !fs::exists(install / ".update/partial")) {
      ADD_FAILURE() << "the first start did not end with a partial body";
      continue;
    }

    std::string manifest =
        test::manifest_json("3", "game.sh", {{"game.sh", game_}, {"data/pack.bin", c.published}});
    server.route("/rel/manifest.json", 200, manifest);
    server.route("/rel/manifest.json.sig", 200, test::signature_text(manifest));
    server.serve_ranged("/rel/data/pack.bin", c.pack);
    std::size_t before = server.requests().size();
    (void)test::run_program(install / "qz-launcher", options);

    std::vector<std::string> ranges;
    auto requests = server.requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      if (requests[i].target == "/rel/data/pack.bin") ranges.push_back(requests[i].range);
    }
    EXPECT_EQ(ranges, std::vector<std::string>{c.range});
    EXPECT_EQ(test::read_file(install / "data/pack.bin"), c.published);
    EXPECT_EQ(test::read_file(install / "installed.json"), manifest);
    EXPECT_FALSE(fs::exists(install / ".update"));
  }
}

TEST_F(SlowLink, MisplacedOrRefusedRangeStartsAgainFromByteZero) {
  // The kept bytes go, and the whole body is asked for at once.
  const std::string body = test::pattern(64 * 1024);
  std::string manifest = publish("2", {{"game.sh", game_}, {"data/pack.bin", body}});
  struct Case {
    const char* name;
    std::optional<std::uint64_t> misplaced;
    bool refused;
  };
  const Case cases[] = {
      {"206 from another byte", 100, false},
      {"416", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_ / "data");
    fs::remove_all(install_ / ".update");
    // Bytes kept by an earlier start, under the pack's digest.
    Entry entry{"data/pack.bin", sha256_text(body), body.size()};
    std::string name = entry.sha256;
    test::write_file(partial_dir() / name, body.substr(0, 1000));
    test::write_file(partial_dir() / (name + ".validator"), "\"v1\"");
    test::RangedFile file = pack(body);
    file.misplaced_range = c.misplaced;
    file.refuse_ranges = c.refused;
    server_.serve_ranged("/rel/data/pack.bin", file);
    std::size_t before = server_.requests().size();
    run();
    EXPECT_EQ(pack_ranges(before), (std::vector<std::string>{"bytes=1000-", ""}));
    EXPECT_EQ(installed("data/pack.bin"), body);
    EXPECT_EQ(installed("installed.json"), manifest);
  }
}

}  // namespace
}  // namespace qz
