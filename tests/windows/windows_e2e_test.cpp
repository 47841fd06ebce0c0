// The launcher with what is particular to Windows: other processes that hold
// its files open (a log viewer does not silence it, a file that cannot be
// replaced makes the whole switch roll back), file names that differ only
// in letter case or reach a file by its short name, files of other owners,
// and a running executable that cannot be written over.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/os.h"
#include "support/file_faults.h"
#include "support/http_server.h"
#include "support/release_builders.h"
#include "support/release_signing.h"
#include "support/test_support.h"
#include "update/partial_body.h"
#include "update/plan.h"
#include "update/release_format.h"
#include "update/switch.h"

namespace qz {
namespace {
namespace fs = std::filesystem;

// An open handle to a file, as another program would hold it.
class HeldFile {
 public:
  HeldFile(const fs::path& path, DWORD access, DWORD share)
      : handle_(::CreateFileW(path.c_str(), access, share, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr)) {
    EXPECT_NE(handle_, INVALID_HANDLE_VALUE) << "cannot open " << path;
  }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  // Takes the byte-range lock a launcher takes on its lock file.
  bool lock() {
    OVERLAPPED whole{};
    return ::LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                        &whole) != 0;
  }

 private:
  HANDLE handle_;
};

// Makes the system the owner of `path`, as of what another account made.
// False where the owner does not stay: naming another owner takes the
// restore privilege, which only administrators hold, and Wine gives every
// file the running user as its owner whatever is set.
bool give_to_system(const fs::path& path) {
  HANDLE token = nullptr;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) {
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (::LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &privileges.Privileges[0].Luid)) {
      (void)::AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr,
                                    nullptr);  // checked below
    }
    ::CloseHandle(token);
  }
  PSID system = nullptr;
  if (!::ConvertStringSidToSidW(L"S-1-5-18", &system)) return false;
  std::wstring name = path.native();
  DWORD set = ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                      system, nullptr, nullptr, nullptr);
  ::LocalFree(system);
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (set != ERROR_SUCCESS ||
      ::GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                              nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  bool kept = ::IsWellKnownSid(owner, WinLocalSystemSid);
  ::LocalFree(descriptor);
  return kept;
}

constexpr const char* kNoOtherOwner =
    "no file can be given another owner here (Wine reports the running user as the owner of "
    "every file; on Windows it takes an administrator)";

class WindowsSharing : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(QZ_TEST_LAUNCHER, install_ / "qz-launcher.exe");
    server_.serve_directory("/rel/", release_.path());
    server_.start();
  }

  void publish(const std::string& manifest, const std::vector<test::ReleaseFile>& files) {
    for (const auto& [path, content] : files)
      test::write_file(release_ / path, content);
    test::write_file(release_ / "manifest.json", manifest);
    test::write_file(release_ / "manifest.json.sig", test::signature_text(manifest));
  }

  test::RunResult run() {
    test::RunOptions options;
    options.env = {{"QZ_RELEASES_URL", server_.url("/rel/manifest.json")}};
    options.cwd = records_.path();
    return test::run_program(install_ / "qz-launcher.exe", options);
  }

  fs::path record() const { return records_ / "record"; }

  // Writes `files` into the install directory as release 1, installed; its
  // manifest.
  std::string install_release(const std::vector<test::ReleaseFile>& files) {
    std::string manifest = test::manifest_json("1", files.front().path, files);
    for (const auto& [path, content] : files)
      test::write_file(install_ / path, content);
    test::write_file(install_ / "installed.json", manifest);
    return manifest;
  }

  // Runs the launcher to its end while another program holds `path` open
  // for reading, sharing reading only, as a scanner or a backup tool does;
  // the launcher's log.
  std::string run_while_read(const fs::path& path) {
    HeldFile reader(path, GENERIC_READ, FILE_SHARE_READ);
    auto result = run();
    EXPECT_EQ(result.exit_code, 0);
    return test::read_file(install_ / "launcher.log");
  }

  test::TempDir install_;
  test::TempDir release_;
  test::TempDir records_;
  test::HttpServer server_;
};

