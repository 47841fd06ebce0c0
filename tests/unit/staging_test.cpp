/*
 * Pins how a manifest path becomes a download URL and how a downloaded body becomes a file under
 * .update/new. The first two tests compare strings only. The others share a fixture: each builds
 * an Entry from a path and its content, passes it to stage_file with a body, then checks the
 * result and the disk. Together they fix the order of work, which is size and digest first, then
 * the path, then the write, so a refused body leaves no .update directory behind.
 */
#include "update/staging.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include <string>

#include "support/release_builders.h"
#include "support/test_support.h"
#include "update/digest.h"

namespace qz {
namespace {
namespace fs = std::filesystem;

TEST(FileUrl, Examples) {
  struct Case {
    const char* release_url;
    const char* path;
    const char* url;
  };
  // The release URL is kept through its last '/' and the encoded path is appended. Without a '/'
  // the whole text is kept and one is added, so "manifest.json" gives "manifest.json/a.bin".
  // Slashes in the path stay as they are, even doubled or trailing, and other text is encoded byte
  // by byte: the two bytes C3 A4 become %C3%A4.
  const Case cases[] = {
      {"https://h/r/manifest.json", "data/my file#1.bin", "https://h/r/data/my%20file%231.bin"},
      {"https://h/r/manifest.json", "\xC3\xA4.txt", "https://h/r/%C3%A4.txt"},
      {"https://h/r/manifest.json", "a~b-c_d.e", "https://h/r/a~b-c_d.e"},
      {"https://h/r/manifest.json", "a+b", "https://h/r/a%2Bb"},
      {"https://h/r/manifest.json", "100%/x?y", "https://h/r/100%25/x%3Fy"},
      {"https://h/r/manifest.json", "a//b", "https://h/r/a//b"},
      {"https://h/r/manifest.json", "a/", "https://h/r/a/"},
      {"https://h/r/manifest.json", "AZaz09", "https://h/r/AZaz09"},
      {"https://h/r/", "a.bin", "https://h/r/a.bin"},
      {"manifest.json", "a.bin", "manifest.json/a.bin"},
      {"", "a.bin", "/a.bin"},
      // Text only: a '/' in the query string is the last one.
      {"https://h/r/m.json?sig=a/b", "a.bin", "https://h/r/m.json?sig=a/a.bin"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file_url(c.release_url, c.path), c.url) << c.release_url << " + " << c.path;
  }
}

TEST(EncodeSegment, EncodesEveryByteOutsideTheUnreservedSet) {
  std::string all;
  // The counter is an int because a char could not reach 256 to end the loop. Byte 0 is included,
  // so the encoder must go by the string's length and not stop at a NUL.
  for (int byte = 0; byte < 256; ++byte)
    all.push_back(static_cast<char>(byte));
  std::string encoded = encode_segment(all);
  std::string expected;
  for (int byte = 0; byte < 256; ++byte) {
    // In the default C locale isalnum accepts only ASCII letters and digits, so bytes from 128 up
    // take the encoding branch.
    if (std::isalnum(byte) || byte == '-' || byte == '.' || byte == '_' || byte == '~') {
      expected.push_back(static_cast<char>(byte));
    } else {
      // Room for '%', two hex digits and the terminating NUL: byte 10 gives "%0A".
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", byte);
      expected += hex;
    }
  }
  EXPECT_EQ(encoded, expected);
}

class StageFile : public ::testing::Test {
 protected:
  // Size and digest are those of `content`; a test gets a mismatch by handing stage_file a
  // different body.
  static Entry entry_for(std::string path, std::string_view content) {
    return test::entry_for(std::move(path), content);
  }
  // Some tests have a local variable named `staged` that hides this method within its scope.
  fs::path staged(std::string_view path) const { return install_ / ".update" / "new" / path; }

