// A second launcher started in the same install directory while the first
// one updates it, at chosen moments of that update: the second one says so
// and leaves, or (started when the first is nearly done) runs after it; the
// directory must end with a whole release that matches installed.json, and
// every game that was started must have seen a whole release. Another user
// who can read the directory cannot stop a launcher.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_server.h"
#include "support/release_builders.h"
#include "support/release_signing.h"
#include "support/test_support.h"

namespace qz {
namespace {
namespace fs = std::filesystem;

using Files = std::map<std::string, std::string>;

const std::vector<std::string> kReleasePaths = {"bin/game.exe", "data/a.bin",     "data/b.bin",
                                                "data/c.bin",   "data/d/new.bin", "installed.json"};

std::string manifest_for(const std::string& version, const Files& files) {
  std::vector<test::ReleaseFile> listed;
  for (const auto& [path, content] : files)
    listed.push_back({path, content});
  return test::manifest_json(version, "bin/game.exe", listed);
}

// The game: records, at its start, every file of either release that it
// finds (name and content, each NUL-terminated) into records/{first argument}.
std::string snapshot_game(const fs::path& records) {
  std::string script = "#!/bin/sh\nout='" + records.string() + "'/\"$1\"\n{ for f in";
  for (const std::string& path : kReleasePaths)
    script += " " + path;
  script +=
      "; do if [ -f \"$f\" ]; then printf '%s\\0' \"$f\"; cat \"$f\"; printf '\\0'; fi; done; }"
      " > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n";
  return script;
}

Files parse_snapshot(const std::string& text) {
  Files files;
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
    fields.push_back(text.substr(start, end - start));
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2)
    files[fields[i]] = fields[i + 1];
  return files;
}

Files on_disk(const fs::path& install) {
  Files files;
  for (const std::string& path : kReleasePaths) {
    std::error_code error;
    if (fs::is_regular_file(install / path, error)) files[path] = test::read_file(install / path);
  }
  return files;
}

// Polls for an event that another process brings about; fails the test
// rather than hang when it never comes.
bool wait_until(const std::function<bool()>& happened) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!happened()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::size_t lines_equal_to(const std::string& log, const std::string& line) {
  std::size_t count = 0;
  std::size_t start = 0;
  for (std::size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1)
    count += log.compare(start, end - start, line) == 0 ? 1 : 0;
  return count;
}

// The process running `program` that is stopped, if there is one.
std::optional<pid_t> stopped_process_of(const fs::path& program) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    if (fs::read_symlink(entry.path() / "exe", error) != program || error) continue;
    std::ifstream stat_file(entry.path() / "stat");
    std::string stat;
    std::getline(stat_file, stat);
    std::size_t close = stat.rfind(") ");
    if (close != std::string::npos && close + 2 < stat.size() &&
        (stat[close + 2] == 'T' || stat[close + 2] == 't')) {
      return static_cast<pid_t>(std::stoi(name));
    }
  }
  return std::nullopt;
}

enum class Moment { together, during_downloads, at_switch, at_switch_second_offline };

struct RaceCase {
  const char* name;
  Moment moment;
};

void PrintTo(const RaceCase& c, std::ostream* out) {
  *out << c.name;
}

class LauncherRace : public ::testing::TestWithParam<RaceCase> {};

