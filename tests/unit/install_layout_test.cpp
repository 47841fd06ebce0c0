#include "update/install_layout.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace qz {
namespace {
namespace fs = std::filesystem;

TEST(InstallLayout, Names) {
  const fs::path dir = "/games/brassvale";
  EXPECT_EQ(install_layout::installed_manifest(dir), "/games/brassvale/installed.json");
  EXPECT_EQ(install_layout::log_file(dir), "/games/brassvale/launcher.log");
  EXPECT_EQ(install_layout::work_dir(dir), "/games/brassvale/.update");
  EXPECT_EQ(install_layout::staging_dir(dir), "/games/brassvale/.update/new");
  EXPECT_EQ(install_layout::backup_dir(dir), "/games/brassvale/.update/old");
  EXPECT_EQ(install_layout::switch_marker(dir), "/games/brassvale/.update/swapping");
  EXPECT_EQ(install_layout::temp_installed_manifest(dir),
            "/games/brassvale/.update/installed.json");
  auto path = *check_manifest_path("bin//game.exe");
  // The separator a join inserts is the system's; the manifest path's own
  // stay as written.
#ifdef _WIN32
  const std::string sep = "\\";
#else
  const std::string sep = "/";
#endif
  const std::string base = "/games/brassvale" + sep;
  EXPECT_EQ(test::path_text(install_layout::target(dir, path)), base + "bin//game.exe");
  EXPECT_EQ(test::path_text(install_layout::staged(dir, path)),
            base + ".update" + sep + "new" + sep + "bin//game.exe");
  EXPECT_EQ(test::path_text(install_layout::backup(dir, path)),
            base + ".update" + sep + "old" + sep + "bin//game.exe");

  // A partial body is named by its digest, in lower case whatever the
  // manifest's case, so that it can only grow into that content.
  const std::string listed = std::string(32, 'A') + std::string(32, 'f');
  const std::string digest = std::string(32, 'a') + std::string(32, 'f');
  EXPECT_EQ(install_layout::partial_dir(dir), "/games/brassvale/.update/partial");
  EXPECT_EQ(install_layout::partial_body(dir, listed, os::FileMode::regular),
            "/games/brassvale/.update/partial/" + digest);
  EXPECT_EQ(install_layout::partial_validator(dir, listed, os::FileMode::regular),
            "/games/brassvale/.update/partial/" + digest + ".validator");
  EXPECT_EQ(install_layout::partial_body(dir, listed, os::FileMode::executable),
            "/games/brassvale/.update/partial/" + digest + "-x");
}

}  // namespace
}  // namespace qz
