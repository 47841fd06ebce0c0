// The real launcher executable, copied into a temporary install directory,
// starting a small recording game.
#ifndef _WIN32
#include <unistd.h>
#endif

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/os.h"
#include "support/test_support.h"

namespace qz {
namespace {
namespace fs = std::filesystem;

class LauncherGameStart : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    fs::copy_file(QZ_TEST_LAUNCHER, launcher());
    // The record lives outside the install directory so that the game can
    // write it even when the install directory is read-only.
    fs::create_directory(records_ / "out");
    fs::permissions(records_.path(), fs::perms::all);
    fs::permissions(records_ / "out", fs::perms::all);
  }

  fs::path launcher() const { return dir_ / "qz-launcher"; }
  fs::path record() const { return records_ / "out" / "record"; }
  fs::path log() const { return dir_ / "launcher.log"; }

  void install_game(const char* name = "brassvale.exe") {
    test::write_file(dir_ / name, test::recording_game_script(record()), true);
  }

  // Nothing answers on port 1: the update fails fast without leaving the machine.
  test::RunResult run(std::vector<std::string> args = {}, std::optional<test::UserId> run_as = {},
                      std::optional<std::string> url = "http://127.0.0.1:1/manifest.json") {
    test::RunOptions options;
    options.args = std::move(args);
    options.env = {{"QZ_RELEASES_URL", url}};
    options.cwd = records_.path();
    options.run_as = run_as;
    return test::run_program(launcher(), options);
  }

  test::TempDir dir_;
  test::TempDir records_;
};

TEST_F(LauncherGameStart, PassesArgumentsAndInstallDirectory) {
  install_game();
  auto result = run({"-window", "two words"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  auto game = test::wait_for_game_record(record());
  ASSERT_TRUE(game);
  EXPECT_EQ(game->args, (std::vector<std::string>{"-window", "two words"}));
  EXPECT_EQ(game->cwd, dir_.path());
}

// Each argument reaches the game as the launcher received it, whatever a
// command line makes of blanks, quotes and backslashes (Windows joins the
// arguments into one text that the game splits again).
TEST_F(LauncherGameStart, PassesEveryArgumentExactly) {
  install_game();
  const std::vector<std::string> args = {"two words", "say \"hi\"", "trail\\", "a\\\\b\\\"c",
                                         "",          "tab\there",  "\"",      "\\\\server\\x y\\",
                                         "Grüße"};
  EXPECT_EQ(run(args).exit_code, 0);
  auto game = test::wait_for_game_record(record());
  ASSERT_TRUE(game);
  EXPECT_EQ(game->args, args);
}

TEST_F(LauncherGameStart, PassesNoArgumentsWhenGivenNone) {
  install_game();
  EXPECT_EQ(run().exit_code, 0);
  auto game = test::wait_for_game_record(record());
  ASSERT_TRUE(game);
  EXPECT_TRUE(game->args.empty());
}

TEST_F(LauncherGameStart, NothingInstalledIsLoggedAndExitsWithOne) {
  test::write_file(log(), "earlier run\n");
  auto result = run({"-x"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  std::string contents = test::read_file(log());
  EXPECT_TRUE(contents.starts_with("earlier run\n")) << contents;
  // The default game is not named: it was never there.
  EXPECT_TRUE(contents.ends_with("\nnothing is installed yet\n")) << contents;
  EXPECT_EQ(contents.find("brassvale.exe"), std::string::npos) << contents;
}

TEST_F(LauncherGameStart, ReadOnlyInstallDirectoryLosesLogButStartsGame) {
#ifdef _WIN32
  GTEST_SKIP() << "under Wine, as root, permission bits make no directory read-only";
#else
  install_game();
  std::optional<test::UserId> run_as;
  // Permission bits do not stop root: run as an unprivileged user then.
  if (::geteuid() == 0) run_as = 65534;
  fs::permissions(dir_.path(),
                  fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  auto result = run({"a"}, run_as);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  auto game = test::wait_for_game_record(record());
  ASSERT_TRUE(game);
  EXPECT_EQ(game->args, std::vector<std::string>{"a"});
  EXPECT_FALSE(fs::exists(log()));
#endif
}

TEST_F(LauncherGameStart, UnusableReleasesUrlVariableFallsBackToDefault) {
  install_game();
  const std::optional<std::string> unusable[] = {
      std::nullopt, "", "http://h/" + std::string(test::kNotUnicode) + "/manifest.json"};
  for (const auto& url : unusable) {
    fs::remove(log());
    EXPECT_EQ(run({}, {}, url).exit_code, 0);
    // Whatever the failure of the request, it names the default URL.
    std::string contents = test::read_file(log());
    EXPECT_TRUE(contents.starts_with("no update, starting what is installed: network error: " +
                                     std::string(QZ_TEST_DEFAULT_URL) + ": "))
        << contents;
  }
}

}  // namespace
}  // namespace qz
