// Fetches each URL given on the command line with the launcher's own agent
// and prints "body: {bytes}" or "error: {text}" per URL. Lets a test run the
// unchanged agent in another environment, such as a private mount namespace.
#include <cstdio>
#include <string>

#include "fetch/http_agent.h"
#include "update/release_format.h"

int main(int argc, char** argv) {
  qz::HttpAgent agent = qz::new_http_agent();
  for (int i = 1; i < argc; ++i) {
    auto fetched = qz::fetch_bytes(agent, argv[i], qz::kManifestByteCap);
    std::string line = fetched ? "body: " + *fetched : "error: " + fetched.error().text();
    std::printf("%s\n", line.c_str());
  }
  return 0;
}
