// What diff predicts a player fetches, against what the launcher does: a
// body the player has under another path costs no byte of the link, and a
// patch costs the bytes the launcher's patch of the same file fetches.
#include "release/release_diff.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fetch/http_agent.h"
#include "launcher/file_download.h"
#include "release/block_indexes.h"
#include "release/patch_sources.h"
#include "support/http_server.h"
#include "support/proxy_environment.h"
#include "support/release_builders.h"
#include "support/test_support.h"
#include "support/transfer_support.h"
#include "update/block_index.h"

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
  EXPECT_EQ(diff.fetched[0].entry->path, "data/map.bin");
  EXPECT_EQ(diff.fetched_bytes, 5u);
  EXPECT_EQ(describe_diff(one, two, diff),
            "from 1 to 2: a player fetches 1 of 5 files, 5 of 21 bytes; 1 file is dropped\n"
            "fetch data/map.bin (5 bytes)\n"
            "copy maps/pack.bin from data/pack.bin (4 bytes)\n"
            "copy data/copy.bin from data/map.bin (5 bytes)\n"
            "copy data/old-map.bin from data/map.bin (3 bytes)\n"
            "drop data/pack.bin\n");
}

// A changed file with nothing at its path reads, as the launcher does, a
// dropped file of the same name.
TEST(ReleaseDiff, AMovedChangedFileHasTheDroppedFileOfItsNameAsOldCopy) {
  const Manifest one =
      release("1", {{"game.exe", "game"}, {"data/pack.bin", "pack"}, {"data/other.bin", "other"}});
  const Manifest two = release("2", {{"game.exe", "game"},
                                     {"maps/pack.bin", "pack 2"},  // moved and changed
                                     {"maps/new.bin", "new"}});    // no name in common
  const ReleaseDiff diff = diff_releases(one, two);
  ASSERT_EQ(diff.fetched.size(), 2u);
  ASSERT_NE(diff.fetched[0].old_copy, nullptr);
  EXPECT_EQ(diff.fetched[0].old_copy->path, "data/pack.bin");
  EXPECT_EQ(diff.fetched[1].old_copy, nullptr);
}

using test::random_bytes;

// A release directory with the files and their block indexes.
void write_release(const std::filesystem::path& dir, const Manifest& manifest,
                   const std::vector<test::ReleaseFile>& files) {
  for (const auto& file : files)
    test::write_file(dir / file.path, file.content);
  ASSERT_TRUE(write_block_indexes(dir, manifest.files).has_value());
}

TEST(ReleaseDiff, PatchesCostWhatTheLauncherFetches) {
  test::clear_proxy_environment();
  const std::string old_pack = random_bytes(1536 * 1024, 21);
  std::string new_pack = old_pack;
  new_pack.replace(200000, 40000, random_bytes(40000, 22));
  new_pack.replace(1300000, 70000, random_bytes(70000, 23));
  const std::vector<test::ReleaseFile> old_files = {{"game.exe", "game"},
                                                    {"data/pack.bin", old_pack}};
  const std::vector<test::ReleaseFile> new_files = {{"game.exe", "game"},
                                                    {"data/pack.bin", new_pack}};
  const Manifest one = release("1", old_files);
  const Manifest two = release("2", new_files);
  const Entry& pack = two.files[1];

  struct Case {
    const char* name;
    bool old_index = true;
    bool old_by_url = false;
    bool new_index = true;
  };
  const std::vector<Case> cases = {
      {"the old release's index lists the old copy's chunks"},
      {"without an old index, the old file is read", false},
      {"without an old index, the old file is fetched", false, true},
      {"without a new index, the file is fetched whole", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir old_dir;
    test::TempDir new_dir;
    write_release(old_dir.path(), one, old_files);
    write_release(new_dir.path(), two, new_files);
    const std::string index_path = block_index_path(pack);
    if (!c.old_index) std::filesystem::remove_all(old_dir / ".blocks");
    if (!c.new_index) std::filesystem::remove_all(new_dir / ".blocks");

    test::HttpServer server;
    server.route("/rel/manifest.json", 200, test::manifest_json("2", "game.exe", new_files));
    server.route("/rel/game.exe", 200, "game");
    test::RangedFile served;
    served.body = new_pack;
    served.etag = "\"v2\"";
    server.serve_ranged("/rel/data/pack.bin", served);
    server.serve_directory("/rel/.blocks/", new_dir / ".blocks");
    server.serve_directory("/old/", old_dir.path());
    server.start();
    const std::string new_url = server.url("/rel/manifest.json");
    const std::string old_location =
        c.old_by_url ? server.url("/old/manifest.json") : old_dir.path().string();

    ReleaseDiff diff = diff_releases(one, two);
    {
      HttpAgent agent = new_http_agent(test::quick_fetch_bounds());
      release::PublishedPatchSources sources(old_location, new_url, agent);
      ASSERT_TRUE(count_patches(diff, sources).has_value());
    }
    ASSERT_EQ(diff.fetched.size(), 1u);
    const FetchedEntry& predicted = diff.fetched[0];
    EXPECT_EQ(predicted.patched, c.new_index);
    const std::uint64_t index_size =
        c.new_index ? std::filesystem::file_size(new_dir / index_path) : 0;
    EXPECT_EQ(predicted.index_bytes, index_size);
    EXPECT_EQ(diff.fetched_bytes, predicted.bytes + index_size);
    const std::string line = c.new_index
                                 ? "patch data/pack.bin (" + std::to_string(predicted.bytes) +
                                       " of 1572864 bytes, and " + std::to_string(index_size) +
                                       " bytes of its block index)\n"
                                 : "fetch data/pack.bin (1572864 bytes)\n";
    EXPECT_NE(describe_diff(one, two, diff).find(line), std::string::npos);
    if (c.new_index) {
      EXPECT_LT(predicted.bytes, new_pack.size() / 4);
    }

    // The player's launcher, on the same server.
    test::TempDir install;
    test::write_file(install / "data/pack.bin", old_pack);
    const Entry* entries[] = {&pack};
    {
      HttpAgent agent = new_http_agent(test::quick_fetch_bounds());
      auto downloaded = download_files(agent, install.path(), new_url, two, entries, {});
      ASSERT_TRUE(downloaded.has_value()) << downloaded.error().message();
    }
    // Its threads counted the bytes they sent once they are done, which is
    // once the agent has closed its connections.
    server.stop();
    EXPECT_EQ(server.ranged_bytes_sent(), predicted.bytes);
  }
}

}  // namespace
}  // namespace qz::release
