// The names a Windows player's file system can hold, and the version texts
// a log line can carry: tables of named rows, each reported on its own.
#include "update/windows_names.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "update/release_format.h"

namespace qz {
namespace {

// One path with the exact text expected for it; `name` only labels the row in a failure.
struct NameRow {
  std::string name;
  std::string path;
  // The reason given, or nothing when Windows holds the path.
  std::optional<std::string> problem;
};

// Each segment of a path is judged by itself: some rows put the fault in a directory, and a device
// message quotes only the segment, so logs/NUL.tar.gz is reported as NUL.tar.gz. Device names
// match in any letter case, and neither an extension nor a blank before it makes them ordinary
// names.
TEST(WindowsNames, EachNameIsJudgedAsWindowsWouldOpenIt) {
  // The common end of the messages about a character; a printable one is named as itself, a
  // control character only as such.
  const std::string forbidden = ", which Windows does not allow in a name";
  const std::string device = " is a device name on Windows, where opening it reaches the device";
  const std::vector<NameRow> rows = {
      {"plain names", "bin/game.exe", std::nullopt},
      {"non-ASCII names", "data/Ärger über Öl.txt", std::nullopt},
      {"leading dots and inner dots", ".config/a..b/...x", std::nullopt},
      {"empty and dot segments are the path rule's", "a//./b/", std::nullopt},
      {"less-than", "a<b", "the character <" + forbidden},
      {"greater-than in a directory", "x>y/file", "the character >" + forbidden},
      {"double quote", "say \"hi\"", "the character \"" + forbidden},
      {"bar", "a|b", "the character |" + forbidden},
      {"question mark", "what?.txt", "the character ?" + forbidden},
      {"asterisk", "*.pdb", "the character *" + forbidden},
      {"colon", "a:b", "the character :" + forbidden},
      {"backslash", "a\\b", "the character \\" + forbidden},
      {"tab", "a\tb", "a control character" + forbidden},
      {"line feed", "a\nb", "a control character" + forbidden},
      {"escape", "x\x1b[31m", "a control character" + forbidden},
      {"DEL is allowed", "a\x7f", std::nullopt},
      {"trailing dot", "readme.",
       "a name ending in a dot, which Windows drops, so the game would not find the file"},
      {"trailing blank in a directory", "data /x",
       "a name ending in a blank, which Windows drops, so the game would not find the file"},
      {"CON", "CON", "CON" + device},
      {"aux with an extension", "aux.txt", "aux.txt" + device},
      {"NUL with two extensions", "logs/NUL.tar.gz", "NUL.tar.gz" + device},
      {"prn with a blank before the extension", "Prn .log", "Prn .log" + device},
      {"COM1", "com1", "com1" + device},
      {"LPT9 in a directory", "LPT9/readme", "LPT9" + device},
      {"COM superscript one", "COM\xC2\xB9.txt", "COM\xC2\xB9.txt" + device},
      {"lpt superscript three", "lpt\xC2\xB3", "lpt\xC2\xB3" + device},
      {"CONOUT$", "conout$", "conout$" + device},
      {"COM0 is no device", "COM0", std::nullopt},
      {"COM10 is no device", "COM10", std::nullopt},
      {"LPT superscript four is no device", "LPT\xE2\x81\xB4", std::nullopt},
      {"a device name inside a name", "console.txt", std::nullopt},
      {"a name of 255 units", std::string(255, 'a'), std::nullopt},
      {"a name of 256 units", std::string(256, 'a'),
       "a name longer than the 255 UTF-16 units Windows allows"},
      {"255 two-byte letters are 255 units",
       [] {
         std::string name;
         // 255 times U+00E9 is 510 bytes of UTF-8 but 255 UTF-16 units, so this row fails if the
         // limit is counted in bytes.
         for (int i = 0; i < 255; ++i)
           name += "\xC3\xA9";
         return name;
       }(),
       std::nullopt},
      {"a path at the limit",
       [] {
         std::string path;
         // Each folder adds 201 units with its slash. With the limit of 32491 that the message
         // below names, 161 folders make 32361 units and the last name fills the other 130. No
         // name comes near 255 units, so only the length of the whole path is tested.
         while (path.size() + 201 <= kManifestPathUnits)
           path += std::string(200, 'd') + "/";
         return path + std::string(kManifestPathUnits - path.size(), 'f');
       }(),
       std::nullopt},
      {"a path one unit over the limit",
       [] {
         std::string path;
         while (path.size() + 201 <= kManifestPathUnits)
           path += std::string(200, 'd') + "/";
         // One more unit makes the last name 131 long, still a permitted name, so the length of
         // the path is the only fault to report.
         return path + std::string(kManifestPathUnits - path.size() + 1, 'f');
       }(),
       "longer than the 32491 UTF-16 units a path of a release may have on Windows"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(windows_name_problem(row.path), row.problem);
  }
}

// Paths clash when Windows would reach the same entry through both, whatever their letter case,
// doubled or trailing slashes and "." segments. The directories that a path needs take part as
// well as the listed paths themselves.
TEST(WindowsNames, PathsThatWindowsTakesForOneNameClash) {
  const std::vector<std::string> paths = {"Readme.txt", "data/x", "readme.txt", "DATA",
                                          "a/b",        "A//B/",  "maps/./one", "Maps/one"};
  auto clashes = windows_name_clashes(paths);
  // The parents a and A, or maps and Maps, also differ in case, but add no clash of their own to
  // the four. The assertion ends the test here on another count, before an index below could run
  // past the end.
  ASSERT_EQ(clashes.size(), 4u);
  EXPECT_EQ(clashes[0].first, "Readme.txt");
  EXPECT_EQ(clashes[0].second, "readme.txt");
  EXPECT_FALSE(clashes[0].directory);
  // DATA is listed as a path of its own, while data/x needs a directory `data`. The listed path
  // comes first and the directory second, although data/x stands earlier in the list; `directory`
  // marks this kind of clash.
  EXPECT_EQ(clashes[1].first, "DATA");
  EXPECT_EQ(clashes[1].second, "data");
  EXPECT_TRUE(clashes[1].directory);
  EXPECT_EQ(clashes[2].second, "A//B/");
  EXPECT_EQ(clashes[3].second, "Maps/one");
  // b/a shares its last name with `a` but lies in another directory, and `ab` merely begins with
  // it, so neither clashes.
  EXPECT_TRUE(windows_name_clashes(std::vector<std::string>{"a", "b/a", "ab"}).empty());
  // Windows' own letter-case table, beyond ASCII.
  EXPECT_EQ(windows_name_clashes(std::vector<std::string>{"Ärger.txt", "ärger.txt"}).size(), 1u);
  // The lower-case word ends in ς, not σ. Lowering each Σ to σ would leave the last letters
  // different, so the comparison has to bring all three forms together.
  EXPECT_EQ(windows_name_clashes(std::vector<std::string>{"ΣΊΣΥΦΟΣ", "σίσυφος"}).size(), 1u);
}

struct VersionRow {
  std::string name;
  std::string version;
  std::optional<std::string> problem;
};

// A version must be valid UTF-8 of 1 to 64 characters, without a blank at either end and without a
// character that breaks the line or changes how it is shown. The messages name such a character by
// its code point and so do not carry it into the output themselves.
TEST(VersionTexts, AVersionFitsOneLogLine) {
  // U+2028 and U+202E come under the same wording as the control characters: one separates lines,
  // the other reverses the order in which the text is displayed.
  const std::string breaks = ", which would break or disguise the launcher's log line";
  const std::vector<VersionRow> rows = {
      {"a plain version", "1.0", std::nullopt},
      {"semantic version with build", "2.14.3-beta.2+build.20261216", std::nullopt},
      {"non-ASCII and inner blanks", "Frühling 2026", std::nullopt},
      {"64 characters", std::string(64, '9'), std::nullopt},
      {"64 two-byte characters",
       [] {
         std::string s;
         // 64 times U+00E9 takes 128 bytes, so the limit must count characters and not bytes.
         for (int i = 0; i < 64; ++i)
           s += "\xC3\xA9";
         return s;
       }(),
       std::nullopt},
      {"empty", "", "the version is empty"},
      {"65 characters", std::string(65, '9'),
       "the version is 65 characters long, more than the 64 that suit a log line"},
      {"100,000 characters", std::string(100000, 'v'),
       "the version is 100000 characters long, more than the 64 that suit a log line"},
      {"a line feed", "1.0\nrelease 9.9 ready",
       "the version holds the control character U+000A" + breaks},
      {"a carriage return", "1.0\r", "the version holds the control character U+000D" + breaks},
      {"a terminal escape", "\x1b[2J1.0",
       "the version holds the control character U+001B" + breaks},
      {"DEL", "1.0\x7f", "the version holds the control character U+007F" + breaks},
      {"a C1 control", "1.0\xC2\x85", "the version holds the control character U+0085" + breaks},
      {"a line separator", "1.0\xE2\x80\xA8",
       "the version holds the control character U+2028" + breaks},
      {"a right-to-left override",
       "\xE2\x80\xAE"
       "0.1",
       "the version holds the control character U+202E" + breaks},
      {"a leading blank", " 1.0", "the version begins or ends with a blank"},
      {"a trailing blank", "1.0 ", "the version begins or ends with a blank"},
      {"not UTF-8", "1.0\xff", "the version is not valid UTF-8"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Both sides are optionals, so a row that expects no problem fails on any text that comes
    // back, even an empty one.
    EXPECT_EQ(version_problem(row.version), row.problem);
  }
}

}  // namespace
}  // namespace qz
