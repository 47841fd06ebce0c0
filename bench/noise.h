// Incompressible, reproducible file content for the benchmarks.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace qz::bench {

// An xorshift stream: no compression or deduplication can shortcut it, and
// every run writes the same bytes.
class Noise {
 public:
  void fill(std::string& buffer) {
    for (std::size_t i = 0; i + 8 <= buffer.size(); i += 8) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      std::memcpy(buffer.data() + i, &state_, 8);
    }
  }

 private:
  std::uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

}  // namespace qz::bench
