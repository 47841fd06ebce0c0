// What diff predicts a player fetches, against what the launcher does: a
// body the player has under another path costs no byte of the link.
#include "release/release_diff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/release_builders.h"

namespace qz::release {
namespace {

Manifest release(const std::string& version, const std::vector<test::ReleaseFile>& files) {
  Manifest manifest{.version = version, .protocol = 1, .game = files.front().path, .files = {}};
  for (const auto& file : files)
    manifest.files.push_back(test::entry_for(file.path, file.content));
  return manifest;
}

TEST(ReleaseDiff, BodiesThePlayerHasAreCopiedNotFetched) {
  const Manifest one =
      release("1", {{"game.exe", "game"}, {"data/pack.bin", "pack"}, {"data/map.bin", "map"}});
  const Manifest two = release("2", {{"game.exe", "game"},
                                     {"maps/pack.bin", "pack"},      // moved
                                     {"data/map.bin", "map 2"},      // changed
                                     {"data/copy.bin", "map 2"},     // the changed file twice
                                     {"data/old-map.bin", "map"}});  // renamed, old path kept
  const ReleaseDiff diff = diff_releases(one, two);
  ASSERT_EQ(diff.fetched.size(), 1u);
  EXPECT_EQ(diff.fetched[0]->path, "data/map.bin");
  EXPECT_EQ(diff.fetched_bytes, 5u);
  EXPECT_EQ(describe_diff(one, two, diff),
            "from 1 to 2: a player fetches 1 of 5 files, 5 of 21 bytes; 1 file is dropped\n"
            "fetch data/map.bin (5 bytes)\n"
            "copy maps/pack.bin from data/pack.bin (4 bytes)\n"
            "copy data/copy.bin from data/map.bin (5 bytes)\n"
            "copy data/old-map.bin from data/map.bin (3 bytes)\n"
            "drop data/pack.bin\n");
}

}  // namespace
}  // namespace qz::release
