// The real launcher never fetches twice what the player has: bodies that
// arrived whole stay across failed starts, a body already on the disk under
// another path is copied, and an update that cannot fit is not begun.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_server.h"
#include "support/release_builders.h"
#include "support/release_signing.h"
#include "support/test_support.h"

#ifndef _WIN32
#include <sys/mount.h>
#endif

namespace qz {
namespace {
namespace fs = std::filesystem;

using test::ReleaseFile;

int lines_containing(const std::string& log, const std::string& text) {
  int count = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
    ++count;
  return count;
}

class KeptBodies : public ::testing::Test {
 protected:
  void SetUp() override { server_.start(); }

  // The game: a program that records that it was started.
  ReleaseFile game() const { return {"bin/game.exe", test::recording_game_script(record())}; }
  fs::path record() const { return records_ / "record"; }

  void place_launcher(const fs::path& dir) {
    install_ = dir;
    fs::copy_file(QZ_TEST_LAUNCHER, install_ / "qz-launcher");
  }

  // Publishes `files`: the game as a plain route, every other file as a
  // ranged file that `shape` may break.
  std::string publish(const std::string& version, const std::vector<ReleaseFile>& files,
                      const std::function<void(test::RangedFile&)>& shape = {}) {
    std::string manifest = test::manifest_json(version, "bin/game.exe", files);
    test::serve_signed_manifest(server_, manifest);
    for (const auto& file : files) {
      test::RangedFile ranged;
      ranged.body = file.content;
      // Appended piece by piece: mingw's GCC 12 warns (-Wrestrict) about a
      // string built by prefixing a literal, at -O3.
      ranged.etag = '"';
      ranged.etag += std::to_string(std::hash<std::string>{}(file.content));
      ranged.etag += '"';
      if (shape && file.path != "bin/game.exe") shape(ranged);
      server_.serve_ranged("/rel/" + file.path, ranged);
    }
    return manifest;
  }

  int run() { return test::run_launcher(install_, server_.url("/rel/manifest.json")).exit_code; }

  std::string log() const { return test::launcher_log(install_); }

  int requests_for(const std::string& path) const {
    auto targets = server_.request_targets();
    return static_cast<int>(std::count(targets.begin(), targets.end(), "/rel/" + path));
  }

  // The kept body of `content` (never the game's).
  fs::path kept_body(const std::string& content) const {
    return install_ / ".update/partial" / (test::entry_for("x", content).sha256 + ".verified");
  }

