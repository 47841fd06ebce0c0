/*
 * Words the tool's report lines: control characters become visible escapes, and warnings go
 * straight to stderr while the other texts are returned to the caller.
 */
#include "release/problems.h"

#include <cstdio>

namespace qz::release {

std::string printable(std::string_view text) {
  std::string shown;
  for (char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and count as below 0x20. A
    // line feed becomes \x0A.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      shown += escaped;
    } else {
      shown += c;
    }
  }
  return shown;
}

void warn(const std::string& line) {
  std::fprintf(stderr, "qz-release: warning: %s\n", line.c_str());
}

std::string describe_clash(const WindowsNameClash& clash) {
  if (clash.directory) {
    return clash.first + " and the directory " + clash.second +
           " differ only in letter case: one name on Windows";
  }
  return clash.first + " and " + clash.second + " differ only in letter case: one file on Windows";
}

}  // namespace qz::release
