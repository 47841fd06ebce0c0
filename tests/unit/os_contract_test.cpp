// What os.h promises, checked the same way on every system: this file uses
// only os.h, the standard library and the portable test support, so the
// Windows leg of the tests runs it unchanged.
#include "platform/os.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "support/file_faults.h"
#include "support/test_platform.h"
#include "support/test_support.h"

namespace qz {
namespace {
namespace fs = std::filesystem;

// The form every system error takes: "{message} (os error {code})", with
// the message the system gives for the code.
void expect_system_error(const os::OsError& error) {
  EXPECT_NE(error.code, 0);
  std::string suffix = " (os error " + std::to_string(error.code) + ")";
  EXPECT_TRUE(error.text.ends_with(suffix)) << error.text;
  EXPECT_GT(error.text.size(), suffix.size()) << "no message in: " << error.text;
  EXPECT_EQ(error.text, os::error_from_code(error.code).text);
}

std::vector<std::string> sorted_names(const std::vector<fs::path>& names) {
  std::vector<std::string> sorted;
  for (const fs::path& name : names)
    sorted.push_back(name.string());
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

class OsContract : public ::testing::Test {
 protected:
  test::TempDir dir_;
};

TEST_F(OsContract, ErrorTextNamesMessageAndCode) {
  for (int code : {1, 2, 13}) {
    os::OsError error = os::error_from_code(code);
    EXPECT_EQ(error.code, code);
    expect_system_error(error);
  }
}

TEST_F(OsContract, FailedOperationsGiveTheSystemsText) {
  test::write_file(dir_ / "file", "x");
  fs::create_directory(dir_ / "dir");
  const fs::path missing = dir_ / "missing";
  struct Case {
    const char* name;
    std::function<std::optional<os::OsError>()> run;
  };
  auto failure = [](const auto& result) -> std::optional<os::OsError> {
    if (result) return std::nullopt;
    return result.error();
  };
  const Case cases[] = {
      {"file_info of a missing file", [&] { return failure(os::file_info(missing)); }},
      {"opening a missing file", [&] { return failure(os::ReadFile::open(missing)); }},
      {"reading a missing file", [&] { return failure(os::read_whole_file(missing)); }},
      {"writing into a missing directory",
       [&] { return failure(os::write_file(missing / "file", "x")); }},
      {"appending into a missing directory",
       [&] { return failure(os::append_to_file(missing / "file", "x")); }},
      {"directories over a file",
       [&] { return failure(os::create_directories(dir_ / "file" / "sub")); }},
      {"renaming a missing file",
       [&] { return failure(os::rename_replacing(missing, dir_ / "other")); }},
      {"removing a missing file", [&] { return failure(os::remove_file(missing)); }},
      {"removing a directory as a file", [&] { return failure(os::remove_file(dir_ / "dir")); }},
      {"removing a missing tree", [&] { return failure(os::remove_directory_all(missing)); }},
      {"removing a file as a tree",
       [&] { return failure(os::remove_directory_all(dir_ / "file")); }},
      {"listing a missing directory", [&] { return failure(os::list_directory(missing)); }},
      {"cloning a missing file",
       [&] {
         return failure(os::system_copy_file(missing, dir_ / "clone", os::FileMode::regular));
       }},
      {"free space of a missing directory", [&] { return failure(os::free_space(missing)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<os::OsError> error = c.run();
    if (!error) {
      ADD_FAILURE() << "succeeded";
      continue;
    }
    expect_system_error(*error);
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "dir"));
  EXPECT_EQ(test::read_file(dir_ / "file"), "x");
}

TEST_F(OsContract, StartingAMissingProgramFailsAtOnce) {
  auto started = os::start_process(dir_ / "no such program", {}, dir_.path());
  ASSERT_FALSE(started.has_value());
  expect_system_error(started.error());
}

TEST_F(OsContract, RenameReplacesAnExistingFile) {
  test::write_file(dir_ / "new", "new contents");
  test::write_file(dir_ / "old", "old contents, longer");
  ASSERT_TRUE(os::rename_replacing(dir_ / "new", dir_ / "old"));
  EXPECT_FALSE(fs::exists(dir_ / "new"));
  EXPECT_EQ(test::read_file(dir_ / "old"), "new contents");
}

// A system copy is the source's bytes; where the system makes none, nothing
// is left behind for the caller's own copy to meet.
TEST_F(OsContract, SystemCopyGivesTheSameBytesOrLeavesNothing) {
  const std::string bytes(300 * 1024 + 7, 'c');
  test::write_file(dir_ / "source", bytes);
  test::write_file(dir_ / "copy", "an older file, longer than nothing");
  auto copied = os::system_copy_file(dir_ / "source", dir_ / "copy", os::FileMode::regular);
  ASSERT_TRUE(copied.has_value()) << copied.error().text;
#ifndef _WIN32
  // Linux copies in the kernel where it cannot clone.
  EXPECT_TRUE(*copied);
#endif
  if (*copied) {
    EXPECT_TRUE(test::read_file(dir_ / "copy") == bytes);
  } else {
    EXPECT_FALSE(fs::exists(dir_ / "copy"));
  }
  EXPECT_TRUE(test::read_file(dir_ / "source") == bytes);
}

// A clone of an open file to a new name reads back as the source's bytes;
// where the file system cannot clone, it leaves nothing. What stands at the
// name is never replaced.
TEST_F(OsContract, CloneOfAnOpenFileToANewNameReadsBackOrLeavesNothing) {
  const std::string bytes(300 * 1024 + 7, 'c');
  test::write_file(dir_ / "source", bytes);
  auto source = os::ReadFile::open_regular(dir_ / "source");
  ASSERT_TRUE(source) << source.error().text;
  auto clone = os::clone_to_new_file(*source, dir_ / "clone", os::FileMode::regular);
  ASSERT_TRUE(clone.has_value()) << clone.error().text;
  if (*clone) {
    std::string read(bytes.size() + 1, '\0');
    auto count = (*clone)->read_full(std::as_writable_bytes(std::span(read)));
    ASSERT_TRUE(count) << count.error().text;
    read.resize(*count);
    EXPECT_TRUE(read == bytes);
  } else {
    EXPECT_FALSE(os::link_info(dir_ / "clone"));
  }

  test::write_file(dir_ / "standing", "an older file");
  auto onto = os::clone_to_new_file(*source, dir_ / "standing", os::FileMode::regular);
  // Refused, or not cloned where the volume cannot clone at all.
  if (!onto) expect_system_error(onto.error());
  EXPECT_FALSE(onto && *onto);
  EXPECT_EQ(test::read_file(dir_ / "standing"), "an older file");
  EXPECT_TRUE(test::read_file(dir_ / "source") == bytes);
}

// A file written new never replaces what stands at its name, nor writes
// through a link there, one to nothing included.
TEST_F(OsContract, WritingANewFileRefusesAnythingAtTheName) {
  auto create = [&](const fs::path& path) -> os::OsResult<void> {
    auto file = os::WriteFile::open(path, os::WriteStart::create_new, os::FileMode::owner_only);
    if (!file) return std::unexpected(file.error());
    if (auto written = file->write("secret"); !written) return written;
    return file->close();
  };
  ASSERT_TRUE(create(dir_ / "new"));
  EXPECT_EQ(test::read_file(dir_ / "new"), "secret");
#ifndef _WIN32
  struct stat status {};
  ASSERT_EQ(::stat((dir_ / "new").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
#endif

  test::write_file(dir_ / "file", "kept");
  fs::create_directory(dir_ / "dir");
  for (const char* name : {"file", "dir"}) {
    SCOPED_TRACE(name);
    auto refused = create(dir_ / name);
    ASSERT_FALSE(refused);
    expect_system_error(refused.error());
  }
  EXPECT_EQ(test::read_file(dir_ / "file"), "kept");

  std::error_code error;
  fs::create_symlink(dir_ / "target", dir_ / "link", error);
  // Windows creates links only with a privilege or in developer mode.
  if (error) GTEST_SKIP() << "cannot create symbolic links here: " << error.message();
  auto through_link = create(dir_ / "link");
  ASSERT_FALSE(through_link);
  expect_system_error(through_link.error());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "target")));
}

TEST_F(OsContract, FreeSpaceIsWhatTheVolumeHas) {
  auto free = os::free_space(dir_.path());
  ASSERT_TRUE(free.has_value()) << free.error().text;
  const fs::space_info space = fs::space(dir_.path());
  // Both ask the same volume; others may write to it meanwhile.
  EXPECT_GT(*free, 0u);
  EXPECT_LE(*free, space.capacity);
}

TEST_F(OsContract, AppendCreatesTheFileThenAppends) {
  ASSERT_TRUE(os::append_to_file(dir_ / "log", "one\n"));
  ASSERT_TRUE(os::append_to_file(dir_ / "log", "two\n"));
  EXPECT_EQ(test::read_file(dir_ / "log"), "one\ntwo\n");
}

TEST_F(OsContract, WriteCreatesOrTruncates) {
  ASSERT_TRUE(os::write_file(dir_ / "file", "a longer first text"));
  ASSERT_TRUE(os::write_file(dir_ / "file", "short"));
  EXPECT_EQ(test::read_file(dir_ / "file"), "short");
  auto info = os::file_info(dir_ / "file");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, 5u);
  EXPECT_FALSE(info->is_directory);
}

TEST_F(OsContract, WriteFileTruncatesOrContinuesInPieces) {
  const fs::path path = dir_ / "body";
  auto write_all = [&](os::WriteStart start, std::vector<std::string> pieces) {
    auto file = os::WriteFile::open(path, start);
    ASSERT_TRUE(file) << file.error().text;
    for (const auto& piece : pieces)
      ASSERT_TRUE(file->write(piece));
    ASSERT_TRUE(file->close());
    // Closed: nothing more is written.
    EXPECT_FALSE(file->write("late"));
  };
  write_all(os::WriteStart::append, {"created ", "by appending"});
  EXPECT_EQ(test::read_file(path), "created by appending");
  write_all(os::WriteStart::append, {", continued"});
  EXPECT_EQ(test::read_file(path), "created by appending, continued");
  write_all(os::WriteStart::truncate, {"anew"});
  EXPECT_EQ(test::read_file(path), "anew");
}

TEST_F(OsContract, FileBeingWrittenCanBeReadAndRemovedByOthers) {
  // A virus scanner or a player's tool looking at a download never makes
  // its writing fail, nor does the writer keep them out.
  auto file = os::WriteFile::open(dir_ / "body", os::WriteStart::truncate);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write("first"));
  auto read = os::read_whole_file(dir_ / "body");
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(*read, "first");
  EXPECT_TRUE(os::remove_file(dir_ / "body"));
  EXPECT_TRUE(file->write(" second"));
  EXPECT_TRUE(file->close());
}

TEST_F(OsContract, CreateDirectoriesMakesParentsAndAcceptsAnExistingOne) {
  ASSERT_TRUE(os::create_directories(dir_ / "a" / "b" / "c"));
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "c"));
  EXPECT_TRUE(os::create_directories(dir_ / "a" / "b"));
  auto info = os::file_info(dir_ / "a");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->is_directory);
}

