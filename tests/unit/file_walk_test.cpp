#include "update/file_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "support/test_support.h"

namespace qz {
namespace {
namespace fs = std::filesystem;

TEST(CollectFiles, EveryFileAtEveryDepthRelativeToTheRoot) {
  test::TempDir root;
  for (const char* path : {"a", "d/b", "d/e/f/g", "d/e/h", ".hidden"})
    test::write_file(root / path, "x");
  fs::create_directories(root / "empty/inner");
  std::vector<fs::path> list{"already there"};
  collect_files(root.path(), root.path(), list);
  std::sort(list.begin() + 1, list.end());
  const std::vector<fs::path> expected = {"already there", ".hidden", "a",
                                          "d/b",           "d/e/f/g", "d/e/h"};
  EXPECT_EQ(list, expected);

  list.clear();
  collect_files(root.path(), root / "d/e", list);
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<fs::path>{"d/e/f/g", "d/e/h"}));

  list.clear();
  collect_files(root / "missing", root / "missing", list);
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace qz
