// parse_manifest (reading and checks) on a manifest of 10,000 entries, side
// by side with a DOM parse of the same bytes by nlohmann-json.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "update/manifest.h"

namespace {

// Starts from a fixed state, so every run builds and parses the same bytes.
std::string generated_manifest(int entries) {
  const char* hex = "0123456789abcdef";
  std::string text = "{\n  \"version\": \"2024.06.1\",\n  \"protocol\": 3,\n";
  text += "  \"game\": \"bin/brassvale.exe\",\n  \"files\": [\n";
  unsigned state = 12345;
  for (int i = 0; i < entries; ++i) {
    std::string digest;
    for (int k = 0; k < 64; ++k) {
      state = state * 1103515245u + 12345u;
      // Takes bits 16 to 19 of the state, because the low bits of such a generator repeat after
      // short periods; the lowest one merely alternates.
      digest.push_back(hex[(state >> 16) & 15]);
    }
    // Entry 0 is the file named as the game above. The others go a hundred to a directory, so
    // entry 250 becomes data/levels/level_2/asset_250.pak.
    std::string path = i == 0 ? "bin/brassvale.exe"
                              : "data/levels/level_" + std::to_string(i / 100) + "/asset_" +
                                    std::to_string(i) + ".pak";
    // The size reuses the state left by the last digit and lies between 0 and 49,999,999.
    text += "    {\"path\": \"" + path + "\", \"sha256\": \"" + digest +
            "\", \"size\": " + std::to_string(state % 50000000) + "}";
    text += i + 1 < entries ? ",\n" : "\n";
  }
  text += "  ]\n}\n";
  return text;
}

double elapsed_ms(const std::function<void()>& run) {
  auto start = std::chrono::steady_clock::now();
  run();
  std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  return took.count();
}

}  // namespace

int main() {
  const int kEntries = 10000;
  const int kRounds = 30;
  const std::string bytes = generated_manifest(kEntries);

  std::size_t sink = 0;
  auto check = qz::parse_manifest(bytes);
  // Must pass before the timing starts, since the timed rounds dereference the parse result
  // without testing it.
  if (!check || check->files.size() != kEntries) {
    std::fprintf(stderr, "generated manifest refused: %s\n",
                 check ? "wrong entry count" : check.error().message().c_str());
    return 1;
  }

  // Rounds alternate between the two, so that both see the same load on a
  // shared machine; the fastest round of each counts.
  double reader_ms = 1e300, dom_ms = 1e300;
  for (int round = 0; round < kRounds; ++round) {
    // Each result is destroyed inside its lambda, so the time to free it counts for both parsers.
    reader_ms = std::min(reader_ms, elapsed_ms([&] {
                           auto manifest = qz::parse_manifest(bytes);
                           sink += manifest->files.size();
                         }));
    dom_ms = std::min(dom_ms, elapsed_ms([&] {
                        auto document = nlohmann::json::parse(bytes);
                        sink += document["files"].size();
                      }));
  }

  double megabytes = static_cast<double>(bytes.size()) / 1e6;
  std::printf("manifest: %d entries, %.2f MB, fastest of %d runs\n", kEntries, megabytes, kRounds);
  // Megabytes per millisecond times 1000 gives MB/s: 1.5 MB in 3 ms is 500.
  std::printf("parse_manifest (read + checks): %8.2f ms  %7.1f MB/s\n", reader_ms,
              megabytes / reader_ms * 1e3);
  std::printf("nlohmann-json DOM parse:        %8.2f ms  %7.1f MB/s\n", dom_ms,
              megabytes / dom_ms * 1e3);
  std::printf("ratio (DOM time / reader time): %.2fx%s\n", dom_ms / reader_ms,
              reader_ms < dom_ms ? "" : "  (reader NOT faster)");
  // Each round adds 10,000 twice, so 30 rounds leave 600,000 and the exit status is 0, whichever
  // parser was faster.
  return sink == 0;
}
