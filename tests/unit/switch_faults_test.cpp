// A switch that replaces, adds and drops files, failed or cut off at every
// operation that changes the disk.
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "support/file_faults.h"
#include "support/release_fixture.h"
#include "update/recovery.h"

namespace qz {
namespace {
namespace fs = std::filesystem;
using test::FileOp;

// The operation counts of one switch are small; a sweep that passes this
// bound has lost its end condition.
constexpr int kMaxOperations = 200;

// After the next start: one release or the other, and nothing in the work
// directory but the kept bodies of release 2.
void expect_consistent_after_recovery(const test::ReleaseFixture& release) {
  EXPECT_TRUE(recover_interrupted_switch(release.dir()).has_value());
  EXPECT_TRUE(release.work_dir_holds_only_kept_bodies());
  auto old_release = release.holds_old_release();
  auto new_release = release.holds_new_release();
  EXPECT_TRUE(old_release || new_release)
      << "as release 1: " << old_release.message() << "; as release 2: " << new_release.message();
}

// Runs the switch with the n-th disk-changing operation failing with `code`,
// and with every later one too when `persistent`. False when the switch has
// fewer operations than n.
bool fail_at(int n, int code, bool persistent) {
  SCOPED_TRACE(::testing::Message() << "operation " << n << (persistent ? " and later" : ""));
  test::ReleaseFixture release;
  int count = 0;
  bool fired = false;
  std::expected<void, UpdateError> switched;
  {
    test::ScopedFileFaults faults([&](FileOp op, const fs::path&) -> std::optional<int> {
      if (!test::changes_disk(op)) return std::nullopt;
      ++count;
      if (count == n || (persistent && count > n)) {
        fired = true;
        return code;
      }
      return std::nullopt;
    });
    switched = release.run_switch();
  }
  if (!fired) {
    EXPECT_TRUE(switched.has_value()) << switched.error().message();
    EXPECT_TRUE(release.holds_new_release());
    return false;
  }

  if (switched) {
    // Only the removal of the work directory may fail unnoticed.
    EXPECT_TRUE(release.holds_new_release());
    EXPECT_EQ(release.installed_json(), release.new_bytes);
  } else {
    EXPECT_EQ(switched.error(), UpdateError::FileError(os::error_from_code(code).text));
    if (!persistent) {
      if (release.holds_old_release()) {
        // Failed while files moved: rolled back byte for byte.
        EXPECT_FALSE(release.marker_exists());
        EXPECT_FALSE(release.contents("data/new/c.bin"));
      } else {
        // Failed after the last move: the new files stand under the old
        // installed manifest.
        EXPECT_TRUE(release.holds_new_release());
        EXPECT_EQ(release.installed_json(), release.old_bytes);
      }
    }
  }
  expect_consistent_after_recovery(release);
  return true;
}

TEST(SwitchFaults, FailureAtEveryOperation) {
  const auto& codes = test::kInjectedFileErrors;
  for (bool persistent : {false, true}) {
    int n = 1;
    while (n < kMaxOperations && fail_at(n, codes[n % std::size(codes)], persistent)) {
      if (::testing::Test::HasFailure()) return;
      ++n;
    }
    EXPECT_LT(n, kMaxOperations) << "the switch never ran out of operations";
  }
}

#ifdef _WIN32
// The end of the process at a cut point, thrown by the hook.
struct ProcessEnd {};

// Windows has no fork: `work` runs in this process and ends at its n-th
// disk-changing operation, before the operation happens, by unwinding out of
// it. For the disk that is a kill: nothing in the switch or the recovery
// touches the disk while unwinding, and every handle closes as at the end of
// a process. True when the cut came; false when `work` ran to its end first.
bool cut_at(int n, const std::function<void()>& work) {
  int count = 0;
  test::ScopedFileFaults faults([&](FileOp op, const fs::path&) -> std::optional<int> {
    if (test::changes_disk(op) && ++count == n) throw ProcessEnd{};
    return std::nullopt;
  });
  try {
    work();
  } catch (const ProcessEnd&) {
    return true;
  }
  return false;
}
#else
// Runs `work` in a child process that is killed at its n-th disk-changing
// operation, before the operation happens. True when the kill came; false
// when `work` ran to its end first.
bool cut_at(int n, const std::function<void()>& work) {
  pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return false;
  }
  if (pid == 0) {
    int count = 0;
    os::fault_injection::set_hook([&](FileOp op, const fs::path&) -> std::optional<int> {
      if (test::changes_disk(op) && ++count == n) ::kill(::getpid(), SIGKILL);
      return std::nullopt;
    });
    work();
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  return false;
}
#endif

TEST(SwitchFaults, KillAtEveryOperationThenRecover) {
  int n = 1;
  for (; n < kMaxOperations; ++n) {
    SCOPED_TRACE(::testing::Message() << "killed at operation " << n);
    test::ReleaseFixture release;
    bool cut = cut_at(n, [&] { (void)release.run_switch(); });
    if (!cut) {
      EXPECT_TRUE(release.holds_new_release());
      EXPECT_EQ(release.installed_json(), release.new_bytes);
      break;
    }
    expect_consistent_after_recovery(release);
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_LT(n, kMaxOperations) << "the switch never ran out of operations";
}

// The recovery itself is killed too, at every point, and the start after it
// finishes the job.
TEST(SwitchFaults, KillDuringRecoveryOfAKilledSwitch) {
  for (int n = 1; n < kMaxOperations; ++n) {
    bool switch_cut = true;
    for (int m = 1; m < kMaxOperations; ++m) {
      SCOPED_TRACE(::testing::Message() << "switch killed at " << n << ", recovery at " << m);
      test::ReleaseFixture release;
      switch_cut = cut_at(n, [&] { (void)release.run_switch(); });
      if (!switch_cut) break;
      bool recovery_cut = cut_at(m, [&] {
        // Its result is the start's, which this cut ends.
        (void)recover_interrupted_switch(release.dir());
      });
      expect_consistent_after_recovery(release);
      if (::testing::Test::HasFailure()) return;
      if (!recovery_cut) break;
    }
    if (!switch_cut) return;
  }
  FAIL() << "the switch never ran out of operations";
}

}  // namespace
}  // namespace qz
