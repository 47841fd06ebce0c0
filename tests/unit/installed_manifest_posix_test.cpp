/*
 * Checks which kinds of installed.json read_installed_manifest accepts on POSIX systems. Each case
 * plants one entry under that name in a new install directory, and the reader then either returns
 * a manifest or gives nothing. A link is judged by what it leads to, so a linked regular file
 * passes and a linked device does not.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/test_support.h"
#include "update/release_format.h"

namespace qz {
namespace {
namespace fs = std::filesystem;

// A FIFO blocked the start before the game, a link to a device read without
// end: installed.json counts only as a regular file within the manifest cap.
TEST(ReadInstalledManifest, OnlyARegularFileWithinTheManifestCap) {
  const std::string manifest =
      "{\"version\":\"1\",\"protocol\":1,\"game\":\"g.exe\",\"files\":[[\"g.exe\",\"" +
      std::string(64, '0') + "\",1]]}";
  // plant receives the path to create and also the install directory, since the link case needs a
  // second file there.
  struct Case {
    const char* name;
    std::function<void(const fs::path& installed, const fs::path& dir)> plant;
    bool accepted;
  };
  const Case cases[] = {
      {"regular file", [&](const fs::path& at, const fs::path&) { test::write_file(at, manifest); },
       true},
      {"link to a regular file",
       [&](const fs::path& at, const fs::path& dir) {
         test::write_file(dir / "real.json", manifest);
         fs::create_symlink(dir / "real.json", at);
       },
       true},
      {"FIFO",
       [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); },
       false},
      {"link to /dev/zero",
       [](const fs::path& at, const fs::path&) { fs::create_symlink("/dev/zero", at); }, false},
      {"valid, but beyond the manifest cap",
       [&](const fs::path& at, const fs::path&) {
         // JSON allows trailing spaces, so the text stays valid and only its length can cause the
         // refusal: the total is the cap plus one byte.
         test::write_file(at, manifest + std::string(kManifestByteCap - manifest.size() + 1, ' '));
       },
       false},
      {"valid, exactly the manifest cap",
       [&](const fs::path& at, const fs::path&) {
         // The padding fills the file to exactly the cap, which is still allowed.
         test::write_file(at, manifest + std::string(kManifestByteCap - manifest.size(), ' '));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir install;
    c.plant(install / "installed.json", install.path());
    auto installed = read_installed_manifest(install.path());
    EXPECT_EQ(installed.has_value(), c.accepted);
    if (installed) {
      EXPECT_EQ(installed->game, "g.exe");
    }
  }
}

}  // namespace
}  // namespace qz
