/*
 * Builds install directories as an interrupted update could leave them, runs
 * recover_interrupted_switch and checks what is on disk afterwards. Under .update, new/ holds
 * staged files, old/ holds backups at their install-relative paths, partial/ holds unfinished
 * bodies, and the file swapping marks a switch that was under way. With the marker the backups go
 * back to their places; without it they are discarded. When a backup cannot be put back, the
 * marker and that backup have to survive, because the next call needs both to finish the job.
 * Injected faults and planted links cover the cases that ordinary files cannot produce.
 */
#include "update/recovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/file_faults.h"
#include "support/test_support.h"

namespace qz {
namespace {
namespace fs = std::filesystem;
using test::FileOp;

// Each test gets its own fixture and so its own install directory. Passes of a loop inside one
// test share it, so each pass sets up again whatever the one before consumed.
class Recovery : public ::testing::Test {
 protected:
  void put(const std::string& path, const std::string& content) {
    test::write_file(install_ / path, content);
  }
  std::string get(const std::string& path) { return test::read_file(install_ / path); }
  // The marker is empty: recovery has to go by its presence, not its content.
  void mark() { put(".update/swapping", ""); }

  test::TempDir install_;
};

// Having nothing to recover is a success, and recovery must not create the work directory itself.
TEST_F(Recovery, NoWorkDirectory) {
  put("game.exe", "game");
  EXPECT_TRUE(recover_interrupted_switch(install_.path()).has_value());
  EXPECT_EQ(get("game.exe"), "game");
  EXPECT_FALSE(fs::exists(install_ / ".update"));
}

TEST_F(Recovery, PartialBodiesOutliveTheWorkDirectory) {
  // With and without a switch to undo, everything but the partial bodies
  // goes; they are continued once a manifest says they are still wanted.
  for (bool marked : {false, true}) {
    SCOPED_TRACE(marked ? "after an interrupted switch" : "after staging");
    put("data/a.bin", "new");
    put(".update/new/data/b.bin", "staged");
    put(".update/old/data/a.bin", "old");
    put(".update/installed.json", "{}");
    put(".update/partial/0123abcd", "half a body");
    put(".update/partial/0123abcd.validator", "\"v1\"");
    if (marked) mark();
    EXPECT_TRUE(recover_interrupted_switch(install_.path()).has_value());
    // The same backup exists in both passes; the marker alone decides whether it replaces the
    // installed file.
    EXPECT_EQ(get("data/a.bin"), marked ? "old" : "new");
    std::vector<std::string> left;
    for (const auto& item : fs::recursive_directory_iterator(install_ / ".update"))
      left.push_back(fs::relative(item.path(), install_ / ".update").generic_string());
    // Directory iteration has no specified order, so the list is sorted before it is compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"partial", "partial/0123abcd",
                                              "partial/0123abcd.validator"}));
    EXPECT_EQ(get(".update/partial/0123abcd"), "half a body");
  }
}

TEST_F(Recovery, StagingWithoutMarkerIsDiscarded) {
  put("data/a.bin", "installed");
  put(".update/new/data/a.bin", "staged");
  put(".update/old/data/a.bin", "a backup without marker is not put back");
  EXPECT_TRUE(recover_interrupted_switch(install_.path()).has_value());
  EXPECT_EQ(get("data/a.bin"), "installed");
  EXPECT_FALSE(fs::exists(install_ / ".update"));
}