  test::TempDir install_;
};

TEST_F(StageFile, WritesAMatchingBodyUnderTheStagingDirectory) {
  ASSERT_TRUE(stage_file(install_.path(), entry_for("data/maps/a.bin", "map"), "map"));
  EXPECT_EQ(test::read_file(staged("data/maps/a.bin")), "map");

  // An empty file is staged too, with its directories.
  ASSERT_TRUE(stage_file(install_.path(), entry_for("x/y/empty", ""), ""));
  EXPECT_EQ(fs::file_size(staged("x/y/empty")), 0u);

  // A path listed twice: the later body replaces the earlier one.
  ASSERT_TRUE(stage_file(install_.path(), entry_for("data/maps/a.bin", "second"), "second"));
  EXPECT_EQ(test::read_file(staged("data/maps/a.bin")), "second");
  // Staging leaves the installed tree alone: data/ exists only below .update/new.
  EXPECT_FALSE(fs::exists(install_ / "data"));
}

TEST_F(StageFile, PassesTheFileMode) {
  ASSERT_TRUE(
      stage_file(install_.path(), entry_for("game.exe", "MZ"), "MZ", os::FileMode::executable));
  // No mode is passed here, so this also checks that the default leaves the file not executable.
  ASSERT_TRUE(stage_file(install_.path(), entry_for("data.bin", "d"), "d"));
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no permission that makes a file runnable";
#else
  struct stat status {};
  ASSERT_EQ(::stat(staged("game.exe").c_str(), &status), 0);
  EXPECT_TRUE(status.st_mode & S_IXUSR);
  ASSERT_EQ(::stat(staged("data.bin").c_str(), &status), 0);
  EXPECT_FALSE(status.st_mode & S_IXUSR);
#endif
}

TEST_F(StageFile, BodyThatDoesNotMatchNeverReachesTheDisk) {
  const std::string body = "release body";
  std::string changed = body;
  // Flips the lowest bit, turning 'r' into 's'. The length stays 12, so only the digest can tell
  // the bodies apart.
  changed[0] ^= 1;
  // The body is right and only the digest's letter case differs, which shows that the comparison
  // is case-sensitive.
  Entry upper_case = entry_for("a.bin", body);
  for (char& c : upper_case.sha256)
    c = static_cast<char>(std::toupper(c));

  struct Case {
    const char* name;
    Entry entry;
    std::string body;
  };
  const Case cases[] = {
      {"one byte short", entry_for("a.bin", body), body.substr(1)},
      {"one byte long", entry_for("a.bin", body), body + "!"},
      {"one changed byte", entry_for("a.bin", body), changed},
      {"upper-case digest", upper_case, body},
      // Size and digest come before the path check.
      {"unsafe path, wrong body", entry_for("../a.bin", body), changed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Hashed here, or handed the digest that was taken as the body arrived.
    for (bool digest_given : {false, true}) {
      SCOPED_TRACE(digest_given ? "digest given" : "hashed here");
      // The digest handed over is that of the body passed in, not the entry's, so stage_file still
      // has to compare it with the manifest.
      auto staged = digest_given ? stage_file(install_.path(), c.entry, c.body, sha256_text(c.body),
                                              os::FileMode::regular)
                                 : stage_file(install_.path(), c.entry, c.body);
      // error() must not be called on a result that holds a value. Moving on, rather than
      // asserting, lets the remaining cases run.
      if (staged.has_value()) {
        ADD_FAILURE() << "staged";
        continue;
      }
      EXPECT_EQ(staged.error(), UpdateError::DownloadMismatch(c.entry.path));
      EXPECT_EQ(staged.error().message(), "download does not match the manifest: " + c.entry.path);
      EXPECT_FALSE(fs::exists(install_ / ".update"));
    }
  }
  // A digest that could not be taken matches nothing, not even a right body.
  auto no_digest =
      stage_file(install_.path(), entry_for("a.bin", body), body, "", os::FileMode::regular);
  ASSERT_FALSE(no_digest.has_value());
  EXPECT_EQ(no_digest.error(), UpdateError::DownloadMismatch("a.bin"));
  EXPECT_FALSE(fs::exists(install_ / ".update"));

  // With the right digest it is staged like any other.
  ASSERT_TRUE(stage_file(install_.path(), entry_for("a.bin", body), body, sha256_text(body),
                         os::FileMode::regular));
  EXPECT_EQ(test::read_file(staged("a.bin")), body);
}

TEST_F(StageFile, RefusesAnUnsafePath) {
  // The body matches its entry, so the call gets past the size and digest check and fails on the
  // path itself.
  auto staged = stage_file(install_.path(), entry_for("../escape", "x"), "x");
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error(), UpdateError::UnsafePath("../escape"));
  EXPECT_FALSE(fs::exists(install_ / ".update"));
  // Joined to the install directory, "../escape" would land beside it, so that place is checked as
  // well as the staging area.
  EXPECT_FALSE(fs::exists(install_.path().parent_path() / "escape"));
}

TEST_F(StageFile, FileInTheWayOfADirectoryIsAFileError) {
  const int exists = test::kFileExistsError;
  const int is_directory = test::kIsDirectoryError;
  // With a regular file at .update/new/data, the directory needed for data/a.bin cannot be
  // created.
  test::write_file(staged("data"), "a file where a directory is needed");
  auto staged_file = stage_file(install_.path(), entry_for("data/a.bin", "a"), "a");
  ASSERT_FALSE(staged_file.has_value());
  EXPECT_EQ(staged_file.error().kind(), UpdateError::Kind::FileError);
  EXPECT_EQ(staged_file.error().text(), os::error_from_code(exists).text);

  // A directory where the file goes fails at the write.
  fs::create_directories(staged("dir.bin"));
  staged_file = stage_file(install_.path(), entry_for("dir.bin", "d"), "d");
  ASSERT_FALSE(staged_file.has_value());
  EXPECT_EQ(staged_file.error(), UpdateError::FileError(os::error_from_code(is_directory).text));
}

}  // namespace
}  // namespace qz
