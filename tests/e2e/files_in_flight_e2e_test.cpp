// The real launcher with several release files in flight at once: the first
// error in the manifest's order ends the attempt with nothing switched and
// the bytes of the files still in flight kept for the next start; a server
// that takes one client at a time still gets the release; each file keeps
// its own bounds. The test-key launcher's bounds (tests/CMakeLists.txt):
// stalled under 4 KiB/s for 3 s, 100 ms before a first resume.
#include <filesystem>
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

test::RangedFile ranged(std::string body, std::string etag) {
  test::RangedFile file;
  file.body = std::move(body);
  file.etag = std::move(etag);
  return file;
}

class FilesInFlight : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(QZ_TEST_LAUNCHER, install_ / "qz-launcher");
    test::write_file(install_ / "game.sh", game_, true);
    installed_manifest_ = test::manifest_json("1", "game.sh", {{"game.sh", game_}});
    test::write_file(install_ / "installed.json", installed_manifest_);
    server_.start();
  }

  // Serves the manifest and signature of release 2: the game and `files`,
  // which the test serves as it needs.
  std::string publish(const std::vector<ReleaseFile>& files) {
    std::vector<ReleaseFile> all = {{"game.sh", game_}};
    all.insert(all.end(), files.begin(), files.end());
    std::string manifest = test::manifest_json("2", "game.sh", all);
    test::serve_signed_manifest(server_, manifest);
    return manifest;
  }

  void run() { (void)test::run_launcher(install_.path(), server_.url("/rel/manifest.json")); }

  std::string log() const { return test::launcher_log(install_.path()); }
  std::string installed(const std::string& path) const { return test::read_file(install_ / path); }
  fs::path kept_body(std::string_view content) const {
    return fs::path(partial_body(content)) += ".verified";
  }
  fs::path partial_body(std::string_view content) const {
    return install_ / ".update/partial" / sha256_text(content);
  }

  const std::string game_ = "#!/bin/sh\nexit 0\n";
  std::string installed_manifest_;
  test::TempDir install_;
  test::HttpServer server_;
};

TEST_F(FilesInFlight, FirstErrorInManifestOrderEndsTheAttemptAndTheOthersAreKept) {
  const std::string a = "first", b = test::pattern(4000, 3), c = test::pattern(3000, 5);
  std::vector<ReleaseFile> files = {{"a.bin", a}, {"b.bin", b}, {"c.bin", c}};
  std::string manifest = publish(files);
  server_.route("/rel/a.bin", 200, a);
  // b breaks at byte 1000 on every request: its resume brings nothing, and
  // it fails. c, after it in the manifest, is in flight then, dripping.
  test::RangedFile broken = ranged(b, "\"b\"");
  broken.cut_at = 1000;
  server_.serve_ranged("/rel/b.bin", broken);
  test::RangedFile dripping = ranged(c, "\"c\"");
  dripping.drip_from = 1500;
  server_.serve_ranged("/rel/c.bin", dripping);

  run();
  const std::string b_url = server_.url("/rel/b.bin");
  EXPECT_EQ(log().substr(0, log().find("no update")),
            "downloading a.bin (5 bytes)\n"
            "downloading b.bin (4000 bytes)\n"
            "downloading c.bin (3000 bytes)\n"
            "resuming b.bin at 1000 of 4000 bytes\n");
  EXPECT_NE(log().find("no update, starting what is installed: network error: " + b_url + ": "),
            std::string::npos)
      << log();
  // Nothing switched; what came before b is kept whole, what came of c is kept.
  EXPECT_EQ(installed("installed.json"), installed_manifest_);
  EXPECT_FALSE(fs::exists(install_ / "a.bin"));
  EXPECT_FALSE(fs::exists(install_ / "c.bin"));
  EXPECT_EQ(test::read_file(kept_body(a)), a);
  ASSERT_TRUE(fs::exists(partial_body(c)));
  const auto kept = fs::file_size(partial_body(c));
  EXPECT_GE(kept, 1500u);
  EXPECT_EQ(test::read_file(partial_body(c)), c.substr(0, kept));

  // The next start, against a mended server, goes on from the kept bytes.
  server_.serve_ranged("/rel/b.bin", ranged(b, "\"b\""));
  server_.serve_ranged("/rel/c.bin", ranged(c, "\"c\""));
  const std::size_t before = server_.requests().size();
  const std::size_t first_log = log().size();
  run();
  const std::string second = log().substr(first_log);
  EXPECT_NE(second.find("resuming b.bin at 1000 of 4000 bytes\n"), std::string::npos) << second;
  EXPECT_NE(second.find("resuming c.bin at " + std::to_string(kept) + " of 3000 bytes\n"),
            std::string::npos)
      << second;
  EXPECT_NE(second.find("release 2 ready\n"), std::string::npos) << second;
  EXPECT_EQ(installed("a.bin"), a);
  EXPECT_EQ(installed("b.bin"), b);
  EXPECT_EQ(installed("c.bin"), c);
  EXPECT_EQ(installed("installed.json"), manifest);
  std::vector<std::string> c_ranges;
  auto requests = server_.requests();
  for (std::size_t i = before; i < requests.size(); ++i) {
    if (requests[i].target == "/rel/c.bin") c_ranges.push_back(requests[i].range);
  }
  EXPECT_EQ(c_ranges, (std::vector<std::string>{"bytes=" + std::to_string(kept) + "-"}));
}

