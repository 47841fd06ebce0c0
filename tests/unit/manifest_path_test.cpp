/*
 * Pins how a path from a manifest is checked, split, joined and compared. A path has to pass
 * check_manifest_path before join_manifest_path takes it, and both leave its spelling alone;
 * split_manifest_path, named_segments and manifest_path_key take plain text, unchecked. Empty and
 * "." segments disappear only in named_segments and in the key, so two spellings of one file
 * compare equal while messages and joined paths keep what was written.
 */
#include "update/manifest_path.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

#include <string_view>
#include <vector>

namespace qz {
namespace {

TEST(CheckManifestPath, AcceptsAndRefuses) {
  // A "." segment is refused only in first place and ".." in any place. It has to be the whole
  // segment: "...", "..a" and "a..b" pass below.
  const char* refused[] = {"",
                           "a\\b",
                           "C:game.exe",
                           "a:b",
                           "dir/file.txt:stream",
                           "/a",
                           "//server/share/a",
                           ".",
                           "./a",
                           "..",
                           "../a",
                           "a/../b",
                           "a/..",
                           "/"};
  for (const char* path : refused) {
    auto result = check_manifest_path(path);
    ASSERT_FALSE(result.has_value()) << path;
    EXPECT_EQ(result.error(), UpdateError::UnsafePath(path));
  }
  const char* accepted[] = {"a/.",
                            "a/./b",
                            "...",
                            "..a",
                            "a..b",
                            "a//b",
                            "a/",
                            ".update/new/x",
                            "installed.json",
                            ".cfg",
                            "dir/my file.txt",
                            "ä/ö.bin",
                            "bin/game.exe"};
  for (const char* path : accepted) {
    auto result = check_manifest_path(path);
    ASSERT_TRUE(result.has_value()) << path;
    EXPECT_EQ(result->text(), path);
  }
}

// The system reads a path only up to a NUL: "notes\0" would name "notes" and
// "..\0" the parent directory.
TEST(CheckManifestPath, RefusesNul) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length, so "\0"sv is one byte long. As plain C strings these
  // would end at their NUL.
  for (std::string_view path : {"notes\0"sv, "..\0"sv, "a\0/b"sv, "\0"sv}) {
    auto result = check_manifest_path(path);
    ASSERT_FALSE(result.has_value()) << testing::PrintToString(std::string(path));
    EXPECT_EQ(result.error(), UpdateError::UnsafePath(std::string(path)));
  }
}

TEST(CheckManifestPath, MessageCarriesPathAsWritten) {
  EXPECT_EQ(check_manifest_path("../x").error().message(), "unsafe path in manifest: ../x");
}

TEST(JoinManifestPath, AppendsAsWritten) {
  // The check's result is dereferenced untested, so pass only paths the check accepts.
  auto join = [](const char* dir, const char* path) {
    return test::path_text(join_manifest_path(dir, *check_manifest_path(path)));
  };
  // The separator a join inserts is the system's own.
#ifdef _WIN32
  const std::string sep = "\\";
#else
  const std::string sep = "/";
#endif
  EXPECT_EQ(join("/inst", "data/maps/a.bin"), "/inst" + sep + "data/maps/a.bin");
  // A directory that already ends in a separator gets no second one, and an empty one gets none at
  // all, which keeps the result relative.
  EXPECT_EQ(join("/inst/", "data/maps/a.bin"), "/inst/data/maps/a.bin");
  EXPECT_EQ(join("", "a/./b"), "a/./b");
  EXPECT_EQ(join("inst", "a//b"), "inst" + sep + "a//b");
}

TEST(SplitManifestPath, KeepsEverySegment) {
  using Segments = std::vector<std::string_view>;
  EXPECT_EQ(split_manifest_path("a"), Segments({"a"}));
  EXPECT_EQ(split_manifest_path("a/b"), Segments({"a", "b"}));
  // There is one segment more than there are slashes: three slashes give four segments, two of
  // them empty.
  EXPECT_EQ(split_manifest_path("a//b/"), Segments({"a", "", "b", ""}));
  EXPECT_EQ(split_manifest_path("/a"), Segments({"", "a"}));
  EXPECT_EQ(split_manifest_path(""), Segments({""}));
  // Splitting this text would give six segments; the two "named" ones are left once the empty one
  // and the three "." are dropped.
  EXPECT_EQ(named_segments("./a//./b/."), Segments({"a", "b"}));
}

TEST(ManifestPathKey, EqualAsPaths) {
  for (NameFolding folding : {NameFolding::exact, NameFolding::windows}) {
    auto key = [&](std::string_view path) { return manifest_path_key(path, folding); };
    EXPECT_EQ(key("a//b"), key("a/b"));
    EXPECT_EQ(key("a/./b/"), key("a/b"));
    EXPECT_EQ(key("a/."), key("a"));
    // A trailing blank or dot belongs to the name, under the Windows folding as well.
    EXPECT_NE(key("a/b "), key("a/b"));
    EXPECT_NE(key("a/b."), key("a/b"));
    EXPECT_NE(key("a.b"), key("a/b"));
  }
  EXPECT_EQ(manifest_path_key("a//b", NameFolding::exact), "a/b");
}

TEST(ManifestPathKey, LetterCaseByTheFoldingAskedFor) {
  struct Case {
    const char* name;
    std::string a;
    std::string b;
    bool one_file_on_windows;
  };
  const Case cases[] = {
      {"ASCII", "A/b", "a/b", true},
      {"umlaut", "DATA/Ärger.BIN", "data/ärger.bin", true},
      {"sigma, small and final", "ΣΊΣΥΦΟΣ", "σίσυφος", true},
      {"sigma everywhere", "Σ/σ", "ς/Σ", true},
      {"beyond the plane", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", false},  // U+10400/28
      // One letter for one letter, nothing else normalised (the
      // extended-length paths take every name as written).
      {"precomposed and decomposed", "\xC3\xA4", "a\xCC\x88", false},
      {"sharp s and ss", "straße", "strasse", false},
  };
  for (const Case& c : cases) {
    // Compared with the flag, so a pair marked false has to keep two different keys.
    EXPECT_EQ(manifest_path_key(c.a, NameFolding::windows) ==
                  manifest_path_key(c.b, NameFolding::windows),
              c.one_file_on_windows)
        << c.name;
    EXPECT_NE(manifest_path_key(c.a, NameFolding::exact),
              manifest_path_key(c.b, NameFolding::exact))
        << c.name;
  }
}

}  // namespace
}  // namespace qz