TEST_F(Recovery, MarkerPutsEveryBackupBack) {
  mark();
  put("bin/game.exe", "new game");
  put("data/a.bin", "new a");
  // This file has no backup, so nothing replaces it and it stays after recovery.
  put("data/added.bin", "moved in where nothing stood");
  put(".update/old/bin/game.exe", "old game");
  put(".update/old/data/a.bin", "old a");
  put(".update/old/gone/deep/er/dropped.bin", "dropped");  // its directories no longer exist
  // Just files are put back: an empty backup directory must not appear in the install directory.
  fs::create_directories(install_ / ".update/old/empty/dir");
  put(".update/new/data/b.bin", "never moved in");

  EXPECT_TRUE(recover_interrupted_switch(install_.path()).has_value());
  EXPECT_EQ(get("bin/game.exe"), "old game");
  EXPECT_EQ(get("data/a.bin"), "old a");
  EXPECT_EQ(get("gone/deep/er/dropped.bin"), "dropped");
  EXPECT_EQ(get("data/added.bin"), "moved in where nothing stood");
  EXPECT_FALSE(fs::exists(install_ / "empty"));
  EXPECT_FALSE(fs::exists(install_ / "data/b.bin"));
  EXPECT_FALSE(fs::exists(install_ / ".update"));
}

TEST_F(Recovery, MarkerWithoutBackups) {
  // The first pass has no backup directory at all, the second an empty one; both mean that there
  // is nothing to undo. The marker has to be written in each pass because recovery removes the
  // work directory.
  for (bool backup_dir : {false, true}) {
    mark();
    if (backup_dir) fs::create_directories(install_ / ".update/old");
    put("game.exe", "stays");
    EXPECT_TRUE(recover_interrupted_switch(install_.path()).has_value());
    EXPECT_EQ(get("game.exe"), "stays");
    EXPECT_FALSE(fs::exists(install_ / ".update"));
  }
}

TEST_F(Recovery, BackupThatCannotBePutBackIsTriedAgainAtTheNextStart) {
  mark();
  put("a.bin", "new a");
  put("b.bin", "new b");
  put(".update/old/a.bin", "old a");
  put(".update/old/b.bin", "old b");
  {
    // a.bin is in use: it can be neither removed nor replaced.
    test::ScopedFileFaults faults([&](FileOp op, const fs::path& path) -> std::optional<int> {
      // Both ways of getting the backup into place are blocked: deleting the file that stands
      // there, and renaming the backup over it.
      if ((op == FileOp::remove_file && path == install_ / "a.bin") ||
          (op == FileOp::rename && path == install_ / ".update/old/a.bin")) {
        return EBUSY;
      }
      return std::nullopt;
    });
    // The call reports the failure but still puts b.bin back, so one stuck file does not hold up
    // the others.
    EXPECT_FALSE(recover_interrupted_switch(install_.path()).has_value());
  }
  EXPECT_EQ(get("a.bin"), "new a");
  EXPECT_EQ(get("b.bin"), "old b");
  // If the marker went now, the next call would take the remaining backup for a leftover of
  // staging and discard the old a.bin.
  EXPECT_TRUE(fs::exists(install_ / ".update/swapping"));
  EXPECT_EQ(get(".update/old/a.bin"), "old a");

  // The faults ended with the block above, so this call stands for the next start. It has to
  // finish a.bin and leave the b.bin that is already back alone.
  EXPECT_TRUE(recover_interrupted_switch(install_.path()).has_value());
  EXPECT_EQ(get("a.bin"), "old a");
  EXPECT_EQ(get("b.bin"), "old b");
  EXPECT_FALSE(fs::exists(install_ / ".update"));
}

// A backup directory that cannot be listed (too many open files, say) may
// hold the only copy of a file of the previous release.
TEST_F(Recovery, BackupsThatCannotBeListedAreNotCountedAsPutBack) {
  // One pass fails at the top of the backup tree, the other one level down, where an error is
  // easier to mistake for an empty directory.
  for (const char* unlisted : {".update/old", ".update/old/data"}) {
    SCOPED_TRACE(unlisted);
    mark();
    // The pass before ended with "old a" here and no work directory, so the interrupted state is
    // built anew.
    put("data/a.bin", "new a");
    put(".update/old/data/a.bin", "old a");
    {
      test::ScopedFileFaults faults([&](FileOp op, const fs::path& path) -> std::optional<int> {
        if (op == FileOp::list_directory && path == install_ / unlisted) return EMFILE;
        return std::nullopt;
      });
      EXPECT_FALSE(recover_interrupted_switch(install_.path()).has_value());
    }
    EXPECT_TRUE(fs::exists(install_ / ".update/swapping"));
    EXPECT_EQ(get(".update/old/data/a.bin"), "old a");

    EXPECT_TRUE(recover_interrupted_switch(install_.path()).has_value());
    EXPECT_EQ(get("data/a.bin"), "old a");
    EXPECT_FALSE(fs::exists(install_ / ".update"));
  }
}

