/*
 * Checks the steps of a launcher run: choosing the release URL, finding the install directory and
 * starting the game. The URL tests change a process-wide environment variable, which a guard
 * object puts back. The start tests launch real files from a temporary directory and judge the
 * outcome by the record the game leaves and by launcher.log.
 */
#include "launcher/launcher_run.h"

#include <gtest/gtest.h>

#include "launcher/game_start.h"
#include "launcher/release_config.h"
#include "platform/os.h"
#include "support/test_support.h"

namespace qz {
namespace {

// Sets QZ_RELEASES_URL for one test and restores it afterwards.
class ReleasesUrlVariable {
 public:
  ReleasesUrlVariable() : old_(os::unicode_env_var("QZ_RELEASES_URL")) {}
  ~ReleasesUrlVariable() { test::set_env_var("QZ_RELEASES_URL", old_); }
  void set(const std::string& value) { test::set_env_var("QZ_RELEASES_URL", value); }
  void unset() { test::set_env_var("QZ_RELEASES_URL", std::nullopt); }

 private:
  // Empty when the variable was not set, in which case the destructor unsets it again.
  std::optional<std::string> old_;
};

TEST(ResolveReleaseUrl, UsesVariableOnlyWhenUsable) {
  ReleasesUrlVariable variable;
  const std::string fallback(default_releases_url());
  variable.unset();
  EXPECT_EQ(resolve_release_url(), fallback);
  variable.set("");
  EXPECT_EQ(resolve_release_url(), fallback);
  // One undecodable part makes the whole value unusable; it is not repaired or cut.
  variable.set("https://h/" + std::string(test::kNotUnicode) + "/manifest.json");
  EXPECT_EQ(resolve_release_url(), fallback);
  variable.set(" x ");  // used unchanged, not trimmed or checked
  EXPECT_EQ(resolve_release_url(), " x ");
  variable.set("https://h/ä/manifest.json?q=1");
  EXPECT_EQ(resolve_release_url(), "https://h/ä/manifest.json?q=1");
}

TEST(ResolveInstallDir, IsTheExecutablesDirectory) {
  auto dir = resolve_install_dir();
  // The running executable is the test program itself, so its own file must be in the directory
  // returned.
  EXPECT_TRUE(std::filesystem::exists(dir / ("qz_unit_tests" + std::string(test::kProgramSuffix))))
      << dir;
}

TEST(StartGame, RunsSubdirectoryGameInInstallDir) {
  test::TempDir dir;
  test::write_file(dir / "bin/game.exe", test::recording_game_script(dir / "record"), true);
  EXPECT_TRUE(start_game(dir.path(), "bin/game.exe"));
  // The game is a separate process, so its record may appear only after start_game has returned.
  auto record = test::wait_for_game_record(dir / "record");
  ASSERT_TRUE(record);
  // The working directory is the install directory, not the bin directory that holds the game.
  EXPECT_EQ(record->cwd, dir.path());
  EXPECT_FALSE(std::filesystem::exists(dir / "launcher.log"));
}

TEST(StartGame, LogsWhyGameCannotStart) {
  test::TempDir dir;
  test::write_file(dir / "not-executable.exe", "data");
  EXPECT_FALSE(start_game(dir.path(), "missing.exe"));
  EXPECT_FALSE(start_game(dir.path(), "not-executable.exe"));
  // Both failures are in the log in call order, so the second start appended to it. Code 2 is the
  // system's error for a file that does not exist.
  EXPECT_EQ(test::read_file(dir / "launcher.log"),
            "cannot start " + test::path_text(dir / "missing.exe") + ": " +
                os::error_from_code(2).text + "\ncannot start " +
                test::path_text(dir / "not-executable.exe") + ": " +
                os::error_from_code(test::kNotAProgramError).text + "\n");
}

}  // namespace
}  // namespace qz
