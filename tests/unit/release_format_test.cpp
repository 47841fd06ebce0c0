/*
 * Checks how a file's address is formed from the manifest's address and a path, and how a path
 * segment is percent-encoded. One test compares whole addresses from a table; the other feeds all
 * 256 byte values to encode_segment and compares the result with a text built here by the plain
 * rule.
 */
#include "update/release_format.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>

namespace qz {
namespace {

TEST(FileUrl, Examples) {
  struct Case {
    const char* release_url;
    const char* path;
    const char* url;
  };
  // What follows the last '/' of the first text gives way to the path; without a '/' the whole
  // text stays and one is added. Slashes in the path are kept, even doubled or at the end.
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
  for (int byte = 0; byte < 256; ++byte)
    all.push_back(static_cast<char>(byte));
  std::string encoded = encode_segment(all);
  std::string expected;
  for (int byte = 0; byte < 256; ++byte) {
    if (std::isalnum(byte) || byte == '-' || byte == '.' || byte == '_' || byte == '~') {
      expected.push_back(static_cast<char>(byte));
    } else {
      // Room for '%', two digits and the terminating NUL: byte 0x2B gives "%2B".
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", byte);
      expected += hex;
    }
  }
  EXPECT_EQ(encoded, expected);
}

}  // namespace
}  // namespace qz
