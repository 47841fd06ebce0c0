/*
 * Checks that remove_leftover_siblings deletes the .old and .part names derived from the paths a
 * manifest lists, and leaves other files alone. The tests fill a temporary install directory,
 * build a manifest with manifest_of, run the cleanup and look at what is left on disk. Names to
 * remove come from the manifest, not from a search for the two suffixes, so a similar name with no
 * listed path behind it has to survive.
 */
#include "update/cleanup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace qz {
namespace {
namespace fs = std::filesystem;

// Entries differ only in their path; digest and size are fillers. The vector is taken by value so
// that its strings can be moved out.
Manifest manifest_of(std::vector<std::string> paths) {
  Manifest manifest{"1", 1, "", {}};
  for (std::string& path : paths)
    manifest.files.push_back({std::move(path), std::string(64, '0'), 0});
  return manifest;
}

TEST(RemoveLeftoverSiblings, RemovesOnlyUnlistedSiblingsOfListedPaths) {
  test::TempDir install;
  // Only the last extension gives way: data/pack.tar.gz yields data/pack.tar.old and
  // data/pack.tar.part. A leading dot starts no extension, so config/.settings gets the suffix
  // appended.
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

  // trail/ comes after big.dat, so the removal of trail.old shows that big.part, a directory with
  // content, did not end the walk.
  remove_leftover_siblings(
      install.path(), manifest_of({"bin/game.exe", "bin/game.old", "README", "data/pack.tar.gz",
                                   "config/.settings", "notes.", "x/y.bin", "dir//f.bin",
                                   "dir/./f.old", "big.dat", "trail/", "../refused.exe"}));

  for (const auto& path : removed)
    EXPECT_FALSE(fs::exists(install / path)) << path;
  // Reading the content back also catches a kept file that was emptied or replaced.
  for (const auto& path : kept)
    EXPECT_EQ(test::read_file(install / path), "keep") << path;
  EXPECT_TRUE(fs::is_directory(install / "big.part" / "inside"));
}

// "notes\0" passed as "notes" to the system once made "notes" its sibling.
TEST(RemoveLeftoverSiblings, PathWithNulTouchesNothing) {
  test::TempDir install;
  test::write_file(install / "notes", "unrelated");
  // The explicit length 6 keeps the NUL in the path; built from the literal alone, the string
  // would end after five characters.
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
