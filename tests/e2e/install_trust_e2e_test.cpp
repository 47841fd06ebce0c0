// Another account that may only create entries in the install directory (a
// world-writable sticky folder, as a game folder shared by the users of one
// PC can be) plants entries at the launcher's names, and the player's
// launcher runs after it: nothing planted is moved in, started, followed or
// taken for the lock. The player is `nobody`, the planter another uid; the
// test itself runs as root to be both.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_server.h"
#include "support/release_builders.h"
#include "support/release_signing.h"
#include "support/test_support.h"

namespace qz {
namespace {
namespace fs = std::filesystem;

constexpr test::UserId kPlayer = 65534;  // nobody
constexpr test::UserId kPlanter = 4242;

// Gives a tree to a user, links themselves and not what they lead to.
void give_to(const fs::path& top, test::UserId user) {
  ASSERT_EQ(::lchown(top.c_str(), user, user), 0) << top;
  if (!fs::is_directory(fs::symlink_status(top))) return;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0) << entry.path();
  }
}

// A process of another user holding an exclusive flock on a file it made,
// until the object goes away.
class ForeignHold {
 public:
  ForeignHold(const fs::path& file, test::UserId user) {
    int ready[2];
    // Not inherited by the launcher, which would keep them open.
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release_, O_CLOEXEC) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      // Only what is safe after fork: system calls, then _exit.
      ::close(ready[0]);
      ::close(release_[1]);
      char held = 'n';
      if (::setgid(user) == 0 && ::setuid(user) == 0) {
        ::umask(0);
        int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0666);
        if (fd >= 0 && ::flock(fd, LOCK_EX) == 0) held = 'y';
      }
      (void)!::write(ready[1], &held, 1);
      char end;
      (void)!::read(release_[0], &end, 1);  // until the test closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release_[0]);
    if (::read(ready[0], &held_, 1) != 1) held_ = 0;
    ::close(ready[0]);
  }
  ForeignHold(const ForeignHold&) = delete;
  ForeignHold& operator=(const ForeignHold&) = delete;
  ~ForeignHold() {
    ::close(release_[1]);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
  }
  bool held() const { return held_ == 'y'; }

 private:
  int release_[2] = {-1, -1};
  pid_t child_ = -1;
  char held_ = 0;
};

class TwoAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    fs::permissions(install_.path(), fs::perms(01777));
    fs::permissions(records_.path(), fs::perms(0777));
    fs::copy_file(QZ_TEST_LAUNCHER, install_ / "qz-launcher");
    fs::permissions(install_ / "qz-launcher", fs::perms(0755));
    server_.serve_directory("/rel/", release_.path());
    server_.start();
  }

  // Release 1, installed by the player; release 2, published, differs in
  // one data file.
  void install_release_1() {
    test::write_file(install_ / "bin/game.exe", game_, true);
    test::write_file(install_ / "data/a.bin", "a of release 1");
    test::write_file(install_ / "installed.json", manifest("1", "a of release 1"));
    for (const char* name : {"bin", "data", "installed.json"})
      give_to(install_ / name, kPlayer);
    const std::string published = manifest("2", "a of release 2");
    test::write_file(release_ / "bin/game.exe", game_);
    test::write_file(release_ / "data/a.bin", "a of release 2");
    test::write_file(release_ / "manifest.json", published);
    test::write_file(release_ / "manifest.json.sig", test::signature_text(published));
  }

  std::string manifest(const std::string& version, const std::string& a) const {
    return test::manifest_json(version, "bin/game.exe",
                               {{"bin/game.exe", game_}, {"data/a.bin", a}});
  }

  // Runs a shell script in the install directory as the planter.
  void plant(const std::string& script) {
    test::RunOptions options;
    options.args = {"-c", "umask 0; " + script};
    options.cwd = install_.path();
    options.run_as = kPlanter;
    auto result = test::run_program("/bin/sh", options);
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }

  test::RunResult run_as_player(const std::string& url) {
    test::RunOptions options;
    options.env = {{"QZ_RELEASES_URL", url}};
    options.cwd = records_.path();
    options.run_as = kPlayer;
    return test::run_program(install_ / "qz-launcher", options);
  }

  std::string release_url() const { return server_.url("/rel/manifest.json"); }

  std::string log() const {
    return fs::exists(install_ / "launcher.log") ? test::read_file(install_ / "launcher.log") : "";
  }

  // The player's game, and only it, was started.
  void expect_own_game_started() {
    EXPECT_TRUE(test::wait_for_game_record(records_ / "record")) << log();
    EXPECT_FALSE(fs::exists(records_ / "planted")) << "the planted program ran as the player";
    EXPECT_EQ(test::read_file(install_ / "bin/game.exe"), game_);
  }

  test::TempDir install_;
  test::TempDir release_;
  test::TempDir records_;
  test::HttpServer server_;
  const std::string game_ = test::recording_game_script(records_ / "record");
};

