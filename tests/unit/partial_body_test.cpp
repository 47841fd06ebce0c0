// A release file's body written to the disk as it arrives, continued across
// requests and starts, and kept only when it matches its entry.
#include "update/partial_body.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "support/file_faults.h"
#include "support/release_builders.h"
#include "support/test_platform.h"
#include "support/test_support.h"
#include "update/cleanup.h"
#include "update/install_layout.h"
#include "update/recovery.h"

namespace qz {
namespace {
namespace fs = std::filesystem;
using test::FileOp;

// Bytes in which a lost, repeated or shifted piece shows.
std::string pattern(std::size_t size) {
  // The values run from 0 to 250 and the sequence repeats every 251 bytes, as 7 and 251 share no
  // factor: byte 35 is 245, byte 36 is 252 % 251 = 1. A piece shifted by any distance that is not
  // a multiple of 251 therefore differs from the right one.
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>(i * 7 % 251);
  return bytes;
}

// Hands `bytes` on in pieces of `piece` bytes, as a network would.
std::expected<void, UpdateError> append_all(PartialBody& body, std::string_view bytes,
                                            std::size_t piece = 100 * 1024) {
  // With the default piece, 250 KiB goes on as 100, 100 and 50 KiB. An empty view makes no append
  // at all, and `piece` must be above zero or the loop would not advance. The first append that
  // fails ends the loop, and its error goes back to the caller.
  while (!bytes.empty()) {
    std::size_t taken = std::min(piece, bytes.size());
    if (auto kept = body.append(bytes.substr(0, taken)); !kept) return kept;
    bytes.remove_prefix(taken);
  }
  return {};
}

// GoogleTest builds a new fixture for each test, so every test starts with its own empty install
// directory. The helpers ask install_layout for the paths, so the tests check the same names the
// code under test uses.
class PartialBodies : public ::testing::Test {
 protected:
  fs::path staged(const Entry& entry) {
    // The checked path is dereferenced at once, so only entries whose path passes
    // check_manifest_path may be given here. The tests with an unsafe path look at the staging
    // directory or the digest-named files instead.
    return install_layout::staged(install_.path(), *check_manifest_path(entry.path));
  }
  // Kept body, partial body and validator are found by digest and mode, not by the entry's path.
  // The same content as a regular and as an executable file thus has separate names.
  fs::path kept(const Entry& entry, os::FileMode mode = os::FileMode::regular) {
    return install_layout::kept_body(install_.path(), entry.sha256, mode);
  }
  fs::path partial(const Entry& entry, os::FileMode mode = os::FileMode::regular) {
    return install_layout::partial_body(install_.path(), entry.sha256, mode);
  }
  fs::path validator(const Entry& entry, os::FileMode mode = os::FileMode::regular) {
    return install_layout::partial_validator(install_.path(), entry.sha256, mode);
  }
  PartialBody open(const Entry& entry, os::FileMode mode = os::FileMode::regular) {
    auto body = PartialBody::open(install_.path(), entry, mode);
    EXPECT_TRUE(body.has_value()) << body.error().message();
    return std::move(*body);
  }

