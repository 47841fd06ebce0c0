#include "update/install_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace qz {
namespace {
namespace fs = std::filesystem;

TEST(InstallLayout, Names) {
  const fs::path dir = "/games/brassvale";
  EXPECT_EQ(install_layout::installed_manifest(dir), "/games/brassvale/installed.json");
  EXPECT_EQ(install_layout::log_file(dir), "/games/brassvale/launcher.log");
  EXPECT_EQ(install_layout::work_dir(dir), "/games/brassvale/.update");
  EXPECT_EQ(install_layout::staging_dir(dir), "/games/brassvale/.update/new");
  EXPECT_EQ(install_layout::backup_dir(dir), "/games/brassvale/.update/old");
  EXPECT_EQ(install_layout::switch_marker(dir), "/games/brassvale/.update/swapping");
  EXPECT_EQ(install_layout::temp_installed_manifest(dir),
            "/games/brassvale/.update/installed.json");
  auto path = *check_manifest_path("bin//game.exe");
  // The separator a join inserts is the system's; the manifest path's own
  // stay as written.
#ifdef _WIN32
  const std::string sep = "\\";
#else
  const std::string sep = "/";
#endif
  const std::string base = "/games/brassvale" + sep;
  EXPECT_EQ(test::path_text(install_layout::target(dir, path)), base + "bin//game.exe");
  EXPECT_EQ(test::path_text(install_layout::staged(dir, path)),
            base + ".update" + sep + "new" + sep + "bin//game.exe");
  EXPECT_EQ(test::path_text(install_layout::backup(dir, path)),
            base + ".update" + sep + "old" + sep + "bin//game.exe");

  // A partial body is named by its digest, in lower case whatever the
  // manifest's case, so that it can only grow into that content.
  const Entry entry{"data/pack.bin", std::string(32, 'A') + std::string(32, 'f'), 10};
  const std::string digest = std::string(32, 'a') + std::string(32, 'f');
  EXPECT_EQ(install_layout::partial_dir(dir), "/games/brassvale/.update/partial");
  EXPECT_EQ(install_layout::partial_body(dir, entry, os::FileMode::regular),
            "/games/brassvale/.update/partial/" + digest);
  EXPECT_EQ(install_layout::partial_validator(dir, entry, os::FileMode::regular),
            "/games/brassvale/.update/partial/" + digest + ".validator");
  EXPECT_EQ(install_layout::partial_body(dir, entry, os::FileMode::executable),
            "/games/brassvale/.update/partial/" + digest + "-x");
}

Manifest manifest_of(std::vector<std::string> paths) {
  Manifest manifest{"1", 1, "", {}};
  for (std::string& path : paths)
    manifest.files.push_back({std::move(path), std::string(64, '0'), 0});
  return manifest;
}

TEST(RemoveLeftoverSiblings, RemovesOnlyUnlistedSiblingsOfListedPaths) {
  test::TempDir install;
  const std::vector<std::string> removed = {"bin/game.part",
                                            "README.old",
                                            "README.part",
                                            "data/pack.tar.old",
                                            "data/pack.tar.part",
                                            "config/.settings.old",
                                            "config/.settings.part",
                                            "notes.old",
                                            "notes.part",
                                            "x/y.old",
                                            "dir/f.part",
                                            "trail.old"};
  const std::vector<std::string> kept = {"bin/game.exe",  // listed itself
                                         "bin/game.old",  // a sibling, but listed
                                         "dir/f.old",     // a sibling, listed as dir/./f.old
#ifndef _WIN32
                                         "X/y.old",  // letter case counts: not a sibling of x/y.bin
#endif
                                         "tools/x.old",  // tools/x.exe is not listed
                                         "data/pack.tar.gz.old",
                                         "data/pack.old",
                                         "bin/game.exe.old",
                                         "README",
                                         "launcher.log"};
  for (const auto& path : removed)
    test::write_file(install / path, "leftover");
  for (const auto& path : kept)
    test::write_file(install / path, "keep");
  // A sibling that is a directory stays, and the walk goes on.
  fs::create_directories(install / "big.part" / "inside");

  remove_leftover_siblings(
      install.path(), manifest_of({"bin/game.exe", "bin/game.old", "README", "data/pack.tar.gz",
                                   "config/.settings", "notes.", "x/y.bin", "dir//f.bin",
                                   "dir/./f.old", "big.dat", "trail/", "../refused.exe"}));

  for (const auto& path : removed)
    EXPECT_FALSE(fs::exists(install / path)) << path;
  for (const auto& path : kept)
    EXPECT_EQ(test::read_file(install / path), "keep") << path;
  EXPECT_TRUE(fs::is_directory(install / "big.part" / "inside"));
}

// "notes\0" passed as "notes" to the system once made "notes" its sibling.
TEST(RemoveLeftoverSiblings, PathWithNulTouchesNothing) {
  test::TempDir install;
  test::write_file(install / "notes", "unrelated");
  remove_leftover_siblings(install.path(), manifest_of({std::string("notes\0", 6)}));
  EXPECT_EQ(test::read_file(install / "notes"), "unrelated");
}

TEST(RemoveLeftoverSiblings, EmptyManifestRemovesNothing) {
  test::TempDir install;
  test::write_file(install / "a.old", "x");
  test::write_file(install / "a.part", "x");
  remove_leftover_siblings(install.path(), manifest_of({}));
  EXPECT_TRUE(fs::exists(install / "a.old"));
  EXPECT_TRUE(fs::exists(install / "a.part"));
}

}  // namespace
}  // namespace qz
