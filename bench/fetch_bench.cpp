// One fetch_bytes of a URL with the launcher's agent and the file byte cap,
// as the update run fetches a release file. Prints the body size, the time and
// the process's peak resident set size, for bench/fetch.sh to compare with
// curl.
//
// Usage: fetch_bench <url>
// Output: bytes=<n> seconds=<s> peak_rss_kib=<k>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "launcher/release_fetch.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fetch_bench <url>\n");
    return 2;
  }
  qz::HttpAgent agent = qz::new_http_agent();
  auto start = std::chrono::steady_clock::now();
  auto body = qz::fetch_bytes(agent, argv[1], qz::kFileByteCap);
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (!body) {
    std::fprintf(stderr, "%s\n", body.error().message().c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("bytes=%zu seconds=%.6f peak_rss_kib=%ld\n", body->size(), elapsed.count(),
              usage.ru_maxrss);
  return 0;
}
