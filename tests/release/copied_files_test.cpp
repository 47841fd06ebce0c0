// The copy of a build against a folder that changes under it: the file the
// walk found is the file copied, and a copy made while the file was written
// is never taken for the file.
#include "release/copied_files.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/file_faults.h"
#include "support/test_support.h"
#include "update/digest.h"

namespace qz::release {
namespace {
namespace fs = std::filesystem;

struct Change {
  std::string name;
  // Done to `file` after the walk, or when the copy asks about the open file
  // for the `at_info`-th time (1: before copying, 2: after), when not 0.
  std::function<void(const fs::path& file)> change;
  int at_info = 0;
  std::string problem;
};

TEST(CopyGameFiles, AFileChangedOrReplacedSinceTheWalkIsRefused) {
  const std::vector<Change> cases = {
      {"written to while it was copied",
       [](const fs::path& file) { test::write_file(file, "level one, rewritten\n"); }, 2,
       "data/level.map changed while it was copied (its size or modification time); build again "
       "when nothing writes to the folder"},
      {"replaced by another file after the walk",
       [](const fs::path& file) {
         // Made before the old one goes, so that it cannot reuse its inode.
         test::write_file(file.string() + ".new", "level one\n");
         fs::rename(file.string() + ".new", file);
       },
       0,
       "data/level.map was replaced by another file while the release was built; build again "
       "when nothing changes the folder"},
#ifndef _WIN32
      {"replaced by a FIFO after the walk",
       [](const fs::path& file) {
         fs::remove(file);
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       },
       0, "cannot copy data/level.map: not a regular file"},
#endif
      {"turned into a copy of the signing key",
       [](const fs::path& file) { test::write_file(file, "-----BEGIN PRIVATE KEY-----\n"); }, 1,
       "data/level.map: a copy of the signing key given with --key, never published"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    fs::path game = dir / "game";
    fs::path file = game / "data/level.map";
    test::write_file(file, "level one\n");
    const std::string key_text = "-----BEGIN PRIVATE KEY-----\n";
    SigningKeyMark key{{}, key_text.size(), sha256_text(key_text), std::string(64, '0')};
    auto folder = gather_game_folder(game, {&key, std::nullopt, {}});
    ASSERT_TRUE(folder);
    fs::create_directory(dir / "out");

    int infos = 0;
    if (c.at_info == 0) c.change(file);
    test::ScopedFileFaults faults([&](test::FileOp op, const fs::path& path) -> std::optional<int> {
      if (op == test::FileOp::file_info && path.empty() && ++infos == c.at_info) c.change(file);
      return std::nullopt;
    });
    auto entries = copy_game_files(folder->files, dir / "out", &key, false);
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error(), std::vector<std::string>{c.problem});
  }
}

}  // namespace
}  // namespace qz::release
