#include "update/switch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/file_faults.h"
#include "support/release_fixture.h"
#include "support/test_support.h"
#include "update/body_sources.h"
#include "update/digest.h"
#include "update/install_layout.h"
#include "update/partial_body.h"
#include "update/recovery.h"

namespace qz {
namespace {
namespace fs = std::filesystem;
using test::FileOp;

TEST(SwitchRelease, ReplacesAddsAndDrops) {
  test::ReleaseFixture release;
  ASSERT_EQ(release.plan().size(), 3u);  // readme.txt is up to date
  auto switched = release.run_switch();
  ASSERT_TRUE(switched.has_value()) << switched.error().message();
  EXPECT_TRUE(release.holds_new_release());
  EXPECT_EQ(release.installed_json(), release.new_bytes);
  EXPECT_FALSE(release.work_dir_exists());
  // A directory that a dropped file leaves is kept.
  EXPECT_TRUE(fs::is_directory(release.dir() / "data"));
}

TEST(SwitchRelease, MovesAndNeverCopies) {
  test::ReleaseFixture release;
  std::vector<std::pair<FileOp, fs::path>> ops;
  test::ScopedFileFaults faults([&](FileOp op, const fs::path& path) -> std::optional<int> {
    ops.emplace_back(op, path);
    return std::nullopt;
  });
  ASSERT_TRUE(release.run_switch());
  for (const auto& [op, path] : ops) {
    // Only the staged manifest is read back, to check it before it counts.
    if (op == FileOp::open_read) {
      EXPECT_EQ(path, install_layout::temp_installed_manifest(release.dir()));
    }
    if (op == FileOp::write) {
      EXPECT_TRUE(path == install_layout::switch_marker(release.dir()) ||
                  path == install_layout::temp_installed_manifest(release.dir()))
          << path;
    }
  }
}

TEST(SwitchRelease, EmptyPlanWithoutInstalledManifest) {
  test::TempDir install;
  test::write_file(install / "game.exe", "whatever stands");
  Manifest manifest{"7", 1, "game.exe", {{"game.exe", std::string(64, 'a'), 3}}};
  auto switched = switch_release(install.path(), manifest, {}, std::nullopt, "manifest 7");
  ASSERT_TRUE(switched.has_value()) << switched.error().message();
  EXPECT_EQ(test::read_file(install / "game.exe"), "whatever stands");
  EXPECT_EQ(test::read_file(install / "installed.json"), "manifest 7");
  EXPECT_FALSE(fs::exists(install / ".update"));
}

TEST(SwitchRelease, UnsafePathTouchesNothing) {
  test::ReleaseFixture release;
  Manifest installed = release.old_manifest();
  installed.files.push_back({"../outside", std::string(64, 'a'), 1});
  auto switched =
      switch_release(release.dir(), release.new_manifest(), release.plan(), installed, "x");
  ASSERT_FALSE(switched.has_value());
  EXPECT_EQ(switched.error(), UpdateError::UnsafePath("../outside"));
  EXPECT_TRUE(release.holds_old_release());
  EXPECT_FALSE(release.marker_exists());
}

// Two planned paths whose files exist; moving the second staged file in
// fails. The roll-back runs last first, then the staged bodies are kept.
TEST(SwitchRelease, RollBackAfterTheSecondStagedRenameFails) {
  test::ReleaseFixture release;
  const fs::path dir = release.dir();
  const fs::path second_staged = dir / ".update/new/data/a.bin";
  std::vector<std::pair<FileOp, fs::path>> after_failure;
  bool failed = false;
  test::ScopedFileFaults faults([&](FileOp op, const fs::path& path) -> std::optional<int> {
    if (failed && test::changes_disk(op)) after_failure.emplace_back(op, path);
    if (op == FileOp::rename && path == second_staged) {
      failed = true;
      return EACCES;
    }
    return std::nullopt;
  });
  auto switched = release.run_switch();
  ASSERT_FALSE(switched.has_value());
  EXPECT_EQ(switched.error(), UpdateError::FileError(os::error_from_code(EACCES).text));

  const std::vector<std::pair<FileOp, fs::path>> expected = {
      {FileOp::rename, dir / ".update/old/data/a.bin"},
      {FileOp::rename, dir / "bin/game.exe"},
      {FileOp::rename, dir / ".update/old/bin/game.exe"},
      {FileOp::remove_file, dir / ".update/swapping"},
      {FileOp::rename, dir / ".update/new/bin/game.exe"},
      {FileOp::rename, second_staged},
      {FileOp::rename, dir / ".update/new/data/new/c.bin"},
  };
  EXPECT_EQ(after_failure, expected);
  EXPECT_TRUE(release.holds_old_release());
  EXPECT_FALSE(release.marker_exists());
  EXPECT_EQ(test::read_file(install_layout::kept_body(dir, sha256_text("game 2, longer"),
                                                      os::FileMode::executable)),
            "game 2, longer");
  // Its rename fails still: it stays staged.
  EXPECT_EQ(test::read_file(second_staged), "a of release 2");
}

TEST(SwitchRelease, TempInstalledManifestCannotBeWritten) {
  test::ReleaseFixture release;
  const fs::path temp = install_layout::temp_installed_manifest(release.dir());
  test::ScopedFileFaults faults([&](FileOp op, const fs::path& path) -> std::optional<int> {
    if (op == FileOp::write && path == temp) return ENOSPC;
    return std::nullopt;
  });
  auto switched = release.run_switch();
  ASSERT_FALSE(switched.has_value());
  EXPECT_EQ(switched.error(), UpdateError::FileError(os::error_from_code(ENOSPC).text));
  EXPECT_EQ(switched.error().message(), "file error: " + os::error_from_code(ENOSPC).text);
  // Staged before the first move: nothing moved.
  EXPECT_TRUE(release.holds_old_release());
  EXPECT_EQ(release.installed_json(), release.old_bytes);
  EXPECT_FALSE(release.marker_exists());
}

// The staged manifest waits on the disk while the files arrive; what the
// switch makes installed.json (and so the game it starts) must still be the
// verified bytes.
TEST(SwitchRelease, AStagedManifestChangedOnTheDiskIsNotInstalled) {
  // A link or a second name with the verified bytes is refused as well: the
  // file behind it, not the launcher's own, would become installed.json.
  enum class Change { removed, rewritten, linked, second_name };
  for (const Change change :
       {Change::removed, Change::rewritten, Change::linked, Change::second_name}) {
    SCOPED_TRACE(static_cast<int>(change));
    test::ReleaseFixture release;
    auto staged = stage_manifest(release.dir(), release.new_bytes);
    ASSERT_TRUE(staged.has_value()) << staged.error().message();
    const fs::path temp = install_layout::temp_installed_manifest(release.dir());
    const fs::path elsewhere = release.dir() / "elsewhere.json";
    switch (change) {
      case Change::removed:
        fs::remove(temp);
        break;
      case Change::rewritten:
        test::write_file(temp, release.new_bytes + " ");
        break;
      case Change::linked:
        if (!test::can_make_links(release.dir())) continue;
        fs::rename(temp, elsewhere);
        fs::create_symlink(elsewhere, temp);
        break;
      case Change::second_name:
        fs::create_hard_link(temp, elsewhere);
        break;
    }
    auto switched = switch_release(release.dir(), release.new_manifest(), release.plan(),
                                   release.old_manifest(), *staged);
    ASSERT_FALSE(switched.has_value());
    EXPECT_EQ(switched.error().message(), "file error: the staged installed.json changed");
    EXPECT_TRUE(release.holds_old_release());
    EXPECT_EQ(release.installed_json(), release.old_bytes);
    EXPECT_FALSE(release.marker_exists());
  }
}

// A marker that cannot be removed would make the next start put release 1
// back; installed.json must then still name release 1.
TEST(SwitchRelease, MarkerThatCannotBeRemovedKeepsTheInstalledManifest) {
  test::ReleaseFixture release;
  const fs::path marker = install_layout::switch_marker(release.dir());
  {
    test::ScopedFileFaults faults([&](FileOp op, const fs::path& path) -> std::optional<int> {
      if ((op == FileOp::remove_file && path == marker) || op == FileOp::remove_directory_all) {
        return EBUSY;
      }
      return std::nullopt;
    });
    auto switched = release.run_switch();
    ASSERT_FALSE(switched.has_value());
    EXPECT_EQ(switched.error(), UpdateError::FileError(os::error_from_code(EBUSY).text));
    EXPECT_EQ(release.installed_json(), release.old_bytes);
  }
  EXPECT_TRUE(recover_interrupted_switch(release.dir()).has_value());
  EXPECT_TRUE(release.holds_old_release());
  EXPECT_FALSE(release.work_dir_exists());
}

// A backup that the roll-back cannot put back is the only copy of that file:
// the marker stays so that the next start puts it back.
TEST(SwitchRelease, BackupThatCannotBeMovedBackIsKeptForTheNextStart) {
  test::ReleaseFixture release;
  const fs::path dir = release.dir();
  {
    test::ScopedFileFaults faults([&](FileOp op, const fs::path& path) -> std::optional<int> {
      if (op != FileOp::rename) return std::nullopt;
      if (path == dir / ".update/new/data/new/c.bin") return EIO;  // the third move in
      if (path == dir / ".update/old/bin/game.exe") return EBUSY;  // its roll-back
      return std::nullopt;
    });
    auto switched = release.run_switch();
    ASSERT_FALSE(switched.has_value());
    EXPECT_EQ(switched.error(), UpdateError::FileError(os::error_from_code(EIO).text));
  }
  EXPECT_TRUE(release.marker_exists());
  EXPECT_FALSE(release.contents("bin/game.exe"));
  EXPECT_EQ(release.contents("data/a.bin"), "a of release 1");

  EXPECT_TRUE(recover_interrupted_switch(dir).has_value());
  EXPECT_TRUE(release.holds_old_release());
  EXPECT_TRUE(release.work_dir_holds_only_kept_bodies());
}

// A file that another program holds open (a scanner opens files without
// delete sharing on Windows) fails a rename for longer than the platform
// tries it again. The start ends, and what arrived waits for the next start
// as kept bodies, which it takes up without fetching any of them again.
TEST(SwitchRelease, BodiesOfAFailedSwitchAreKeptForTheNextStart) {
#ifdef _WIN32
  constexpr int kHeld = 32;  // ERROR_SHARING_VIOLATION
#else
  constexpr int kHeld = EBUSY;
#endif
  test::ReleaseFixture release;
  const fs::path dir = release.dir();
  const Manifest& manifest = release.new_manifest();
  auto kept_body = [&](const Entry& entry) {
    return install_layout::kept_body(dir, entry.sha256, release_file_mode(entry, manifest));
  };
  auto all_kept = [&]() -> ::testing::AssertionResult {
    for (const Entry* entry : release.plan()) {
      if (!fs::is_regular_file(kept_body(*entry)) ||
          test::read_file(kept_body(*entry)) != release.new_files.at(entry->path)) {
        return ::testing::AssertionFailure() << entry->path << " is not kept";
      }
    }
    return ::testing::AssertionSuccess();
  };
  ASSERT_EQ(release.plan().size(), 3u);

  {
    // Held while the switch moves it aside: after the game went in.
    test::ScopedFileFaults faults([&](FileOp op, const fs::path& path) -> std::optional<int> {
      if (op == FileOp::rename && path == dir / "data/a.bin") return kHeld;
      return std::nullopt;
    });
    auto switched = release.run_switch();
    ASSERT_FALSE(switched.has_value());
    EXPECT_EQ(switched.error(), UpdateError::FileError(os::error_from_code(kHeld).text));
  }
  EXPECT_TRUE(release.holds_old_release());
  EXPECT_FALSE(release.marker_exists());
  EXPECT_TRUE(all_kept());

  // The next start.
  ASSERT_TRUE(recover_interrupted_switch(dir).has_value());
  EXPECT_TRUE(all_kept());
  std::vector<HashedFile> hashed;
  auto plan = plan_update(manifest, dir, &hashed);
  ASSERT_TRUE(plan.has_value());
  const BodySources sources =
      choose_body_sources(dir, manifest, *plan, hashed, release.old_manifest());
  EXPECT_EQ(sources.kept.size(), plan->size());
  EXPECT_TRUE(sources.copies.empty());
  EXPECT_TRUE(sources.fetch.empty());
  {
    // Held while it is staged, after the others were.
    const fs::path last = kept_body(*plan->back());
    test::ScopedFileFaults faults([&](FileOp op, const fs::path& path) -> std::optional<int> {
      if (op == FileOp::rename && path == last) return kHeld;
      return std::nullopt;
    });
    EXPECT_FALSE(stage_kept_bodies(dir, manifest, *plan, {}).has_value());
  }
  EXPECT_TRUE(all_kept());

  // Nothing is held any more.
  ASSERT_TRUE(stage_kept_bodies(dir, manifest, *plan, {}).has_value());
  auto switched = switch_release(dir, manifest, *plan, release.old_manifest(), release.new_bytes);
  ASSERT_TRUE(switched.has_value()) << switched.error().message();
  EXPECT_TRUE(release.holds_new_release());
  EXPECT_EQ(release.installed_json(), release.new_bytes);
}

// Paths that name one file twice are handled once: a second visit would move
// the new file over the backup of the old one.
TEST(SwitchRelease, PathListedTwiceKeepsItsBackup) {
  test::TempDir install;
  test::write_file(install / "data/a.bin", "a 1");
  test::write_file(install / "data/keep.bin", "up to date");
  test::write_file(install / "installed.json", "manifest 1");
  const Entry a2{"data/a.bin", sha256_text("a 2"), 3};
  const Entry a2_again{"data//a.bin", sha256_text("a 2"), 3};
  const Entry keep{"data/keep.bin", sha256_text("up to date"), 10};
  const Entry b{"b.bin", sha256_text("b"), 1};
  Manifest manifest{"2", 1, "b.bin", {a2, a2_again, keep, b}};
  // Release 1 listed data/keep.bin in another spelling: it is not dropped.
  Manifest installed{
      "1",
      1,
      "data/a.bin",
      {{"data/a.bin", sha256_text("a 1"), 3}, {"data/./keep.bin", sha256_text("up to date"), 10}}};
  ASSERT_TRUE(test::stage_body(install.path(), a2, "a 2"));
  ASSERT_TRUE(test::stage_body(install.path(), a2_again, "a 2"));
  ASSERT_TRUE(test::stage_body(install.path(), b, "b"));
  const UpdatePlan plan = {&manifest.files[0], &manifest.files[1], &manifest.files[3]};
  {
    // The last move in fails: everything must come back.
    test::ScopedFileFaults faults([&](FileOp op, const fs::path& path) -> std::optional<int> {
      if (op == FileOp::rename && path == install / ".update/new/b.bin") return EIO;
      return std::nullopt;
    });
    ASSERT_FALSE(switch_release(install.path(), manifest, plan, installed, "manifest 2"));
  }
  EXPECT_EQ(test::read_file(install / "data/a.bin"), "a 1");
  EXPECT_EQ(test::read_file(install / "data/keep.bin"), "up to date");

  // The next run starts afresh and this time nothing fails.
  EXPECT_TRUE(recover_interrupted_switch(install.path()).has_value());
  ASSERT_TRUE(test::stage_body(install.path(), a2, "a 2"));
  ASSERT_TRUE(test::stage_body(install.path(), b, "b"));
  ASSERT_TRUE(switch_release(install.path(), manifest, plan, installed, "manifest 2"));
  EXPECT_EQ(test::read_file(install / "data/a.bin"), "a 2");
  EXPECT_EQ(test::read_file(install / "data/keep.bin"), "up to date");
  EXPECT_EQ(test::read_file(install / "b.bin"), "b");
  EXPECT_EQ(test::read_file(install / "installed.json"), "manifest 2");
}

}  // namespace
}  // namespace qz
