/*
 * Checks that collect_files appends the files below a starting directory to a list, as paths
 * relative to a root given separately. Small trees are built in temporary directories, with links
 * and closed directories among them, and the resulting list is compared whole. Directory order is
 * unspecified, so lists of several entries are sorted first.
 */
#include "update/file_walk.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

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
  // Directories without files must leave no trace in the list.
  fs::create_directories(root / "empty/inner");
  std::vector<fs::path> list{"already there"};
  collect_files(root.path(), root.path(), list);
  // The entry that was there before the call must stay in front, so sorting starts behind it.
  std::sort(list.begin() + 1, list.end());
  const std::vector<fs::path> expected = {"already there", ".hidden", "a",
                                          "d/b",           "d/e/f/g", "d/e/h"};
  EXPECT_EQ(list, expected);

  list.clear();
  // The walk starts at d/e but paths stay relative to the first argument: d/e/f/g, not f/g.
  collect_files(root.path(), root / "d/e", list);
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<fs::path>{"d/e/f/g", "d/e/h"}));

  list.clear();
  collect_files(root / "missing", root / "missing", list);
  EXPECT_TRUE(list.empty());
}

// Planted links made the walk loop for ever and moved files from outside the
// install directory into it.
TEST(CollectFiles, TakesLinksAsEntriesWithoutWalkingIntoThem) {
  test::TempDir root;
  if (!test::can_make_links(root.path())) GTEST_SKIP() << "no symbolic links here";
  test::TempDir outside;
  test::write_file(outside / "secret.txt", "outside");
  test::write_file(root / "d/file", "x");
  // Following this link would give d/loop/d/loop and so on without end.
  fs::create_directory_symlink(root.path(), root / "d/loop");
  // A link to itself cannot be resolved, so an entry that had to be followed to learn its type
  // would be lost here.
  fs::create_symlink(root / "self", root / "self");
  fs::create_directory_symlink(outside.path(), root / "out");
  std::vector<fs::path> list;
  collect_files(root.path(), root.path(), list);
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<fs::path>{"d/file", "d/loop", "out", "self"}));
}

TEST(CollectFiles, DirectoriesThatCannotBeListedAreReportedWhenAsked) {
  test::TempDir root;
  std::vector<fs::path> list;
  std::vector<UnlistedDirectory> unlisted;
  collect_files(root / "missing", root / "missing", list, &unlisted);
  ASSERT_EQ(unlisted.size(), 1u);
  // The directory that fails is the root itself, hence the relative path is a dot.
  EXPECT_EQ(unlisted[0].path, ".");
  const std::string missing = "(os error " + std::to_string(test::kNoDirectoryError) + ")";
  EXPECT_NE(unlisted[0].reason.find(missing), std::string::npos) << unlisted[0].reason;

#ifndef _WIN32
  // Permissions do not stop root, which some test machines run as.
  if (::geteuid() == 0) return;
  test::write_file(root / "open/a", "x");
  test::write_file(root / "closed/b", "x");
  fs::permissions(root / "closed", fs::perms::none);
  unlisted.clear();
  collect_files(root.path(), root.path(), list, &unlisted);
  // The list is still empty from the walk above, so it needs no clearing. The closed directory
  // must not cost the files of its neighbour.
  EXPECT_EQ(list, (std::vector<fs::path>{"open/a"}));
  ASSERT_EQ(unlisted.size(), 1u);
  EXPECT_EQ(unlisted[0].path, "closed");
  EXPECT_NE(unlisted[0].reason.find("(os error 13)"), std::string::npos) << unlisted[0].reason;
#endif  // Windows has no permission bits that close a directory to its owner.
}

}  // namespace
}  // namespace qz
