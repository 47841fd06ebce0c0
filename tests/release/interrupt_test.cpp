// A build stopped by Ctrl-C or a kill: the partial release goes with it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "release/host_files.h"
#include "support/test_support.h"

namespace qz::release {
namespace {
namespace fs = std::filesystem;

struct StopRow {
  std::string name;
  int signal;
  // The guard is dropped before the stop, as after a release was published.
  bool dropped;
};

TEST(BuildInterrupts, AStopRemovesTheGuardedDirectoryAndEndsBySignal) {
  const std::vector<StopRow> rows = {
      {"Ctrl-C", SIGINT, false},
      {"kill", SIGTERM, false},
      {"a hang-up", SIGHUP, false},
      {"a stop after the guard is dropped", SIGTERM, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    fs::path partial = dir / ".out.partial-1";
    test::write_file(partial / "data/maps/level.map", "level\n");
    test::write_file(partial / "readme.txt", "hello\n");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      {
        host::RemovedOnInterrupt guard(partial);
        if (!row.dropped) {
          char byte = 1;
          (void)::write(ready[1], &byte, 1);
          for (;;)
            ::pause();
        }
      }
      char byte = 1;
      (void)::write(ready[1], &byte, 1);
      for (;;)
        ::pause();
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_EQ(::kill(child, row.signal), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), row.signal);
    }
    EXPECT_EQ(fs::exists(partial), row.dropped);
  }
}

}  // namespace
}  // namespace qz::release
