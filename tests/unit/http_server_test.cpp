// The loopback test server that the fetch and end-to-end tests stand on.
#include "support/http_server.h"

#include <gtest/gtest.h>

#include "fetch/http_agent.h"
#include "support/test_support.h"
#include "update/release_format.h"

namespace qz {
namespace {

// Files come from the directory behind the /rel/ prefix, while the log of targets keeps the query
// and the percent escapes that the lookup has to strip or decode.
TEST(TestHttpServer, ServesFilesOfADirectoryAndRecordsTargetsAsSent) {
  test::TempDir dir;
  test::write_file(dir / "release/a.bin", "first file");
  test::write_file(dir / "release/sub/b c.bin", "second file");
  test::write_file(dir / "secret", "outside");
  test::HttpServer server;
  server.serve_directory("/rel/", dir / "release");
  // The route is registered with a plain space and must match the request for b%20c.bin, ahead of
  // the file of that name.
  server.route("/rel/sub/b c.bin", 200, "a route comes first");
  server.start();

  HttpAgent agent = new_http_agent();
  auto fetch = [&](std::string_view target) {
    return fetch_bytes(agent, server.url(target), kManifestByteCap).value_or("(failed)");
  };
  EXPECT_EQ(fetch("/rel/a.bin?v=2"), "first file");
  EXPECT_EQ(fetch("/rel/sub/b%20c.bin"), "a route comes first");
  EXPECT_EQ(fetch("/rel/missing.bin"), "(failed)");
  // Dot segments hidden from the client's own normalisation.
  EXPECT_EQ(fetch("/rel/%2e%2e/secret"), "(failed)");
  // This would resolve to a.bin inside the served directory, yet it is refused as well: dot
  // segments fail wherever they lead.
  EXPECT_EQ(fetch("/rel/sub/%2e%2e/a.bin"), "(failed)");
  EXPECT_EQ(server.request_targets(),
            (std::vector<std::string>{"/rel/a.bin?v=2", "/rel/sub/b%20c.bin", "/rel/missing.bin",
                                      "/rel/%2e%2e/secret", "/rel/sub/%2e%2e/a.bin"}));
}

TEST(TestHttpServer, StopsRightAfterStartAndWithAStalledResponse) {
  // Each round destroys a server that has just started, without a call to stop; repeating it gives
  // a race between the two more chances to show.
  for (int round = 0; round < 20; ++round) {
    test::HttpServer server;
    server.start();
  }
  test::HttpServer server;
  server.stall("/never", "x", 10);
  server.start();
  HttpAgent agent = new_http_agent(std::chrono::seconds(1));
  EXPECT_FALSE(fetch_bytes(agent, server.url("/never"), kManifestByteCap).has_value());
  server.stop();
  // A second stop must do no harm, and the destructor still follows.
  server.stop();
}

}  // namespace
}  // namespace qz