TEST_F(Recovery, WorkDirectoryThatCannotBeRemovedIsLeftWithoutReport) {
  put(".update/new/a.bin", "staged");
  test::ScopedFileFaults faults([&](FileOp op, const fs::path&) -> std::optional<int> {
    // There is no marker, so no backup is waiting and a failed clean-up loses nothing; that is why
    // success is expected below.
    if (op == FileOp::remove_directory_all) return EACCES;
    return std::nullopt;
  });
  EXPECT_TRUE(recover_interrupted_switch(install_.path()).has_value());
  EXPECT_TRUE(fs::exists(install_ / ".update/new/a.bin"));
}

// Anything but a directory at the work directory's name would make every
// later update fail to create it.
TEST_F(Recovery, WhateverStandsAtTheWorkDirectoryNameGoes) {
  if (!test::can_make_links(install_.path())) GTEST_SKIP() << "no symbolic links here";
  put("elsewhere/kept.txt", "kept");
  const fs::path work = install_ / ".update";
  struct Case {
    const char* name;
    // Puts the case's item at the work directory's name. It relies on the name being free, which
    // the check at the end of the pass before establishes.
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"regular file", [&] { put(".update", "a file"); }},
      {"dangling link", [&] { fs::create_symlink(install_ / "missing", work); }},
      {"link loop", [&] { fs::create_symlink(work, work); }},
      {"link to a directory", [&] { fs::create_directory_symlink(install_ / "elsewhere", work); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    EXPECT_TRUE(recover_interrupted_switch(install_.path()).has_value());
    // symlink_status looks at the name itself. Plain fs::exists would follow a dangling link and
    // report false although the link still stood there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(work)));
    // For the link to a directory, the link has to go but not what it points to.
    EXPECT_EQ(get("elsewhere/kept.txt"), "kept");
  }
}

TEST_F(Recovery, NeverMovesFilesInThroughLinks) {
  if (!test::can_make_links(install_.path())) GTEST_SKIP() << "no symbolic links here";
  test::TempDir outside;
  struct Case {
    const char* name;
    const char* link;  // planted, pointing at the outside directory
    const char* link_target;
  };
  const Case cases[] = {
      {"link inside the backup directory", ".update/old/data", "backup"},
      {"backup directory is a link", ".update/old", "backup"},
      {"work directory is a link", ".update", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(outside.path());
    // The outside directory is laid out like a work directory too, with a marker and an old/ tree,
    // so that a linked .update would look like an interrupted switch if it were followed.
    test::write_file(outside / "swapping", "");
    test::write_file(outside / "backup/stolen.bin", "outside");
    test::write_file(outside / "old/data/stolen.bin", "outside");
    // When .update itself is the link, outside/swapping serves as the marker; one written here
    // would be removed again before the link is planted.
    if (std::string_view(c.link) != ".update") mark();
    // Creating the full path and removing its last part leaves the parents in place and the name
    // free for the link.
    fs::create_directories(install_ / c.link);
    fs::remove_all(install_ / c.link);
    // An empty link_target appends nothing but a separator, so the link then points at the outside
    // directory itself.
    fs::create_directory_symlink(outside / c.link_target, install_ / c.link);

    EXPECT_TRUE(recover_interrupted_switch(install_.path()).has_value());
    // Nothing left the outside directory; a planted link is at worst moved
    // back as a link.
    EXPECT_EQ(test::read_file(outside / "backup/stolen.bin"), "outside");
    EXPECT_EQ(test::read_file(outside / "old/data/stolen.bin"), "outside");
    // This is where backup/stolen.bin would land if .update/old were followed as a link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(install_ / "stolen.bin")));
    // A link named data is tolerated; a real directory would mean that files were moved in through
    // the link. symlink_status tells the two apart.
    EXPECT_FALSE(fs::is_directory(fs::symlink_status(install_ / "data")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(install_ / ".update")));
    // Clears a link that was moved back, so the next case starts without it. remove_all deletes a
    // link without touching its target.
    fs::remove_all(install_ / "data");
  }
}

// The launcher started from a file that a cut-off switch moved in cannot
// have it written over or removed while it runs (Windows): it is set aside,
// and the backup goes back all the same.
TEST_F(Recovery, BackupOverARunningProgramGoesBackOnceItIsSetAside) {
  put("qz-launcher", "new launcher, running");
  put("data/a.bin", "new a");
  mark();
  put(".update/old/qz-launcher", "old launcher");
  put(".update/old/data/a.bin", "old a");
  const fs::path running = install_ / "qz-launcher";
  const fs::path backup = install_ / ".update/old/qz-launcher";
  test::ScopedFileFaults faults([&](FileOp op, const fs::path& path) -> std::optional<int> {
    if (op == FileOp::remove_file && path == running) return test::kInjectedFileErrors[1];
    // Replacing the running file fails while it stands at its name.
    if (op == FileOp::rename && path == backup && fs::exists(running)) {
      return test::kInjectedFileErrors[1];
    }
    return std::nullopt;
  });
  auto recovered = recover_interrupted_switch(install_.path());
  // The message is evaluated just when the check fails, which is when error() may be called.
  EXPECT_TRUE(recovered) << recovered.error().message();
  EXPECT_EQ(get("qz-launcher"), "old launcher");
  EXPECT_EQ(get("data/a.bin"), "old a");
}

#ifndef _WIN32
// A work directory that others may write into may hold a marker and backups
// that they planted: nothing of it is put back, and it goes.
TEST_F(Recovery, WorkDirectoryOthersMayWriteIntoIsNeverUsed) {
  put("data/a.bin", "installed a");
  mark();
  put(".update/old/data/a.bin", "planted a");
  // Mode 0777 replaces the permissions, giving write access to group and others. Everything else
  // matches a normal interrupted switch, so the mode is what keeps the backup from being used.
  fs::permissions(install_ / ".update", fs::perms(0777));
  auto recovered = recover_interrupted_switch(install_.path());
  EXPECT_TRUE(recovered) << recovered.error().message();
  EXPECT_EQ(get("data/a.bin"), "installed a");
  EXPECT_FALSE(fs::exists(install_ / ".update"));
}

// Links below the launcher's own work directory are never followed: the
// backup directory's links go before anything is put back.
TEST_F(Recovery, LinksBelowTheWorkDirectoryAreRemovedFirst) {
  test::TempDir outside;
  test::write_file(outside / "game.exe", "another program");
  mark();
  put(".update/old/data/a.bin", "old a");
  fs::create_directories(install_ / ".update/old/bin");
  // If this link were put back like an ordinary backup, bin/game.exe in the install directory
  // would lead to a program outside it.
  fs::create_symlink(outside / "game.exe", install_ / ".update/old/bin/game.exe");
  EXPECT_TRUE(recover_interrupted_switch(install_.path()));
  // Dropping the link must not cost the real backup beside it.
  EXPECT_EQ(get("data/a.bin"), "old a");
  EXPECT_FALSE(fs::exists(fs::symlink_status(install_ / "bin/game.exe")));
  EXPECT_EQ(test::read_file(outside / "game.exe"), "another program");
}
#endif

}  // namespace
}  // namespace qz
