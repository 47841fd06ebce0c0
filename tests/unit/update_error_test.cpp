/*
 * Pins the exact text that message() gives for each way of making an UpdateError used here, and
 * the kind that the two converters choose. Where a factory takes a detail, the text is a fixed
 * prefix and then that detail unchanged, even when it is empty or holds a line feed or non-ASCII
 * letters.
 */
#include "update/update_error.h"

#include <gtest/gtest.h>

namespace qz {
namespace {

TEST(UpdateError, ShownTexts) {
  struct Case {
    UpdateError error;
    const char* shown;
  };
  const Case cases[] = {
      {UpdateError::UnsafePath("../x"), "unsafe path in manifest: ../x"},
      {UpdateError::UnsafePath(""), "unsafe path in manifest: "},
      {UpdateError::DownloadMismatch("data/ä b:c\n"),
       "download does not match the manifest: data/ä b:c\n"},
      {UpdateError::FileError("Permission denied (os error 13)"),
       "file error: Permission denied (os error 13)"},
      {UpdateError::NetworkError("x: bad"), "network error: x: bad"},
      {UpdateError::BadManifest("expected value at line 1 column 1"),
       "bad manifest: expected value at line 1 column 1"},
      {UpdateError::NotSigned(), "the manifest is not signed with the release key"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.error.message(), c.shown);
}

TEST(UpdateError, ConvertsFileSystemFailureWithoutFileName) {
  // Code 2 means a missing file both as a POSIX errno and as a Windows error code, so one number
  // serves both branches below.
  UpdateError error = UpdateError::from_os(os::error_from_code(2));
  EXPECT_EQ(error.kind(), UpdateError::Kind::FileError);
#ifdef _WIN32
  // Wine's wording; Windows says "The system cannot find the file specified."
  EXPECT_TRUE(error.message().starts_with("file error: ")) << error.message();
  EXPECT_TRUE(error.message().ends_with(". (os error 2)")) << error.message();
#else
  EXPECT_EQ(error.message(), "file error: No such file or directory (os error 2)");
#endif
}

TEST(UpdateError, ConvertsHttpFailureWithUrl) {
  UpdateError error = UpdateError::from_http("https://h/a b.bin", "http status: 404");
  EXPECT_EQ(error.kind(), UpdateError::Kind::NetworkError);
  // The URL stands before the reason and keeps its blank as given, not percent-encoded.
  EXPECT_EQ(error.message(), "network error: https://h/a b.bin: http status: 404");
}

}  // namespace
}  // namespace qz