TEST_F(OsContract, ListingOmitsDotEntries) {
  test::write_file(dir_ / "list" / "file", "");
  test::write_file(dir_ / "list" / ".hidden", "");
  fs::create_directory(dir_ / "list" / "sub");
  auto names = os::list_directory(dir_ / "list");
  ASSERT_TRUE(names);
  EXPECT_EQ(sorted_names(*names), (std::vector<std::string>{".hidden", "file", "sub"}));

  fs::create_directory(dir_ / "empty");
  auto none = os::list_directory(dir_ / "empty");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(OsContract, OpenFileKeepsReadingAfterItIsRemoved) {
  std::string contents(100000, 'q');
  test::write_file(dir_ / "file", contents);
  auto file = os::ReadFile::open(dir_ / "file");
  ASSERT_TRUE(file);
  // Other openers may delete the file meanwhile; the open handle still reads.
  ASSERT_TRUE(os::remove_file(dir_ / "file"));
  std::string read;
  std::vector<std::byte> buffer(4096);
  for (;;) {
    auto count = file->read(buffer);
    ASSERT_TRUE(count);
    if (*count == 0) break;
    read.append(reinterpret_cast<const char*>(buffer.data()), *count);
  }
  EXPECT_EQ(read, contents);
}

// Removing a tree removes links inside it and never what they point to.
TEST_F(OsContract, RemovingATreeNeverFollowsALink) {
  test::write_file(dir_ / "outside" / "kept", "kept");
  test::write_file(dir_ / "tree" / "sub" / "file", "gone");
  std::error_code error;
  fs::create_directory_symlink(dir_ / "outside", dir_ / "tree" / "sub" / "dir link", error);
  if (!error) fs::create_symlink(dir_ / "outside" / "kept", dir_ / "tree" / "file link", error);
  // Windows creates links only with a privilege or in developer mode.
  if (error) GTEST_SKIP() << "cannot create symbolic links here: " << error.message();

  ASSERT_TRUE(os::remove_directory_all(dir_ / "tree"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "tree")));
  EXPECT_EQ(test::read_file(dir_ / "outside" / "kept"), "kept");

  // A link to a directory is not a tree to remove: neither it nor its target goes.
  fs::create_directory_symlink(dir_ / "outside", dir_ / "top link");
  auto removed = os::remove_directory_all(dir_ / "top link");
  ASSERT_FALSE(removed);
  expect_system_error(removed.error());
  EXPECT_TRUE(fs::is_symlink(dir_ / "top link"));
  EXPECT_EQ(test::read_file(dir_ / "outside" / "kept"), "kept");
}

