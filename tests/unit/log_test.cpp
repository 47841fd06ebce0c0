#include "launcher/log.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"

namespace qz {
namespace {

TEST(LogLine, CreatesThenAppends) {
  test::TempDir dir;
  log_line(dir.path(), "first");
  log_line(dir.path(), "zweite Zeile: ä");
  log_line(dir.path(), "");
  EXPECT_EQ(test::read_file(dir / "launcher.log"), "first\nzweite Zeile: ä\n\n");
}

TEST(LogLine, DropsLineSilentlyWhenLogCannotBeOpened) {
  test::TempDir dir;
  log_line(dir / "missing", "lost");
  std::filesystem::create_directory(dir / "launcher.log");  // a directory in the log's place
  log_line(dir.path(), "lost too");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "launcher.log"));
}

// Someone who may create files in the install directory plants the log's
// name as a link to a file of the player's, or as a second name of it.
TEST(LogLine, NeverWritesThroughALinkOrASecondName) {
  test::TempDir dir;
  test::write_file(dir / "player.txt", "the player's");
  std::filesystem::create_hard_link(dir / "player.txt", dir / "launcher.log");
  log_line(dir.path(), "lost");
  EXPECT_EQ(test::read_file(dir / "player.txt"), "the player's");
  if (!test::can_make_links(dir.path())) GTEST_SKIP() << "no symbolic links here";
  std::filesystem::remove(dir / "launcher.log");
  std::filesystem::create_symlink(dir / "player.txt", dir / "launcher.log");
  log_line(dir.path(), "lost");
  EXPECT_EQ(test::read_file(dir / "player.txt"), "the player's");
}

}  // namespace
}  // namespace qz
