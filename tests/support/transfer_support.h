// What tests of release-file transfers share: bodies in which a lost,
// repeated or shifted piece shows, and request bounds that run out within a
// second or two.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "fetch/http_agent.h"

namespace qz::test {

// `size` bytes of a pattern that does not repeat at any short period.
inline std::string shifting_pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 7 + i / 251) % 251);
  return bytes;
}

// Stalled under 4 KiB/s for 1 s; a manifest may take 10 s, a file 10 s and
// its size at 1 MiB/s; 10 ms before the first resume.
inline FetchBounds quick_fetch_bounds() {
  FetchBounds bounds = kLauncherFetchBounds;
  bounds.connect = std::chrono::seconds{5};
  bounds.low_speed_bytes = 4096;
  bounds.low_speed_time = std::chrono::seconds{1};
  bounds.whole_request = std::chrono::seconds{10};
  bounds.file_request_base = std::chrono::seconds{10};
  bounds.file_bytes_per_second = 1 << 20;
  bounds.first_resume_wait = std::chrono::milliseconds{10};
  return bounds;
}

}  // namespace qz::test
