// --exclude patterns against relative paths: named rows, each reported.
#include "release/exclude.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qz::release {
namespace {

struct Row {
  std::string name;
  std::string pattern;
  std::string path;
  bool directory = false;
  bool excluded = false;
};

TEST(ExcludePatterns, MatchLikeTheGlobsPublishersKnow) {
  const std::vector<Row> rows = {
      {"a directory pattern at the top", ".git/", ".git", true, true},
      {"a directory pattern at any depth", ".git/", "tools/.git", true, true},
      {"a directory pattern never matches a file", ".git/", ".git", false, false},
      {"an extension at the top", "*.pdb", "game.pdb", false, true},
      {"an extension at any depth", "*.pdb", "bin/x64/game.pdb", false, true},
      {"an extension is not a suffix of another", "*.pdb", "game.pdbx", false, false},
      {"a name pattern matches directories too", "cache", "data/cache", true, true},
      {"a question mark is one character", "save?.dat", "save1.dat", false, true},
      {"a question mark is not two", "save?.dat", "save10.dat", false, false},
      {"an anchored pattern is matched from the top", "data/*.tmp", "data/a.tmp", false, true},
      {"an anchored pattern stays at the top", "data/*.tmp", "x/data/a.tmp", false, false},
      {"a star stays within a name", "data/*", "data/maps/a", false, false},
      {"two stars cross directories", "data/**/*.tmp", "data/maps/deep/a.tmp", false, true},
      {"two stars match no directory too", "data/**/*.tmp", "data/a.tmp", false, true},
      {"a leading slash anchors a plain name", "/readme.txt", "docs/readme.txt", false, false},
      {"a leading slash matches at the top", "/readme.txt", "readme.txt", false, true},
      {"the case counts", "*.PDB", "game.pdb", false, false},
      {"a Windows separator anchors as '/' does", "data\\*.tmp", "data/a.tmp", false, true},
      {"a Windows separator stays at the top", "data\\*.tmp", "x/data/a.tmp", false, false},
      {"a trailing Windows separator matches directories", "logs\\", "logs", true, true},
      {"a trailing Windows separator matches no file", "logs\\", "logs", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ExcludePattern(row.pattern).matches(row.path, row.directory), row.excluded);
  }
}

}  // namespace
}  // namespace qz::release
