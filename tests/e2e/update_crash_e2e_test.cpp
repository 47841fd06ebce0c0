// The real launcher killed at each rename of an update, then started again:
// the install directory must hold a whole release, old or new.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ed25519.h"
#include "support/http_server.h"
#include "support/release_builders.h"
#include "support/release_signing.h"
#include "support/test_support.h"
#include "update/digest.h"
#include "update/staging.h"

namespace qz {
namespace {
namespace fs = std::filesystem;

#ifdef _WIN32
TEST(UpdateCrash, KillAtEveryRenameLeavesWholeOldOrNewRelease) {
  GTEST_SKIP() << "strace's kill injection does not reach into Wine; the cuts are swept "
                  "through the in-process seam (SwitchFaults)";
}
#else
using Files = std::map<std::string, std::string>;

std::string manifest_for(const std::string& version, const Files& files) {
  std::vector<test::ReleaseFile> listed;
  for (const auto& [path, content] : files)
    listed.push_back({path, content});
  return test::manifest_json(version, "bin/game.exe", listed);
}

bool holds(const fs::path& dir, const Files& files) {
  for (const auto& [path, content] : files) {
    std::error_code error;
    if (!fs::is_regular_file(dir / path, error) || test::read_file(dir / path) != content) {
      return false;
    }
  }
  return true;
}

TEST(UpdateCrash, KillAtEveryRenameLeavesWholeOldOrNewRelease) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not available";
  const std::string game = "#!/bin/sh\nexit 0\n";
  // The update replaces a.bin, adds d/new.bin, drops c.bin and keeps b.bin.
  const Files old_files = {{"bin/game.exe", game},
                           {"data/a.bin", "old a"},
                           {"data/b.bin", "same"},
                           {"data/c.bin", "old c"}};
  const Files new_files = {{"bin/game.exe", game},
                           {"data/a.bin", "new a!"},
                           {"data/b.bin", "same"},
                           {"data/d/new.bin", "new d"}};
  const std::string old_manifest = manifest_for("1", old_files);
  const std::string new_manifest = manifest_for("2", new_files);

  int kills = 0;
  for (int cut = 1;; ++cut) {
    SCOPED_TRACE("killed at rename " + std::to_string(cut));
    ASSERT_LT(cut, 50) << "the update never completed";
    test::TempDir install;
    test::TempDir release;
    for (const auto& [path, content] : old_files) {
      test::write_file(install / path, content, content == game);
    }
    test::write_file(install / "installed.json", old_manifest);
    fs::copy_file(QZ_TEST_LAUNCHER, install / "qz-launcher");
    for (const auto& [path, content] : new_files)
      test::write_file(release / path, content);
    test::write_file(release / "manifest.json", new_manifest);
    test::write_file(release / "manifest.json.sig", test::signature_text(new_manifest));

    test::HttpServer server;
    server.serve_directory("/rel/", release.path());
    server.start();
    test::RunOptions options;
    options.env = {{"QZ_RELEASES_URL", server.url("/rel/manifest.json")}};
    options.args = {"-f",
                    "-qq",
                    "-o",
                    "/dev/null",
                    "-e",
                    "inject=rename,renameat,renameat2:signal=KILL:when=" + std::to_string(cut),
                    (install / "qz-launcher").string()};
    auto first = test::run_program("/usr/bin/strace", options);
    bool killed = first.signal == SIGKILL || first.exit_code == 128 + SIGKILL;

    // The next start finds the release gone and only recovers.
    fs::remove(release / "manifest.json");
    options.args.clear();
    auto second = test::run_program(install / "qz-launcher", options);
    EXPECT_EQ(second.exit_code, 0);

    EXPECT_FALSE(fs::exists(install / ".update"));
    bool whole_old = holds(install.path(), old_files) &&
                     test::read_file(install / "installed.json") == old_manifest;
    bool whole_new = holds(install.path(), new_files);
    EXPECT_TRUE(whole_old || whole_new);
    if (!killed) {
      EXPECT_TRUE(whole_new);
      EXPECT_EQ(test::read_file(install / "installed.json"), new_manifest);
      break;
    }
    ++kills;
  }
  // Without a single kill the sweep would have proved nothing.
  EXPECT_GT(kills, 0) << "no rename was cut";
}
#endif

}  // namespace
}  // namespace qz