// A tree deeper than the system's short path limit goes whole, without a
// handle or a stack frame per level.
TEST_F(OsContract, RemovingATreeDeeperThanShortPaths) {
  fs::path deep = dir_ / "tree";
  for (int level = 0; level < 200; ++level)
    deep /= "level";
  ASSERT_TRUE(os::create_directories(deep));
  ASSERT_TRUE(os::write_file(deep / "file", "x", os::FileMode::regular));
  ASSERT_TRUE(os::write_file(dir_ / "tree" / "level" / "file", "x", os::FileMode::regular));
  ASSERT_TRUE(os::remove_directory_all(dir_ / "tree"));
  EXPECT_FALSE(os::link_info(dir_ / "tree"));
}

// A path longer than the system can hold is refused before any file call,
// which the seam stands for: the system might wrap it around to a shorter
// path that names another file.
TEST_F(OsContract, PathLongerThanTheSystemHoldsIsRefusedBeforeAnyCall) {
  fs::path too_long = dir_.path();
  while (test::path_text(too_long).size() <= test::kPathLimit)
    too_long /= std::string(100, 'x');
  const fs::path fine = dir_ / "fine";
  ASSERT_TRUE(os::write_file(fine, "x", os::FileMode::regular));
  std::vector<std::string> seen;
  test::ScopedFileFaults faults([&](test::FileOp, const fs::path& path) -> std::optional<int> {
    if (test::path_text(path).size() > test::kPathLimit) seen.push_back(test::path_text(path));
    return std::nullopt;
  });
  struct Case {
    const char* name;
    std::function<os::OsResult<void>()> call;
  };
  auto done = [](auto result) -> os::OsResult<void> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  const Case cases[] = {
      {"file_info", [&] { return done(os::file_info(too_long)); }},
      {"link_info", [&] { return done(os::link_info(too_long)); }},
      {"open", [&] { return done(os::ReadFile::open(too_long)); }},
      {"read_regular_file", [&] { return done(os::read_regular_file(too_long, 10)); }},
      {"write_file", [&] { return os::write_file(too_long, "x", os::FileMode::regular); }},
      {"append_to_file", [&] { return os::append_to_file(too_long, "x"); }},
      {"create_directories", [&] { return os::create_directories(too_long); }},
      {"rename from", [&] { return os::rename_replacing(too_long, fine); }},
      {"rename onto", [&] { return os::rename_replacing(fine, too_long); }},
      {"remove_file", [&] { return os::remove_file(too_long); }},
      {"remove_directory_all", [&] { return os::remove_directory_all(too_long); }},
      {"list_directory", [&] { return done(os::list_directory(too_long)); }},
      {"clone_to_new_file",
       [&] {
         auto source = os::ReadFile::open(fine);
         if (!source) return os::OsResult<void>(std::unexpected(source.error()));
         return done(os::clone_to_new_file(*source, too_long, os::FileMode::regular));
       }},
      {"try_lock_file", [&] { return done(os::try_lock_file(too_long)); }},
      {"start_process", [&] { return os::start_process(too_long, {}, dir_.path()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.call();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, test::kPathTooLongError) << result.error().text;
    expect_system_error(result.error());
  }
  EXPECT_TRUE(seen.empty()) << seen.size() << " calls reached the seam";
  EXPECT_EQ(test::read_file(fine), "x");
}

// Missing directories are made in a loop, not one call deeper per level:
// a deep tree at once, then a deeper one on top of it.
TEST_F(OsContract, CreatingADeepTree) {
  const fs::path top = dir_ / "t";
  fs::path deep = top;
  for (int level = 0; level < 600; ++level)
    deep /= "d";
  ASSERT_TRUE(os::create_directories(deep));
  for (int level = 0; level < 10; ++level)
    deep /= "e";
  ASSERT_TRUE(os::create_directories(deep));
  EXPECT_TRUE(os::file_info(deep).value_or(os::FileInfo{}).is_directory);
  EXPECT_TRUE(os::create_directories(deep));
  ASSERT_TRUE(os::remove_directory_all(top));
}

// The system would read a path only up to a NUL: "notes\0" would name "notes".
TEST_F(OsContract, TextHoldingNulIsNoPath) {
  EXPECT_EQ(os::path_from_utf8("dir/a.bin").value_or("refused"), fs::path("dir/a.bin"));
  for (const std::string& text : {std::string("notes\0", 6), std::string("..\0x", 4)}) {
    auto path = os::path_from_utf8(text);
    ASSERT_FALSE(path.has_value()) << path->string();
    expect_system_error(path.error());
  }
}

// A file read whole must be a regular file within the cap: a directory or a
// device would block the reader or feed it without end.
TEST_F(OsContract, ReadingWholeTakesOnlyARegularFileWithinTheCap) {
  test::write_file(dir_ / "file", "12345");
  fs::create_directories(dir_ / "dir");
  EXPECT_EQ(os::read_regular_file(dir_ / "file", 5).value_or("refused"), "12345");
  auto large = os::read_regular_file(dir_ / "file", 4);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().text, "file too large");
  EXPECT_FALSE(os::read_regular_file(dir_ / "dir", 100));
  EXPECT_FALSE(os::read_regular_file(dir_ / "missing", 100));
#ifdef _WIN32
  auto device = os::read_regular_file(L"\\\\.\\NUL", 100);
#else
  auto device = os::read_regular_file("/dev/null", 100);
#endif
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().text, "not a regular file");
}