TEST_F(WindowsSharing, LogHeldOpenWithFullSharingStillGetsItsLines) {
  std::vector<test::ReleaseFile> files = {{"brassvale.exe", test::recording_game_script(record())}};
  std::string manifest = test::manifest_json("3", files.front().path, files);
  publish(manifest, files);
  test::write_file(install_ / "launcher.log", "earlier\n");
  HeldFile viewer(install_ / "launcher.log", GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);

  auto result = run();

  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(test::read_file(install_ / "launcher.log"),
            "earlier\ndownloading brassvale.exe (" + std::to_string(files[0].content.size()) +
                " bytes)\nrelease 3 ready\n");
  EXPECT_TRUE(test::wait_for_game_record(record()));
}

// A file held for longer than the switch waits for it: the switch rolls
// back whole, and the next start switches what arrived without fetching it
// again.
TEST_F(WindowsSharing, FileHeldOpenMakesTheSwitchRollBackWholeAndKeepWhatArrived) {
  const std::string game = test::recording_game_script(record());
  const std::string old_manifest =
      install_release({{"brassvale.exe", game}, {"data/a.bin", "old a"}, {"data/b.bin", "old b"}});
  std::vector<test::ReleaseFile> new_files = {
      {"brassvale.exe", game}, {"data/a.bin", "new a"}, {"data/b.bin", "new b"}};
  publish(test::manifest_json("2", new_files.front().path, new_files), new_files);

  // Open without FILE_SHARE_DELETE, as a program reading it would: the
  // file can be neither renamed aside nor replaced.
  const std::string log = run_while_read(install_ / "data/b.bin");

  EXPECT_TRUE(
      log.starts_with("downloading data/a.bin (5 bytes)\n"
                      "downloading data/b.bin (5 bytes)\n"
                      "no update, starting what is installed: file error: "))
      << log;
  EXPECT_TRUE(log.ends_with(" (os error 32)\n")) << log;  // ERROR_SHARING_VIOLATION
  EXPECT_EQ(test::read_file(install_ / "data/a.bin"), "old a");
  EXPECT_EQ(test::read_file(install_ / "data/b.bin"), "old b");
  EXPECT_EQ(test::read_file(install_ / "installed.json"), old_manifest);
  // Rolled back whole: no marker asks the next start to undo anything.
  EXPECT_FALSE(fs::exists(install_ / ".update" / "swapping"));
  EXPECT_TRUE(test::wait_for_game_record(record()));

  auto again = run();
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(test::read_file(install_ / "launcher.log").substr(log.size()), "release 2 ready\n");
  EXPECT_EQ(test::read_file(install_ / "data/a.bin"), "new a");
  EXPECT_EQ(test::read_file(install_ / "data/b.bin"), "new b");
}

// A scanner that holds a file without delete sharing for a moment, as the
// switch comes to it, delays the switch and does not end it.
TEST_F(WindowsSharing, FileHeldOpenForAMomentIsSwitchedAfterIt) {
  const std::string game = test::recording_game_script(record());
  install_release({{"brassvale.exe", game}, {"data/a.bin", "old a"}, {"data/b.bin", "old b"}});
  std::vector<test::ReleaseFile> new_files = {
      {"brassvale.exe", game}, {"data/a.bin", "new a"}, {"data/b.bin", "new b"}};
  publish(test::manifest_json("2", new_files.front().path, new_files), new_files);

  // Held from before the launcher starts until a.bin, the path before it,
  // has been moved aside, and a scanner's moment (0.3 s) after that.
  auto reader = std::make_unique<HeldFile>(install_ / "data/b.bin", GENERIC_READ, FILE_SHARE_READ);
  std::thread scanner([&] {
    const fs::path moved_aside = install_ / ".update" / "old" / "data" / "a.bin";
    for (int i = 0; i < 6000 && !fs::exists(moved_aside); ++i)
      ::Sleep(5);
    ::Sleep(300);
    reader.reset();
  });
  auto result = run();
  scanner.join();

  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(
      test::read_file(install_ / "launcher.log"),
      "downloading data/a.bin (5 bytes)\ndownloading data/b.bin (5 bytes)\nrelease 2 ready\n");
  EXPECT_EQ(test::read_file(install_ / "data/a.bin"), "new a");
  EXPECT_EQ(test::read_file(install_ / "data/b.bin"), "new b");
  EXPECT_TRUE(test::wait_for_game_record(record()));
}