TEST_F(FilesInFlight, AFileAfterTheFailedOneEndsTheRequestItIsInAndIsKept) {
  // b is not on the server; c, after it, is on its way then and takes about
  // 0.2 s, well inside the second a file after a failure is given. Dropped
  // at once, what the server had sent of it was lost and sent again later.
  const std::string b = test::pattern(2000, 3), c = test::pattern(3000, 5);
  publish({{"b.bin", b}, {"c.bin", c}});
  test::RangedFile slow = ranged(c, "\"c\"");
  slow.rate = 15000;
  server_.serve_ranged("/rel/c.bin", slow);

  run();
  EXPECT_NE(log().find("no update, starting what is installed: network error: " +
                       server_.url("/rel/b.bin")),
            std::string::npos)
      << log();
  EXPECT_EQ(test::read_file(kept_body(c)), c) << log();
  EXPECT_FALSE(fs::exists(install_ / "c.bin"));
}

TEST_F(FilesInFlight, ServerTakingOneClientAtATimeStillGetsTheRelease) {
  std::vector<ReleaseFile> files;
  for (int i = 0; i < 5; ++i) {
    // Built piece by piece: mingw's GCC 12 takes "f" + to_string(i) for an
    // overlapping copy at -O3.
    std::string name = "f";
    name += std::to_string(i);
    name += ".bin";
    files.push_back({name, test::pattern(3000, 11 + 2 * i)});
  }
  std::string manifest = publish(files);
  for (const auto& file : files) {
    // A tenth of each file every 100 ms: each response is being sent when
    // the others arrive.
    test::RangedFile slow = ranged(file.content, "\"" + file.path + "\"");
    slow.rate = 10 * file.content.size();
    server_.serve_ranged("/rel/" + file.path, slow);
  }
  server_.serve_one_at_a_time();

  run();
  EXPECT_NE(log().find("release 2 ready\n"), std::string::npos) << log();
  for (const auto& file : files)
    EXPECT_EQ(installed(file.path), file.content) << file.path;
  EXPECT_EQ(installed("installed.json"), manifest);
}

TEST_F(FilesInFlight, EachFileKeepsItsOwnStallBound) {
  // s stalls after its first bytes; a and z, before and after it, arrive
  // whole meanwhile. The stall ends the attempt as s's error, after the
  // others were staged.
  const std::string a = test::pattern(2000, 3), s = test::pattern(5000, 7),
                    z = test::pattern(2000, 13);
  std::vector<ReleaseFile> files = {{"a.bin", a}, {"s.bin", s}, {"z.bin", z}};
  publish(files);
  server_.route("/rel/a.bin", 200, a);
  server_.stall("/rel/s.bin", s.substr(0, 100), s.size());
  server_.route("/rel/z.bin", 200, z);

  run();
  EXPECT_NE(log().find("no update, starting what is installed: network error: " +
                       server_.url("/rel/s.bin") + ": Operation too slow"),
            std::string::npos)
      << log();
  EXPECT_EQ(installed("installed.json"), installed_manifest_);
  EXPECT_EQ(test::read_file(kept_body(a)), a);
  EXPECT_EQ(test::read_file(kept_body(z)), z);
}

}  // namespace
}  // namespace qz