  test::TempDir install_;
  // Larger than the piece buffer, so that it is written in several pieces.
  const std::string content_ = pattern(kBodyPieceSize * 2 + 12345);
  // Built from content_, so it must stay declared after it: members are initialised in the order
  // of their declaration.
  const Entry entry_ = test::entry_for("data/pack.bin", content_);
};

TEST_F(PartialBodies, StreamedBodyIsStagedByRename) {
  PartialBody body = open(entry_);
  // The quotes are part of the validator: it is stored and given back with them.
  ASSERT_TRUE(body.restart("\"v1\""));
  ASSERT_TRUE(append_all(body, content_));
  // While it arrives it lives under its digest, never under its path.
  EXPECT_TRUE(fs::exists(partial(entry_)));
  EXPECT_FALSE(fs::exists(kept(entry_)));
  ASSERT_TRUE(body.keep());
  EXPECT_EQ(test::read_file(kept(entry_)), content_);
  // keep() leaves neither the partial body nor its validator, so a later open finds nothing to
  // continue.
  EXPECT_FALSE(fs::exists(partial(entry_)));
  EXPECT_FALSE(fs::exists(validator(entry_)));
}

// No append is made here, so restart and keep alone must produce the file, and a size of zero must
// count as a complete body.
TEST_F(PartialBodies, EmptyBodyIsStagedAsAnEmptyFile) {
  const Entry empty = test::entry_for("a/b/empty.txt", "");
  PartialBody body = open(empty);
  ASSERT_TRUE(body.restart(""));
  ASSERT_TRUE(body.keep());
  EXPECT_EQ(test::read_file(kept(empty)), "");
}

TEST_F(PartialBodies, BodyThatDoesNotMatchIsRemovedNeverStaged) {
  std::string changed = content_;
  // Flips the lowest bit of one byte beyond the first piece. The size stays right, so only the
  // digest can tell this body from the listed one.
  changed[kBodyPieceSize + 3] ^= 1;
  Entry upper = entry_;
  // The content is right in this case and only the spelling of the digest differs: the comparison
  // is exact, and capitals never match. The cast to unsigned char is needed because toupper is
  // undefined for negative values.
  for (char& c : upper.sha256)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    Entry entry;
    std::string sent;
  };
  const Case cases[] = {
      {"one byte short", entry_, content_.substr(0, content_.size() - 1)},
      {"one byte changed", entry_, changed},
      {"one byte more", entry_, content_ + "x"},
      {"twice as long", entry_, content_ + content_},
      {"listed digest in capitals", upper, content_},
      // Size and digest come before the path check.
      {"unsafe path, wrong body", test::entry_for("../pack.bin", content_), changed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartialBody body = open(c.entry);
    // append has to accept even the body sent twice; the surplus is reported by keep(). A failed
    // write is recorded and the loop goes on, where an ASSERT would end the test and leave out the
    // remaining cases.
    if (!body.restart("\"v1\"") || !append_all(body, c.sent)) {
      ADD_FAILURE() << "the body could not be written";
      continue;
    }
    // The error names the path as the entry lists it. For "../pack.bin" a mismatch is expected
    // rather than UnsafePath, which pins the order of the two checks.
    EXPECT_EQ(body.keep(), std::unexpected(UpdateError::DownloadMismatch(c.entry.path)));
    EXPECT_FALSE(fs::exists(kept(c.entry)));
    EXPECT_FALSE(fs::exists(partial(c.entry)));
    EXPECT_FALSE(fs::exists(validator(c.entry)));
  }
}

TEST_F(PartialBodies, StagedFileHasItsModeAndReplacesAnEarlierOne) {
  const Entry game = test::entry_for("bin/game.exe", "MZ");
  const Entry data = test::entry_for("bin/data.bin", "d");
  ASSERT_TRUE(test::stage_body(install_.path(), game, "MZ", os::FileMode::executable));
  ASSERT_TRUE(test::stage_body(install_.path(), data, "d"));
  // A path listed twice: the later body replaces the earlier one.
  const Entry again = test::entry_for("bin//data.bin", "second");
  ASSERT_TRUE(test::stage_body(install_.path(), again, "second"));
  // "bin//data.bin" and "bin/data.bin" have to lead to the same staged file, so the second body is
  // read through the first entry.
  EXPECT_EQ(test::read_file(staged(data)), "second");
  // Staging must leave the installed tree alone: nothing may appear at the entry's own path yet.
  EXPECT_FALSE(fs::exists(install_ / "bin"));
#ifndef _WIN32
  // Windows has no permission that makes a file runnable.
  struct stat status {};
  ASSERT_EQ(::stat(staged(game).c_str(), &status), 0);
  // The owner's execute bit is set for the game and clear for the data file staged beside it, so
  // the mode is applied per file.
  EXPECT_TRUE(status.st_mode & S_IXUSR);
  ASSERT_EQ(::stat(staged(data).c_str(), &status), 0);
  EXPECT_FALSE(status.st_mode & S_IXUSR);
#endif
}

// The body matches its entry, so the size and digest checks pass and the path is the only reason
// left to refuse it.
TEST_F(PartialBodies, UnsafePathIsNeverStaged) {
  const Entry escape = test::entry_for("../escape", "x");
  auto staged_file = test::stage_body(install_.path(), escape, "x");
  ASSERT_FALSE(staged_file.has_value());
  EXPECT_EQ(staged_file.error(), UpdateError::UnsafePath("../escape"));
  // Not even the staging directory may be left behind. The next check looks beside the install
  // directory, where "../escape" would lead if it were joined to the install path.
  EXPECT_FALSE(fs::exists(install_layout::staging_dir(install_.path())));
  EXPECT_FALSE(fs::exists(install_.path().parent_path() / "escape"));
}

TEST_F(PartialBodies, WhatStandsInTheWayOfTheStagedFileIsAFileError) {
  // A file where a directory is needed fails at making the directories.
  test::write_file(install_layout::staging_dir(install_.path()) / "data", "in the way");
  auto staged_file = test::stage_body(install_.path(), test::entry_for("data/a.bin", "a"), "a");
  ASSERT_FALSE(staged_file.has_value());
  EXPECT_EQ(staged_file.error(),
            UpdateError::FileError(os::error_from_code(test::kFileExistsError).text));

  // A directory where the file goes fails at the rename.
  const Entry dir = test::entry_for("dir.bin", "d");
  // "dir.bin" lies directly in the staging directory, so the file planted at "data" above does not
  // get in its way and the rename is reached.
  fs::create_directories(staged(dir));
  staged_file = test::stage_body(install_.path(), dir, "d");
  ASSERT_FALSE(staged_file.has_value());
  EXPECT_EQ(staged_file.error(),
            UpdateError::FileError(os::error_from_code(test::kIsDirectoryError).text));
}

TEST_F(PartialBodies, ContinuesFromTheDiskInALaterStart) {
  // 777 bytes past a piece boundary, so the continued body starts in the middle of a piece.
  const std::size_t cut = kBodyPieceSize + 777;
  {
    PartialBody body = open(entry_);
    ASSERT_TRUE(body.restart("\"v1\""));
    ASSERT_TRUE(append_all(body, content_.substr(0, cut)));
    ASSERT_TRUE(body.flush());
  }  // the launcher ends here
  // Recovery runs between the two starts and must leave the partial body and its validator in
  // place.
  EXPECT_TRUE(recover_interrupted_switch(install_.path()).has_value());
  PartialBody body = open(entry_);
  EXPECT_EQ(body.size(), cut);
  EXPECT_EQ(body.validator(), "\"v1\"");
  // There is no restart on this second body, as that would drop the bytes kept. Appending goes on
  // at size(), and keep() succeeds only if the digest also covers the bytes written in the first
  // start.
  ASSERT_TRUE(append_all(body, content_.substr(cut)));
  ASSERT_TRUE(body.keep());
  EXPECT_EQ(test::read_file(kept(entry_)), content_);
}

// Kept bytes are continued only with a validator that is present, not empty and free of line
// breaks, and only when they are no longer than the entry. In the first three cases the 1,000
// bytes are a true beginning of the content, so the validator alone decides.
TEST_F(PartialBodies, KeptBytesThatCannotBeContinuedStartAgain) {
  struct Case {
    const char* name;
    std::string kept;
    std::optional<std::string> validator;
  };
  const Case cases[] = {
      {"no validator", content_.substr(0, 1000), std::nullopt},
      {"empty validator", content_.substr(0, 1000), ""},
      {"validator with a line break", content_.substr(0, 1000), "\"v1\"\r\nX: y"},
      {"longer than the entry", content_ + "x", "\"v1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(partial(entry_), c.kept);
    if (c.validator) {
      test::write_file(validator(entry_), *c.validator);
    } else {
      // The validator file has to be absent for this case; fs::remove does not fail when there is
      // nothing to remove.
      fs::remove(validator(entry_));
    }
    PartialBody body = open(entry_);
    EXPECT_EQ(body.size(), 0u);
    EXPECT_EQ(body.validator(), "");
    // open() itself removes bytes it cannot use, before any restart.
    EXPECT_FALSE(fs::exists(partial(entry_)));
  }
}

// What stands at a partial body's names and is not a file the launcher
// wrote there is never continued, read or written through, and never keeps
// the body from being fetched.
TEST_F(PartialBodies, WhatIsNotTheLaunchersOwnIsNeverUsed) {
  test::TempDir outside;
  // Symbolic links cannot be made everywhere, so the cases that need them are skipped there. The
  // hard link cases run in any case.
  const bool links = test::can_make_links(install_.path());
  struct Case {
    const char* name;
    bool needs_links;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"body with a second name", false,
       [&] {
         fs::create_directories(partial(entry_).parent_path());
         // Both names now share one file, so writing to the partial body in place would change
         // player.bin. The bytes and the validator would otherwise be fit to continue, which
         // leaves the second name as the only reason to refuse.
         fs::create_hard_link(outside / "player.bin", partial(entry_));
         test::write_file(validator(entry_), "\"v1\"");
       }},
      {"body is a directory", false,
       [&] {
         // The directory is not empty, so removing it takes more than removing a single file.
         test::write_file(partial(entry_) / "inside", "x");
         test::write_file(validator(entry_), "\"v1\"");
       }},
      {"body is a link", true,
       [&] {
         fs::create_directories(partial(entry_).parent_path());
         fs::create_symlink(outside / "player.bin", partial(entry_));
         test::write_file(validator(entry_), "\"v1\"");
       }},
      {"validator with a second name", false,
       [&] {
         test::write_file(partial(entry_), content_.substr(0, 1000));
         test::write_file(outside / "validator.txt", "\"v1\"");
         fs::create_hard_link(outside / "validator.txt", validator(entry_));
       }},
      {"validator is a link", true,
       [&] {
         test::write_file(partial(entry_), content_.substr(0, 1000));
         // If the link were followed, body.validator() would return "secret" instead of an empty
         // string.
         fs::create_symlink(outside / "secret.txt", validator(entry_));
       }},
  };
  for (const Case& c : cases) {
    if (c.needs_links && !links) continue;
    SCOPED_TRACE(c.name);
    // Written anew for each case, so that damage done in one case cannot show up in the next.
    test::write_file(outside / "player.bin", content_.substr(0, 1000));
    test::write_file(outside / "secret.txt", "secret");
    c.plant();
    {
      PartialBody body = open(entry_);
      EXPECT_EQ(body.size(), 0u);
      EXPECT_EQ(body.validator(), "");
      ASSERT_TRUE(body.restart("\"v2\""));
      ASSERT_TRUE(append_all(body, content_));
      auto kept_body = body.keep();
      ASSERT_TRUE(kept_body) << kept_body.error().message();
    }
    EXPECT_EQ(test::read_file(kept(entry_)), content_);
    EXPECT_EQ(test::read_file(outside / "player.bin"), content_.substr(0, 1000));
    EXPECT_EQ(test::read_file(outside / "secret.txt"), "secret");
    // Clears the kept body and all else stored there, so the next case plants its files on empty
    // ground.
    fs::remove_all(install_ / ".update");
  }
}

TEST_F(PartialBodies, AnotherContentNeverContinuesIt) {
  // A partial body under another digest, or of the same content made
  // runnable, is not this entry's.
  const Entry other = test::entry_for("data/pack.bin", "another release's pack");
  // `other` has the same path as entry_ but another digest, so a lookup by path would wrongly find
  // these bytes.
  test::write_file(partial(other), "another release's");
  test::write_file(validator(other), "\"v0\"");
  test::write_file(partial(entry_, os::FileMode::executable), content_.substr(0, 10));
  test::write_file(validator(entry_, os::FileMode::executable), "\"v0\"");
  PartialBody body = open(entry_);
  EXPECT_EQ(body.size(), 0u);
}

TEST_F(PartialBodies, RestartDropsWhatWasKept) {
  PartialBody body = open(entry_);
  ASSERT_TRUE(body.restart("\"v0\""));
  ASSERT_TRUE(append_all(body, "bytes of an older file"));
  ASSERT_TRUE(body.flush());
  // The second restart has to empty the file as well: if the older bytes stayed in front of the
  // content, the digest check in keep() would fail.
  ASSERT_TRUE(body.restart(""));
  // No validator: nothing of this body may be continued later.
  EXPECT_FALSE(fs::exists(validator(entry_)));
  ASSERT_TRUE(append_all(body, content_));
  ASSERT_TRUE(body.keep());
  EXPECT_EQ(test::read_file(kept(entry_)), content_);
}

TEST_F(PartialBodies, PlanKeepsOnlyTheBodiesItNeeds) {
  const Entry game = test::entry_for("bin/game.exe", "game");
  const Entry unplanned = test::entry_for("data/old.bin", "not planned");
  Manifest manifest{
      .version = "2", .protocol = 1, .game = game.path, .files = {game, entry_, unplanned}};
  const auto game_partial = partial(game, os::FileMode::executable);
  test::write_file(game_partial, "ga");
  test::write_file(validator(game, os::FileMode::executable), "\"g\"");
  test::write_file(partial(entry_), "da");
  test::write_file(validator(entry_), "\"d\"");
  test::write_file(partial(unplanned), "no");
  // The plan needs the game as an executable, so a regular partial body goes even though its
  // digest is wanted.
  test::write_file(partial(game), "same digest, but not runnable");
  test::write_file(kept(entry_), "kept");
  test::write_file(kept(unplanned), "kept, not planned");
  test::write_file(install_layout::partial_dir(install_.path()) / "stray/file", "x");
  // The plan points into manifest.files, so that vector must not change while the plan is in use.
  // The third file, `unplanned`, is left out.
  const std::vector<const Entry*> plan = {&manifest.files[0], &manifest.files[1]};
  remove_unneeded_partials(install_.path(), manifest, plan);
  std::vector<std::string> left;
  for (const auto& item : fs::directory_iterator(install_layout::partial_dir(install_.path())))
    left.push_back(item.path().filename().string());
  // A directory is listed in no particular order, so both lists are sorted. Comparing them whole
  // shows a file wrongly removed as well as one wrongly left.
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = {
      install_layout::partial_body_name(game.sha256, os::FileMode::executable),
      install_layout::partial_validator_name(game.sha256, os::FileMode::executable),
      install_layout::partial_body_name(entry_.sha256, os::FileMode::regular),
      install_layout::partial_validator_name(entry_.sha256, os::FileMode::regular),
      install_layout::kept_body_name(entry_.sha256, os::FileMode::regular)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

// A close is the last word on bytes written: a file system may report only
// there that they did not reach the disk.
TEST_F(PartialBodies, BodyWhoseCloseFailsIsNeverStaged) {
  const Entry small = test::entry_for("data/small.bin", "small");
  test::ScopedFileFaults faults([](FileOp op, const fs::path&) -> std::optional<int> {
    // Only the close of a written file fails; nullopt lets every other operation go through, so
    // the write itself succeeds.
    if (op == FileOp::close_written) return EIO;
    return std::nullopt;
  });
  EXPECT_EQ(test::stage_body(install_.path(), small, "small"),
            std::unexpected(UpdateError::FileError(os::error_from_code(EIO).text)));
  EXPECT_FALSE(fs::exists(staged(small)));
}

// Every operation that changes the disk, failed in turn: the body is either
// kept whole and right, or the result is the operation's FileError and
// nothing is kept; what stays in the partial body is a beginning of the
// content, so that continuing it can only give the content.
TEST_F(PartialBodies, EveryDiskStepFailedInTurn) {
  const int code = ENOSPC;
  int failures = 0;
  // Run n fails the n-th operation. With 12 operations, runs 1 to 12 each fail one, and run 13
  // fails none, which ends the sweep with a clean run. The limit of 100 stops a sweep that never
  // gets there.
  for (int n = 1;; ++n) {
    SCOPED_TRACE("operation " + std::to_string(n));
    ASSERT_LT(n, 100) << "the sweep never ended";
    test::TempDir install;
    int count = 0;
    std::optional<FileOp> fired;
    std::expected<void, UpdateError> result;
    {
      test::ScopedFileFaults faults([&](FileOp op, const fs::path&) -> std::optional<int> {
        // The order of the two tests matters: operations that do not change the disk return before
        // `count` is raised. For n = 3 the first two changes pass, the third fails, and later ones
        // pass again because the count has moved beyond n.
        if (!test::changes_disk(op) || ++count != n) return std::nullopt;
        fired = op;
        return code;
      });
      // Called on the spot, so that the first error returns early and the body is destroyed before
      // the files are looked at. The flush halfway puts the first half on the disk, so failures
      // after it meet a partial body that holds bytes.
      result = [&]() -> std::expected<void, UpdateError> {
        auto body = PartialBody::open(install.path(), entry_, os::FileMode::regular);
        if (!body) return std::unexpected(body.error());
        if (auto restarted = body->restart("\"v1\""); !restarted) return restarted;
        const std::size_t half = content_.size() / 2;
        if (auto kept = append_all(*body, content_.substr(0, half)); !kept) return kept;
        if (auto flushed = body->flush(); !flushed) return flushed;
        if (auto kept = append_all(*body, content_.substr(half)); !kept) return kept;
        return body->keep();
      }();
    }
    const fs::path kept_file =
        install_layout::kept_body(install.path(), entry_.sha256, os::FileMode::regular);
    const fs::path partial_file =
        install_layout::partial_body(install.path(), entry_.sha256, os::FileMode::regular);
    if (!fired) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(test::read_file(kept_file), content_);
      // Guards against a sweep that proves nothing because no injected error ever reached the
      // result.
      EXPECT_GT(failures, 0) << "no operation was failed";
      break;
    }
    if (result) {
      // Only clean-up may fail unnoticed: removing a validator that is gone
      // or no longer names a body.
      EXPECT_EQ(*fired, FileOp::remove_file);
      EXPECT_EQ(test::read_file(kept_file), content_);
    } else {
      ++failures;
      EXPECT_EQ(result.error(), UpdateError::FileError(os::error_from_code(code).text));
      EXPECT_FALSE(fs::exists(kept_file));
    }
    // The partial body may be gone, which is fine, and an empty one passes too, since every string
    // starts with the empty string.
    if (fs::exists(partial_file)) {
      std::string kept = test::read_file(partial_file);
      EXPECT_TRUE(content_.starts_with(kept)) << kept.size() << " bytes kept";
    }
  }
}

}  // namespace
}  // namespace qz
