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

}  // namespace
}  // namespace qz