TEST_P(LauncherRace, EndsWithAWholeReleaseAndStartsWholeReleases) {
  const Moment moment = GetParam().moment;
  if (moment == Moment::at_switch || moment == Moment::at_switch_second_offline) {
    if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not available";
  }
  test::TempDir install;
  test::TempDir release;
  test::TempDir records;
  const std::string game = snapshot_game(records.path());
  // The update replaces a.bin, adds d/new.bin, drops c.bin and keeps b.bin.
  Files old_files = {{"bin/game.exe", game},
                     {"data/a.bin", "old a"},
                     {"data/b.bin", "same"},
                     {"data/c.bin", "old c"}};
  Files new_files = {{"bin/game.exe", game},
                     {"data/a.bin", "new a!"},
                     {"data/b.bin", "same"},
                     {"data/d/new.bin", "new d"}};
  const std::string old_manifest = manifest_for("1", old_files);
  const std::string new_manifest = manifest_for("2", new_files);
  for (const auto& [path, content] : old_files)
    test::write_file(install / path, content, content == game);
  test::write_file(install / "installed.json", old_manifest);
  const fs::path launcher = install / "qz-launcher";
  fs::copy_file(QZ_TEST_LAUNCHER, launcher);
  for (const auto& [path, content] : new_files)
    test::write_file(release / path, content);
  test::write_file(release / "manifest.json", new_manifest);
  test::write_file(release / "manifest.json.sig", test::signature_text(new_manifest));
  old_files["installed.json"] = old_manifest;
  new_files["installed.json"] = new_manifest;

  test::HttpServer server;
  server.serve_directory("/rel/", release.path());
  if (moment == Moment::during_downloads) server.hold("/rel/data/a.bin");
  server.start();

  test::RunOptions first_options;
  first_options.env = {{"QZ_RELEASES_URL", server.url("/rel/manifest.json")}};
  first_options.args = {"first"};
  fs::path first_program = launcher;
  if (moment == Moment::at_switch || moment == Moment::at_switch_second_offline) {
    // Stopped right after its third rename inside the switch: the two
    // downloads were renamed into their kept bodies, and those into
    // staging, before it.
    first_program = "/usr/bin/strace";
    first_options.args = {"-f",
                          "-qq",
                          "-o",
                          "/dev/null",
                          "-e",
                          "trace=rename,renameat,renameat2",
                          "-e",
                          "inject=rename,renameat,renameat2:signal=STOP:when=7",
                          launcher.string(),
                          "first"};
  }
  test::RunOptions second_options = first_options;
  second_options.args = {"second"};
  if (moment == Moment::at_switch_second_offline) {
    second_options.env = {{"QZ_RELEASES_URL", "http://127.0.0.1:1/rel/manifest.json"}};
  }

  test::RunResult first_result;
  test::RunResult second_result;
  std::atomic<bool> second_done = false;
  std::atomic<bool> first_done = false;
  std::thread first([&] {
    first_result = test::run_program(first_program, first_options);
    first_done = true;
  });
  std::thread second;
  auto start_second = [&] {
    second = std::thread([&] {
      second_result = test::run_program(launcher, second_options);
      second_done = true;
    });
  };
  auto count_requests = [&](const std::string& target) {
    auto targets = server.request_targets();
    return std::count(targets.begin(), targets.end(), target);
  };

  switch (moment) {
    case Moment::together:
      start_second();
      break;
    case Moment::during_downloads:
      EXPECT_TRUE(wait_until([&] { return count_requests("/rel/data/a.bin") >= 1; }));
      start_second();
      EXPECT_TRUE(wait_until([&] { return second_done.load(); }));
      server.release_held();
      break;
    case Moment::at_switch:
    case Moment::at_switch_second_offline: {
      // Stopped with the marker standing, a.bin and d/new.bin moved in and
      // c.bin not yet moved aside. The tracer also stops it briefly at its
      // start and at every rename, so what is on disk tells the moment.
      std::optional<pid_t> stopped;
      EXPECT_TRUE(wait_until([&] {
        Files now = on_disk(install.path());
        return fs::exists(install / ".update/swapping") && now["data/a.bin"] == "new a!" &&
               now.contains("data/d/new.bin") && now.contains("data/c.bin") &&
               (stopped = stopped_process_of(launcher)).has_value();
      }));
      start_second();
      EXPECT_TRUE(wait_until([&] { return second_done.load(); }));
      // Until it goes on: a SIGCONT that comes before the tracer has made it
      // stop is lost.
      if (stopped) {
        EXPECT_TRUE(wait_until([&] {
          ::kill(*stopped, SIGCONT);
          return !fs::exists(install / "data/c.bin") || first_done;
        }));
      }
      break;
    }
  }
  first.join();
  second.join();

  const std::string log = test::read_file(install / "launcher.log");
  EXPECT_EQ(first_result.exit_code, 0) << first_result.err;
  // Started together, the second may find the first already done.
  const bool second_ran = moment == Moment::together && second_result.exit_code == 0;
  if (!second_ran) {
    EXPECT_EQ(second_result.exit_code, 1) << second_result.err;
    EXPECT_EQ(lines_equal_to(log, "another launcher is updating this installation"), 1) << log;
    EXPECT_EQ(count_requests("/rel/manifest.json"), 1);
  }
  Files left = on_disk(install.path());
  EXPECT_TRUE(left == old_files || left == new_files) << testing::PrintToString(left) << "\nlog:\n"
                                                      << log;
  EXPECT_FALSE(fs::exists(install / ".update"));
  std::vector<const char*> started = {"first"};
  if (second_ran) started.push_back("second");
  for (const char* which : started) {
    SCOPED_TRACE(which);
    ASSERT_TRUE(wait_until([&] { return fs::exists(records / which); }));
    Files seen = parse_snapshot(test::read_file(records / which));
    EXPECT_TRUE(seen == old_files || seen == new_files) << testing::PrintToString(seen);
  }
  // A launcher that left created no game: its record can never appear.
  if (!second_ran) {
    EXPECT_FALSE(fs::exists(records / "second"));
  }
}

