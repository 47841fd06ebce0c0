#include "update/short_names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/release_builders.h"
#include "support/test_platform.h"
#include "support/test_support.h"

namespace qz {
namespace {
namespace fs = std::filesystem;

// Manifest paths are compared by the names the file system keeps. A name
// that only holds a '~' is its own (on POSIX every name is); a short name
// that reaches an entry of another long name is refused, since the launcher
// would take it for another file.
TEST(ShortNames, PathsAreComparedByTheNamesTheFileSystemKeeps) {
  test::TempDir install;
  test::write_file(install / "GameDataFiles" / "x~1.bin", "x");
  test::write_file(install / "launcher.lock", "");
  fs::create_directories(install / ".update" / "new");
  auto check = [&](const std::string& path) {
    return check_spelled_as_on_disk(install.path(),
                                    Manifest{"2", 1, path, {test::entry_for(path, "x")}});
  };

  for (const std::string path : {"GameDataFiles/x~1.bin", "GameDataFiles//./x~1.bin",
                                 "New~Folder/y.bin", "GameDataFiles/x~2.bin/z"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(spelled_on_disk(install.path(), path),
              path.find("//") != std::string::npos ? "GameDataFiles/x~1.bin" : path);
    EXPECT_TRUE(check(path));
  }

  const std::optional<std::string> data = test::short_name(install / "GameDataFiles");
  const std::optional<std::string> lock = test::short_name(install / "launcher.lock");
  const std::optional<std::string> work = test::short_name(install / ".update");
  if (!data || !lock || !work) return;  // no short names on this volume
  EXPECT_EQ(spelled_on_disk(install.path(), *data + "/x~1.bin"), "GameDataFiles/x~1.bin");
  EXPECT_EQ(spelled_on_disk(install.path(), *work + "/new/" + *data + "/a"),
            ".update/new/" + *data + "/a");
  for (const std::string& path : {*data + "/x~1.bin", *lock, *work + "/swapping"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(check(path), std::unexpected(UpdateError::UnsafePath(path)));
  }
}

}  // namespace
}  // namespace qz
