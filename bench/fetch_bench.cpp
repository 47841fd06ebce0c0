// One fetch of a URL with the launcher's agent, as the update run fetches a
// release file: its body handed on piece by piece as it arrives (here only
// counted, as `curl -o /dev/null` does). Prints the body size, the time and
// the process's peak resident set size, for bench/fetch.sh to compare with
// curl.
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
  qz::BodyRequest request;
  request.expected_size = std::strtoull(argv[2], nullptr, 10);
  qz::HttpAgent agent = qz::new_http_agent();
  std::uint64_t bytes = 0;
  qz::BodyReceiver receiver;
  receiver.start = [&bytes](const qz::BodyResponse&) {
    bytes = 0;
    return true;
  };
  receiver.piece = [&bytes](std::string_view piece) {
    bytes += piece.size();
    return true;
  };
  qz::BodyOutcome outcome;
  auto start = std::chrono::steady_clock::now();
  auto fetched = qz::fetch_body(agent, argv[1], request, receiver, outcome);
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (!fetched) {
    std::fprintf(stderr, "%s\n", fetched.error().message().c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("bytes=%llu seconds=%.6f peak_rss_kib=%ld\n", static_cast<unsigned long long>(bytes),
              elapsed.count(), usage.ru_maxrss);
  return 0;
}