// The planter's marker and "backup" of the game would be put back by the
// start-up recovery and started as the player's game.
TEST_F(TwoAccounts, PlantedMarkerAndBackupAreNeverPutBack) {
  install_release_1();
  test::write_file(records_ / "planted.sh",
                   "#!/bin/sh\ntouch '" + (records_ / "planted").string() + "'\n");
  plant("mkdir -m 0777 -p .update/old/bin && touch .update/swapping && cp '" +
        (records_ / "planted.sh").string() +
        "' .update/old/bin/game.exe && chmod 0777 .update/old/bin/game.exe");

  auto result = run_as_player("x");

  EXPECT_EQ(result.exit_code, 0);
  expect_own_game_started();
  EXPECT_NE(log().find("no update, starting what is installed: file error: .update is not the "
                       "launcher's own: it belongs to another user"),
            std::string::npos)
      << log();
}

// A sticky work directory of the planter's, which the launcher cannot
// empty, with a link where the partial bodies go: the files of the link's
// target would be removed as bodies no plan needs.
TEST_F(TwoAccounts, LinkAtThePartialBodiesNeverEmptiesItsTarget) {
  install_release_1();
  test::TempDir victim;
  test::write_file(victim / "saves/slot1.sav", "the player's save");
  test::write_file(victim / "notes.txt", "the player's notes");
  fs::permissions(victim.path(), fs::perms(0755));
  give_to(victim.path(), kPlayer);
  plant("mkdir .update && chmod 1777 .update && ln -s '" + victim.path().string() +
        "' .update/partial");

  auto result = run_as_player(release_url());

  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(test::read_file(victim / "saves/slot1.sav"), "the player's save");
  EXPECT_EQ(test::read_file(victim / "notes.txt"), "the player's notes");
  expect_own_game_started();
  EXPECT_NE(log().find(".update is not the launcher's own"), std::string::npos) << log();
  EXPECT_EQ(test::read_file(install_ / "installed.json"), manifest("1", "a of release 1"));
}

// Whatever the planter puts at the lock file's name is never taken for "no
// lock" (two launchers would switch at once) nor for another launcher (the
// game would never start): the update does not run, and the game starts.
TEST_F(TwoAccounts, LockFileThatIsNotTheLaunchersOwnStopsOnlyTheUpdate) {
  install_release_1();
  struct Case {
    const char* name;
    const char* script;
    bool hold = false;
  };
  const Case cases[] = {
      {"directory", "mkdir launcher.lock"},
      {"pipe", "mkfifo launcher.lock"},
      {"dangling link", "ln -s /nonexistent/launcher.lock launcher.lock"},
      {"link to the player's file", "ln -s data/a.bin launcher.lock"},
      {"file of the planter's, held", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(install_ / "launcher.log");
    fs::remove_all(install_ / "launcher.lock");
    fs::remove(records_ / "record");
    std::optional<ForeignHold> hold;
    if (c.hold) {
      hold.emplace(install_ / "launcher.lock", kPlanter);
      ASSERT_TRUE(hold->held());
    } else {
      plant(c.script);
    }

    auto result = run_as_player(release_url());

    EXPECT_EQ(result.exit_code, 0);
    expect_own_game_started();
    EXPECT_NE(log().find("no update, starting what is installed: file error: cannot take the "
                         "lock launcher.lock: "),
              std::string::npos)
        << log();
    EXPECT_EQ(test::read_file(install_ / "installed.json"), manifest("1", "a of release 1"));
    EXPECT_EQ(test::read_file(install_ / "data/a.bin"), "a of release 1");
  }
}

}  // namespace
}  // namespace qz
