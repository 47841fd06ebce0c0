// The POSIX side of the platform layer where the portable contract test
// cannot reach: what only a POSIX system makes, such as descriptor limits.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/os.h"
#include "support/test_support.h"

namespace qz {
namespace {
namespace fs = std::filesystem;

// A tree 2,000 directories deep was never removed under the usual limit of
// 1,024 descriptors when each level held two of them. Its paths are longer
// than the system takes, so it is made level by level.
TEST(RemoveDirectoryAll, DeepTreeWithFewDescriptorsNeverFollowingLinks) {
  test::TempDir root;
  test::TempDir outside;
  test::write_file(outside / "keep.txt", "outside");
  const fs::path top = root / "tree";
  ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int depth = 0; depth < 2000; ++depth) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << depth;
    if (depth % 100 == 0) {
      int file = ::openat(fd, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(file, 0);
      ::close(file);
      ASSERT_EQ(::mkdirat(fd, "sibling", 0755), 0);
    }
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0) << depth;
    fd = next;
  }
  ASSERT_EQ(::symlinkat(outside.path().c_str(), fd, "link"), 0);
  ::close(fd);

  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  rlimit few = limit;
  few.rlim_cur = 32;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  auto removed = os::remove_directory_all(top);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  EXPECT_TRUE(removed.has_value()) << removed.error().text;
  EXPECT_FALSE(fs::exists(fs::symlink_status(top)));
  EXPECT_EQ(test::read_file(outside / "keep.txt"), "outside");
}

}  // namespace
}  // namespace qz