// A backup tool or a scanner that has the lock file open for reading,
// sharing reading only, is not a launcher: the update runs and the game
// starts.
TEST_F(WindowsSharing, ReaderOfTheLockFileIsNoLauncher) {
  std::vector<test::ReleaseFile> files = {{"brassvale.exe", test::recording_game_script(record())}};
  publish(test::manifest_json("6", files.front().path, files), files);
  const std::string log = run_while_read(install_ / "launcher.lock");
  EXPECT_EQ(log, "downloading brassvale.exe (" + std::to_string(files[0].content.size()) +
                     " bytes)\nrelease 6 ready\n");
  EXPECT_TRUE(test::wait_for_game_record(record()));
}

// A lock file of another account, held by it, is not the launchers' lock:
// the update does not run without the launcher's own, one line says why,
// and the installed game starts.
TEST_F(WindowsSharing, LockFileOfAnotherOwnerHeldByItIsNoLauncher) {
  std::vector<test::ReleaseFile> files = {{"brassvale.exe", test::recording_game_script(record())}};
  const std::string manifest = test::manifest_json("1", files.front().path, files);
  test::write_file(install_ / "brassvale.exe", files.front().content);
  test::write_file(install_ / "installed.json", manifest);
  test::write_file(install_ / "launcher.lock", "");
  if (!give_to_system(install_ / "launcher.lock")) GTEST_SKIP() << kNoOtherOwner;
  HeldFile other(install_ / "launcher.lock", GENERIC_READ,
                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_TRUE(other.lock());

  auto result = run();

  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(test::read_file(install_ / "launcher.log"),
            "no update, starting what is installed: file error: cannot take the lock "
            "launcher.lock: the file belongs to another user\n");
  EXPECT_TRUE(server_.request_targets().empty());
  EXPECT_TRUE(test::wait_for_game_record(record()));
}

// A work directory of another owner is not the launcher's: a switch marker
// and a backup in it are never put back, and the installed game starts.
TEST_F(WindowsSharing, WorkDirectoryOfAnotherOwnerIsNeverPutBack) {
  std::vector<test::ReleaseFile> files = {{"brassvale.exe", test::recording_game_script(record())}};
  const std::string manifest = test::manifest_json("1", files.front().path, files);
  test::write_file(install_ / "brassvale.exe", files.front().content);
  test::write_file(install_ / "installed.json", manifest);
  publish(manifest, files);
  ASSERT_TRUE(os::make_private_directory(install_ / ".update"));
  test::write_file(install_ / ".update" / "swapping", "");
  const std::string planted = test::recording_game_script(records_ / "planted");
  test::write_file(install_ / ".update" / "old" / "brassvale.exe", planted);
  if (!give_to_system(install_ / ".update")) GTEST_SKIP() << kNoOtherOwner;

  auto result = run();

  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(test::read_file(install_ / "brassvale.exe"), files.front().content);
  EXPECT_TRUE(test::wait_for_game_record(record()));
  EXPECT_FALSE(fs::exists(records_ / "planted"));
}

// A release that changes only the case of paths keeps the files: the case
// variants are one file, never moved aside and deleted as a dropped path.
TEST_F(WindowsSharing, ReleaseChangingOnlyLetterCaseKeepsTheFiles) {
  const std::string game = test::recording_game_script(record());
  install_release(
      {{"brassvale.exe", game}, {"data/same.bin", "same"}, {"data/changed.bin", "old"}});
  std::vector<test::ReleaseFile> new_files = {
      {"brassvale.exe", game}, {"Data/Same.BIN", "same"}, {"DATA/CHANGED.bin", "new"}};
  std::string new_manifest = test::manifest_json("2", new_files.front().path, new_files);
  publish(new_manifest, new_files);

  auto result = run();

  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(test::read_file(install_ / "launcher.log"),
            "downloading DATA/CHANGED.bin (3 bytes)\nrelease 2 ready\n");
  EXPECT_EQ(test::read_file(install_ / "data/same.bin"), "same");
  EXPECT_EQ(test::read_file(install_ / "data/changed.bin"), "new");
  EXPECT_EQ(test::read_file(install_ / "installed.json"), new_manifest);
  EXPECT_FALSE(fs::exists(install_ / ".update"));
  EXPECT_TRUE(test::wait_for_game_record(record()));
}

// A game whose full path is 260 characters or more (in an install directory
// shorter than that, which is the game's working directory) is started by
// its extended form where the system starts such paths (long paths enabled);
// elsewhere, Wine among them, the line says why the game did not start.
TEST_F(WindowsSharing, GameWithAPathOverMaxPathStartsOrTheLineSaysWhy) {
  std::string game;
  while (install_.path().native().size() + game.size() < 300)
    game += "a-folder-of-the-game/";
  game += "brassvale.exe";
  std::vector<test::ReleaseFile> files = {{game, test::recording_game_script(record())}};
  publish(test::manifest_json("5", game, files), files);

  auto result = run();

  const std::string log = test::read_file(install_ / "launcher.log");
  const std::string ready = "downloading " + game + " (" + std::to_string(files[0].content.size()) +
                            " bytes)\nrelease 5 ready\n";
  ASSERT_TRUE(log.starts_with(ready)) << log;
  if (log == ready) {
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(test::wait_for_game_record(record()));
  } else {
    EXPECT_TRUE(log.starts_with(ready + "cannot start ")) << log;
    EXPECT_TRUE(
        log.ends_with("; the path is longer than 259 characters, which Windows starts "
                      "only where long paths are enabled\n"))
        << log;
    EXPECT_EQ(result.exit_code, 1);
  }
}

// The lock is the directory's lock file itself: a launcher started through
// `other_spelling` of `install` while the lock is held there meets it, says
// so and starts no game.
void expect_lock_met_through(const fs::path& install, const fs::path& other_spelling,
                             const std::string& releases_url, const fs::path& cwd,
                             const fs::path& record) {
  auto held = os::try_lock_file(install / "launcher.lock");
  ASSERT_TRUE(held && *held) << "the test cannot take the lock";
  test::RunOptions options;
  options.env = {{"QZ_RELEASES_URL", releases_url}};
  options.cwd = cwd;
  auto result = test::run_program(other_spelling / "qz-launcher.exe", options);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(test::read_file(install / "launcher.log"),
            "another launcher is updating this installation\n");
  EXPECT_FALSE(fs::exists(record));
}

// Another drive letter mapped onto the same directory. scripts/test-windows
// maps QZ_TEST_SECOND_DRIVE onto the directory QZ_TEST_SECOND_DRIVE_TARGET
// (Wine keeps its drives as links in the prefix, which a Windows program
// cannot make).
TEST_F(WindowsSharing, LockIsMetThroughAnotherDriveLetter) {
  const char* drive = std::getenv("QZ_TEST_SECOND_DRIVE");
  const char* target = std::getenv("QZ_TEST_SECOND_DRIVE_TARGET");
  if (drive == nullptr || target == nullptr) {
    GTEST_SKIP() << "needs a second drive letter onto one directory (scripts/test-windows)";
  }
  const std::string name = "lock-" + std::to_string(::GetCurrentProcessId());
  const fs::path install = fs::path(target) / name;
  fs::create_directories(install);
  fs::copy_file(QZ_TEST_LAUNCHER, install / "qz-launcher.exe");
  std::vector<test::ReleaseFile> files = {{"brassvale.exe", test::recording_game_script(record())}};
  publish(test::manifest_json("4", "brassvale.exe", files), files);

  expect_lock_met_through(install, fs::path(std::string(drive) + "\\") / name,
                          server_.url("/rel/manifest.json"), records_.path(), record());
  EXPECT_TRUE(server_.request_targets().empty());
  std::error_code ignored;
  (void)fs::remove_all(install, ignored);  // in a directory of the build, removed with it
}

// The 8.3 short spelling of the install directory.
TEST_F(WindowsSharing, LockIsMetThroughTheShortPath) {
  const fs::path install = install_ / "install directory with a long name";
  fs::create_directories(install);
  fs::copy_file(QZ_TEST_LAUNCHER, install / "qz-launcher.exe");
  std::wstring short_form(MAX_PATH, L'\0');
  DWORD length = ::GetShortPathNameW(install.c_str(), short_form.data(),
                                     static_cast<DWORD>(short_form.size()));
  ASSERT_GT(length, 0u);
  ASSERT_LT(length, short_form.size());
  short_form.resize(length);
  if (fs::path(short_form).filename() == install.filename()) {
    GTEST_SKIP() << "this volume keeps no short names";
  }
  std::vector<test::ReleaseFile> files = {{"brassvale.exe", test::recording_game_script(record())}};
  publish(test::manifest_json("4", "brassvale.exe", files), files);

  expect_lock_met_through(install, fs::path(short_form), server_.url("/rel/manifest.json"),
                          records_.path(), record());
  EXPECT_TRUE(server_.request_targets().empty());
}

// A release that spells the launcher's own files or an installed directory
// by their short names reaches them as the long names would: it is refused
// before anything is fetched, and no installed file goes. A path of the
// installed release that spells a listed file by its short name is that
// file, not one the new release drops.
TEST_F(WindowsSharing, ShortNamesReachNoLauncherFileAndNoInstalledFile) {
  const std::string game = test::recording_game_script(record());
  fs::create_directories(install_ / "GameDataFiles");
  test::write_file(install_ / "launcher.lock", "");
  // The work directory stands only while a launcher runs: its short name is
  // taken from one made elsewhere (Wine derives a short name from the long
  // one; NTFS numbers them, "_UPDAT~1" in a directory of no like names).
  test::TempDir elsewhere;
  fs::create_directories(elsewhere / ".update");
  const auto work = test::short_name(elsewhere / ".update");
  const auto lock = test::short_name(install_ / "launcher.lock");
  const auto data = test::short_name(install_ / "GameDataFiles");
  if (!work || !lock || !data) GTEST_SKIP() << "this volume keeps no short names";

  const struct {
    const char* name;
    std::string installed_path;  // of x.bin in installed.json
    std::string listed;          // the path of x.bin's new bytes
  } cases[] = {
      {"work directory", "GameDataFiles/x.bin", *work + "/swapping"},
      {"lock file", "GameDataFiles/x.bin", *lock},
      {"installed directory", "GameDataFiles/x.bin", *data + "/x.bin"},
      {"installed path spelled short", *data + "/x.bin", "GameDataFiles/x.bin"},
  };
  // Written once: the game that a case started may still be running at the
  // next, and a running program cannot be written over.
  test::write_file(install_ / "brassvale.exe", game);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(install_ / "GameDataFiles/x.bin", "old x");
    const std::vector<test::ReleaseFile> installed_files = {{"brassvale.exe", game},
                                                            {c.installed_path, "old x"}};
    const std::string old_manifest = test::manifest_json("1", "brassvale.exe", installed_files);
    test::write_file(install_ / "installed.json", old_manifest);
    fs::remove(install_ / "launcher.log");
    fs::remove(record());
    const std::vector<test::ReleaseFile> new_files = {{"brassvale.exe", game}, {c.listed, "new x"}};
    publish(test::manifest_json("2", "brassvale.exe", new_files), new_files);

    auto result = run();

    EXPECT_EQ(result.exit_code, 0);
    const std::string log = test::read_file(install_ / "launcher.log");
    if (c.listed.find('~') != std::string::npos) {
      EXPECT_EQ(log, "no update, starting what is installed: unsafe path in manifest: " + c.listed +
                         "\n");
      EXPECT_EQ(test::read_file(install_ / "GameDataFiles/x.bin"), "old x");
      EXPECT_EQ(test::read_file(install_ / "installed.json"), old_manifest);
    } else {
      EXPECT_EQ(log, "downloading GameDataFiles/x.bin (5 bytes)\nrelease 2 ready\n");
      EXPECT_EQ(test::read_file(install_ / "GameDataFiles/x.bin"), "new x");
    }
    EXPECT_TRUE(fs::is_regular_file(install_ / "launcher.lock"));
    EXPECT_TRUE(test::wait_for_game_record(record()));
  }
}