INSTANTIATE_TEST_SUITE_P(Moments, LauncherRace,
                         ::testing::Values(RaceCase{"Together", Moment::together},
                                           RaceCase{"DuringTheDownloads", Moment::during_downloads},
                                           RaceCase{"AtTheSwitchMarker", Moment::at_switch},
                                           RaceCase{"AtTheSwitchMarkerSecondOffline",
                                                    Moment::at_switch_second_offline}),
                         [](const auto& info) { return std::string(info.param.name); });

// Another user who can read the install directory takes a shared flock on
// it, and on the lock file if it could open it: the launcher goes its way.
TEST(LauncherLock, AnotherUserCannotHoldIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  test::TempDir install;
  test::TempDir records;
  fs::permissions(install.path(), fs::perms(0755));
  fs::copy_file(QZ_TEST_LAUNCHER, install / "qz-launcher");
  test::write_file(install / "brassvale.exe", test::recording_game_script(records / "record"),
                   true);
  // A launcher made the lock file before.
  test::write_file(install / "launcher.lock", "");
  fs::permissions(install / "launcher.lock", fs::perms(0600));

  int ready[2];
  int release[2];
  // Not inherited by the launcher, which would keep them open.
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only what is safe after fork: system calls, then _exit.
    ::close(ready[0]);
    ::close(release[1]);
    char held = 'n';
    if (::setgid(nobody->pw_gid) == 0 && ::setuid(nobody->pw_uid) == 0) {
      int dir = ::open(install.path().c_str(), O_RDONLY | O_DIRECTORY);
      if (dir >= 0 && ::flock(dir, LOCK_SH) == 0) held = 'y';
      int file = ::open((install.path() / "launcher.lock").c_str(), O_RDONLY);
      if (file >= 0 && ::flock(file, LOCK_SH | LOCK_NB) == 0) held = 'f';
    }
    (void)!::write(ready[1], &held, 1);
    char end;
    (void)!::read(release[0], &end, 1);  // until the test closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char held = 0;
  EXPECT_EQ(::read(ready[0], &held, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(held, 'y') << "n: nobody could not lock the directory; f: nobody locked the lock file";

  test::RunResult result;
  std::atomic<bool> done = false;
  std::thread launcher([&] {
    test::RunOptions options;
    options.env = {{"QZ_RELEASES_URL", "x"}};
    result = test::run_program(install / "qz-launcher", options);
    done = true;
  });
  // Were the launcher held, it would go on only once the other user lets go.
  EXPECT_TRUE(wait_until([&] { return done.load(); }));
  ::close(release[1]);
  launcher.join();
  int status = 0;
  ::waitpid(child, &status, 0);

  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(test::read_file(install / "launcher.log")
                  .starts_with("no update, starting what is installed: network error: x: "));
  EXPECT_TRUE(test::wait_for_game_record(records / "record"));
}

}  // namespace
}  // namespace qz
