// One fetch of a URL with the launcher's agent, as the update run fetches a
// release file: into a body buffer with room for the expected size plus one
// byte. Prints the body size, the time and the process's peak resident set
// size, for bench/fetch.sh to compare with curl.
//
// Usage: fetch_bench <url> <expected size in bytes>
// Output: bytes=<n> seconds=<s> peak_rss_kib=<k>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fetch/http_agent.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fetch_bench <url> <expected size in bytes>\n");
    return 2;
  }
  const std::uint64_t expected = std::strtoull(argv[2], nullptr, 10);
  qz::HttpAgent agent = qz::new_http_agent();
  qz::BodyBuffer body;
  auto start = std::chrono::steady_clock::now();
  auto fetched = qz::fetch_bytes(agent, argv[1], expected + 1, body, qz::BodyPieceSink());
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (!fetched) {
    std::fprintf(stderr, "%s\n", fetched.error().message().c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("bytes=%zu seconds=%.6f peak_rss_kib=%ld\n", body.size(), elapsed.count(),
              usage.ru_maxrss);
  return 0;
}