// The end of the process at a cut point, thrown by the fault hook.
struct ProcessEnd {};

// A switch that replaces the launcher's own executable, cut off before each
// of its steps that change the disk (in this process, by unwinding out of
// the step as SwitchFaults does: nothing outside can end a Wine process at a
// chosen call), and then the launcher that stands in the install directory
// started: when it is the new one that the switch moved in, the recovery
// must put the previous one back while it runs from that file, which Windows
// never lets anyone write over. The start finishes in release 2, whole.
TEST_F(WindowsSharing, SwitchReplacingTheLauncherCutAtEveryStepIsUndoneWhileItRuns) {
  const std::string launcher = test::read_file(QZ_TEST_LAUNCHER);
  const std::string game = test::recording_game_script(record());
  // Both run: a program ignores what is appended to it.
  const std::vector<test::ReleaseFile> old_files = {{"qz-launcher.exe", launcher + "release 1"},
                                                    {"brassvale.exe", game},
                                                    {"data/a.bin", "old a"}};
  const std::vector<test::ReleaseFile> new_files = {{"qz-launcher.exe", launcher + "release 2"},
                                                    {"brassvale.exe", game},
                                                    {"data/a.bin", "new a"}};
  const std::string old_json = test::manifest_json("1", "brassvale.exe", old_files);
  const std::string new_json = test::manifest_json("2", "brassvale.exe", new_files);
  publish(new_json, new_files);
  auto installed = read_manifest_bytes(old_json);
  auto manifest = read_manifest_bytes(new_json);
  ASSERT_TRUE(installed && manifest);

  int n = 1;
  for (; n < 100; ++n) {
    SCOPED_TRACE(::testing::Message() << "cut before step " << n);
    test::TempDir install;
    for (const auto& [path, content] : old_files)
      test::write_file(install / path, content);
    test::write_file(install / "installed.json", old_json);
    auto plan = plan_update(*manifest, install.path());
    ASSERT_TRUE(plan);
    for (const Entry* entry : *plan) {
      const std::string& body =
          entry->path == "qz-launcher.exe" ? new_files[0].content : new_files[2].content;
      ASSERT_TRUE(
          test::stage_body(install.path(), *entry, body, release_file_mode(*entry, *manifest)));
    }
    bool cut = false;
    {
      int count = 0;
      test::ScopedFileFaults faults([&](test::FileOp op, const fs::path&) -> std::optional<int> {
        if (test::changes_disk(op) && ++count == n) throw ProcessEnd{};
        return std::nullopt;
      });
      try {
        (void)switch_release(install.path(), *manifest, *plan, *installed, new_json);
      } catch (const ProcessEnd&) {
        cut = true;
      }
    }
    if (!cut) break;

    // Cut between its two moves, the launcher is at neither name: the
    // player starts another copy.
    fs::path program = install / "qz-launcher.exe";
    if (!fs::exists(program)) {
      program = install / "spare-launcher.exe";
      fs::copy_file(QZ_TEST_LAUNCHER, program);
    }
    test::RunOptions options;
    options.env = {{"QZ_RELEASES_URL", server_.url("/rel/manifest.json")}};
    options.cwd = records_.path();
    auto result = test::run_program(program, options);

    EXPECT_EQ(result.exit_code, 0);
    const std::string log = test::read_file(install / "launcher.log");
    EXPECT_TRUE(log.ends_with("release 2 ready\n") || log.empty()) << log;
    for (const auto& [path, content] : new_files)
      EXPECT_EQ(test::read_file(install / path), content) << path;
    EXPECT_EQ(test::read_file(install / "installed.json"), new_json);
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(n, 1);
  EXPECT_LT(n, 100) << "the switch never ran out of steps";
}

}  // namespace
}  // namespace qz