// An open file says which file it is, whatever name opened it: the
// publisher tells the signing key's hard links and the file a walk found by
// this.
TEST_F(OsContract, AnOpenFileTellsWhichFileItIs) {
  test::write_file(dir_ / "a", "12345");
  test::write_file(dir_ / "b", "12345");
  fs::create_hard_link(dir_ / "a", dir_ / "a-too");
  auto info = [&](const char* name) {
    auto file = os::ReadFile::open_regular(dir_ / name);
    EXPECT_TRUE(file) << name;
    auto result = file ? file->info() : std::unexpected(os::OsError{});
    EXPECT_TRUE(result) << name;
    return result.value_or(os::OpenFileInfo{});
  };
  os::OpenFileInfo a = info("a");
  EXPECT_EQ(a.size, 5u);
  EXPECT_FALSE(a.made_by_system);
  EXPECT_EQ(info("a-too").identity, a.identity);
  EXPECT_NE(info("b").identity, a.identity);
  // Refused: "not a regular file" on POSIX; Windows does not even open a
  // directory this way ("Access denied").
  fs::create_directories(dir_ / "dir");
  EXPECT_FALSE(os::ReadFile::open_regular(dir_ / "dir"));
}

// An entry is named as the file system keeps it, whichever of its names
// reaches it: on Windows a short name reaches the entry of the long one.
TEST_F(OsContract, AnEntryIsNamedAsTheFileSystemKeepsIt) {
  fs::create_directories(dir_ / "GameDataFiles");
  test::write_file(dir_ / "launcher.lock", "");
  test::write_file(dir_ / "file~1.bin", "");
  for (const char* name : {"GameDataFiles", "launcher.lock", "file~1.bin"}) {
    SCOPED_TRACE(name);
    auto own = os::long_name(dir_ / name);
    ASSERT_TRUE(own) << own.error().text;
    EXPECT_EQ(*own, fs::path(name));
    if (auto short_form = test::short_name(dir_ / name)) {
      auto reached = os::long_name(dir_ / *short_form);
      ASSERT_TRUE(reached) << *short_form << ": " << reached.error().text;
      EXPECT_EQ(*reached, fs::path(name)) << *short_form;
    }
  }
  auto missing = os::long_name(dir_ / "missing");
  ASSERT_FALSE(missing);
  expect_system_error(missing.error());
}