  test::TempDir dir_;
  test::TempDir records_;
  fs::path install_;
  test::HttpServer server_;
};

TEST_F(KeptBodies, FreshInstallOverALinkCutEveryFewBytesFetchesEachByteOnce) {
  place_launcher(dir_.path());
  // Every response breaks after 16 KiB; a start asks again for a file at
  // most three times, so files above 64 KiB need two starts, and a start
  // that fails on one such file has fetched the earlier ones whole.
  constexpr std::uint64_t kCut = 16 * 1024;
  std::vector<ReleaseFile> files = {game(),
                                    {"data/a.bin", test::pattern(40 * 1024, 3)},
                                    {"data/b.bin", test::pattern(100 * 1024, 5)},
                                    {"data/c.bin", test::pattern(20 * 1024, 7)},
                                    {"data/d.bin", test::pattern(90 * 1024, 11)}};
  publish("1", files, [&](test::RangedFile& file) { file.cut_after = kCut; });
  std::uint64_t release_size = 0;
  for (const auto& file : files)
    release_size += file.content.size();

  const int most_starts = static_cast<int>((release_size + kCut - 1) / kCut) + 2;
  int starts = 0;
  int status = 1;
  while (starts < most_starts && lines_containing(log(), "release 1 ready") == 0) {
    status = run();
    ++starts;
  }
  ASSERT_EQ(lines_containing(log(), "release 1 ready"), 1) << log();
  EXPECT_GT(starts, 1) << "the link never broke a start";
  EXPECT_EQ(status, 0) << "the game was not started";
  EXPECT_TRUE(test::wait_for_game_record(record()));
  EXPECT_LE(server_.ranged_bytes_sent() * 100, release_size * 105)
      << server_.ranged_bytes_sent() << " bytes sent for a release of " << release_size;
  for (const auto& file : files)
    EXPECT_TRUE(test::read_file(install_ / file.path) == file.content) << file.path;
  EXPECT_FALSE(fs::exists(install_ / ".update"));
}

TEST_F(KeptBodies, RenamedAndRepeatedFilesAreCopiedNotFetched) {
  place_launcher(dir_.path());
  const std::string pack = test::pattern(64 * 1024, 13);
  std::vector<ReleaseFile> one = {game(), {"data/pack.bin", pack}};
  for (const auto& file : one)
    test::write_file(install_ / file.path, file.content, file.path == "bin/game.exe");
  test::write_file(install_ / "installed.json", test::manifest_json("1", "bin/game.exe", one));

  // The pack moves, and a second copy of it appears beside it.
  std::vector<ReleaseFile> two = {game(), {"maps/pack.bin", pack}, {"maps/again.bin", pack}};
  publish("2", two);
  EXPECT_EQ(run(), 0);

  const std::string text = log();
  EXPECT_EQ(lines_containing(text, "release 2 ready"), 1) << text;
  EXPECT_EQ(lines_containing(text, "copying maps/pack.bin from data/pack.bin\n"), 1) << text;
  EXPECT_EQ(lines_containing(text, "copying maps/again.bin from maps/pack.bin\n"), 1) << text;
  EXPECT_EQ(lines_containing(text, "downloading"), 0) << text;
  EXPECT_EQ(server_.ranged_bytes_sent(), 0u);
  EXPECT_TRUE(test::read_file(install_ / "maps/pack.bin") == pack);
  EXPECT_TRUE(test::read_file(install_ / "maps/again.bin") == pack);
  EXPECT_FALSE(fs::exists(install_ / "data/pack.bin"));
}

TEST_F(KeptBodies, AKeptBodyChangedOnTheDiskIsFetchedAgain) {
  place_launcher(dir_.path());
  const std::string first = test::pattern(32 * 1024, 17);
  const std::string second = test::pattern(64 * 1024, 19);
  std::vector<ReleaseFile> files = {game(), {"data/first.bin", first}, {"data/second.bin", second}};
  // The second file never arrives whole in the first start.
  publish("1", files, [&](test::RangedFile& file) {
    if (file.body == second) file.cut_at = 16 * 1024;
  });
  run();
  ASSERT_EQ(lines_containing(log(), "no update"), 1) << log();
  ASSERT_TRUE(fs::exists(kept_body(first)));

  // Left unchanged it would be used without a request; one byte changed in
  // place (same size) makes it useless.
  {
    std::fstream body(kept_body(first), std::ios::in | std::ios::out | std::ios::binary);
    body.seekp(1000);
    body.put(static_cast<char>(first[1000] ^ 0x55));
  }
  publish("1", files);
  const int before = requests_for("data/first.bin");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(lines_containing(log(), "release 1 ready"), 1) << log();
  EXPECT_EQ(requests_for("data/first.bin"), before + 1);
  EXPECT_TRUE(test::read_file(install_ / "data/first.bin") == first);
  EXPECT_TRUE(test::read_file(install_ / "data/second.bin") == second);
}

#ifndef _WIN32
// A small file system of its own for the install directory; skipped where
// the test may not mount one.
class SmallDisk : public KeptBodies {
 protected:
  void mount(std::uint64_t room) {
    const std::uint64_t launcher = fs::file_size(QZ_TEST_LAUNCHER);
    const std::string options = "size=" + std::to_string(launcher + room);
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    mounted_ = true;
    place_launcher(dir_.path());
  }
  void TearDown() override {
    if (mounted_) (void)::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  // Fills the file system to its last byte.
  void fill() {
    std::ofstream filler(install_ / "filler", std::ios::binary);
    const std::string block(64 * 1024, 'f');
    while (filler.write(block.data(), block.size())) {
    }
    std::string byte(1, 'f');
    while (filler.write(byte.data(), 1).flush()) {
    }
  }
  bool mounted_ = false;
};

TEST_F(SmallDisk, AnUpdateThatCannotFitIsNotBegun) {
  mount(256 * 1024);
  if (IsSkipped()) return;
  publish("1", {game(), {"data/big.bin", test::pattern(512 * 1024, 23)}});
  EXPECT_EQ(run(), 1);
  const std::string text = log();
  EXPECT_EQ(lines_containing(text,
                             "no update, starting what is installed: file error: not enough "
                             "disk space for the update: "),
            1)
      << text;
  EXPECT_EQ(lines_containing(text, "downloading"), 0) << text;
  EXPECT_EQ(server_.ranged_bytes_sent(), 0u);
}

TEST_F(SmallDisk, ADiskThatFillsMeanwhileKeepsWhatArrived) {
  mount(2 * 1024 * 1024);
  if (IsSkipped()) return;
  const std::string first = test::pattern(64 * 1024, 29);
  const std::string second = test::pattern(128 * 1024, 31);
  std::vector<ReleaseFile> files = {game(), {"data/first.bin", first}, {"data/second.bin", second}};
  // Another program fills the disk while the second file is asked for, once
  // the first (in flight beside it) is kept.
  publish("1", files, [&](test::RangedFile& file) {
    if (file.body != second) return;
    file.on_request = [this, first] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!fs::exists(kept_body(first)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      fill();
    };
  });
  run();
  ASSERT_EQ(lines_containing(log(), "no update, starting what is installed: file error: "), 1)
      << log();

  fs::remove(install_ / "filler");
  publish("1", files);
  const int before = requests_for("data/first.bin");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(lines_containing(log(), "release 1 ready"), 1) << log();
  EXPECT_EQ(requests_for("data/first.bin"), before);
  EXPECT_TRUE(test::read_file(install_ / "data/second.bin") == second);
}
#endif

}  // namespace
}  // namespace qz