// A second launcher in the directory finds the lock held, also when it
// names the lock file another way, and holds it once the first lets go. The
// file is made for its owner alone.
TEST_F(OsContract, LockFileHasOneHolderWhateverItsSpelling) {
  fs::create_directories(dir_ / "sub");
  const fs::path lock_file = dir_ / "launcher.lock";
  std::optional<os::FileLock> first;
  {
    auto lock = os::try_lock_file(lock_file);
    ASSERT_TRUE(lock) << lock.error().text;
    ASSERT_TRUE(*lock);
    first.emplace(std::move(**lock));
  }
  for (const fs::path& spelling : {lock_file, dir_ / "sub" / ".." / "launcher.lock"}) {
    SCOPED_TRACE(test::path_text(spelling));
    auto second = os::try_lock_file(spelling);
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_FALSE(*second) << "held twice";
  }
  first.reset();
  auto second = os::try_lock_file(dir_ / "sub" / ".." / "launcher.lock");
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_TRUE(*second);
#ifndef _WIN32
  struct stat status {};
  ASSERT_EQ(::stat(lock_file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
#endif
}

// A lock file that stands from before, open to others, is the owner's
// alone once it has been locked.
TEST_F(OsContract, AnOlderLockFileIsMadeTheOwnersAlone) {
  const fs::path lock_file = dir_ / "launcher.lock";
  test::write_file(lock_file, "");
#ifndef _WIN32
  fs::permissions(lock_file, fs::perms(0644));
#endif
  ASSERT_TRUE(test::others_may_access(lock_file)) << "a new file is open to others here";
  if (!test::can_change_access_of_existing_files(dir_.path())) {
    GTEST_SKIP() << "an access list set on a file that stands is not kept here (Wine)";
  }
  auto lock = os::try_lock_file(lock_file);
  ASSERT_TRUE(lock) << lock.error().text;
  ASSERT_TRUE(*lock);
  EXPECT_FALSE(test::others_may_access(lock_file));
}

// What stands at the lock file's name must be a file of its own, with no
// second name whose permissions the lock's fix-up would change.
TEST_F(OsContract, LockFileThatIsNoFileIsRefused) {
  fs::create_directories(dir_ / "dir");
  auto directory = os::try_lock_file(dir_ / "dir");
  EXPECT_FALSE(directory);
  test::write_file(dir_ / "player.txt", "the player's");
#ifndef _WIN32
  fs::permissions(dir_ / "player.txt", fs::perms(0644));
#endif
  fs::create_hard_link(dir_ / "player.txt", dir_ / "hard.lock");
  auto hard = os::try_lock_file(dir_ / "hard.lock");
  EXPECT_FALSE(hard) << "a lock file with a second name was taken";
#ifndef _WIN32
  EXPECT_EQ(fs::status(dir_ / "player.txt").permissions(), fs::perms(0644));
#endif
  if (!test::can_make_links(dir_.path())) GTEST_SKIP() << "no symbolic links here";
  test::write_file(dir_ / "elsewhere", "");
  fs::create_symlink(dir_ / "elsewhere", dir_ / "link");
  auto link = os::try_lock_file(dir_ / "link");
  EXPECT_FALSE(link);
}

// Files the launcher writes as its own are never written through a link or
// a second name, nor read back as its own: what stands behind them keeps its
// bytes.
TEST_F(OsContract, OwnFilesAreNeverWrittenThroughALinkOrASecondName) {
  test::write_file(dir_ / "player.txt", "the player's");
  test::write_file(dir_ / "source", "a body");
  fs::create_hard_link(dir_ / "player.txt", dir_ / "hard");
  std::vector<std::string> names = {"hard"};
  if (test::can_make_links(dir_.path())) {
    fs::create_symlink(dir_ / "player.txt", dir_ / "link");
    fs::create_symlink(dir_ / "missing.txt", dir_ / "dangling");
    names.insert(names.end(), {"link", "dangling"});
  }
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    for (os::WriteStart start : {os::WriteStart::truncate, os::WriteStart::append}) {
      auto file = os::WriteFile::open(dir_ / name, start);
      EXPECT_FALSE(file) << "opened for writing";
    }
    EXPECT_FALSE(os::append_to_file(dir_ / name, "planted\n"));
    EXPECT_FALSE(os::write_own_file(dir_ / name, "planted\n"));
    auto copied = os::system_copy_file(dir_ / "source", dir_ / name, os::FileMode::regular);
    EXPECT_FALSE(copied && *copied) << "copied onto";
    EXPECT_FALSE(os::ReadFile::open_own(dir_ / name)) << "read as one of the launcher's own";
    EXPECT_EQ(test::read_file(dir_ / "player.txt"), "the player's");
    EXPECT_FALSE(fs::exists(dir_ / "missing.txt"));
  }
}

// A private directory is made for its owner alone, and one that stands is
// taken only when it is a directory of its own that no one else may write.
TEST_F(OsContract, PrivateDirectoryIsTheOwnersAlone) {
  const fs::path made = dir_ / "made";
  ASSERT_TRUE(os::make_private_directory(made));
  EXPECT_TRUE(os::make_private_directory(made)) << "an own directory that stands";
#ifndef _WIN32
  EXPECT_EQ(fs::status(made).permissions(), fs::perms(0700));
  fs::create_directory(dir_ / "readable");
  fs::permissions(dir_ / "readable", fs::perms(0755));
  EXPECT_TRUE(os::make_private_directory(dir_ / "readable"));
  EXPECT_EQ(fs::status(dir_ / "readable").permissions(), fs::perms(0700));
  fs::create_directory(dir_ / "open");
  fs::permissions(dir_ / "open", fs::perms(0777));
  EXPECT_FALSE(os::make_private_directory(dir_ / "open")) << "others may write into it";
#endif
  test::write_file(dir_ / "file", "");
  EXPECT_FALSE(os::make_private_directory(dir_ / "file"));
  EXPECT_FALSE(os::make_private_directory(dir_ / "missing" / "below"));
  if (!test::can_make_links(dir_.path())) GTEST_SKIP() << "no symbolic links here";
  fs::create_directory_symlink(made, dir_ / "link");
  EXPECT_FALSE(os::make_private_directory(dir_ / "link"));
}

TEST_F(OsContract, LinksBelowADirectoryAreRemovedNeverFollowed) {
  if (!test::can_make_links(dir_.path())) GTEST_SKIP() << "no symbolic links here";
  test::TempDir outside;
  test::write_file(outside / "kept.txt", "outside");
  test::write_file(outside / "sub/kept.txt", "outside");
  const fs::path top = dir_ / "top";
  test::write_file(top / "a/b/file.bin", "own");
  fs::create_directory_symlink(outside.path(), top / "dirlink");
  fs::create_directory_symlink(outside / "sub", top / "a/b/deep");
  fs::create_symlink(outside / "kept.txt", top / "a/filelink");
  fs::create_symlink(top / "missing", top / "a/b/dangling");

  ASSERT_TRUE(os::remove_links_below(top));

  for (const char* link : {"dirlink", "a/b/deep", "a/filelink", "a/b/dangling"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(top / link))) << link;
  }
  EXPECT_EQ(test::read_file(top / "a/b/file.bin"), "own");
  EXPECT_EQ(test::read_file(outside / "kept.txt"), "outside");
  EXPECT_EQ(test::read_file(outside / "sub/kept.txt"), "outside");
  fs::create_directory_symlink(top, dir_ / "toplink");
  EXPECT_FALSE(os::remove_links_below(dir_ / "toplink")) << "the top is never followed";
}

}  // namespace
}  // namespace qz
