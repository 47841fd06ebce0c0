// `verify --url` says a release installs exactly when a player's launcher
// installs it: over the same server answers, the publisher's check and the
// launcher's download of each file succeed and fail together.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fetch/http_agent.h"
#include "launcher/file_download.h"
#include "launcher/release_config.h"
#include "release/verify.h"
#include "support/http_server.h"
#include "support/proxy_environment.h"
#include "support/release_builders.h"
#include "support/release_signing.h"
#include "support/test_support.h"
#include "support/transfer_support.h"
#include "update/release_format.h"

namespace qz {
namespace {

// Runs one table of server behaviours through both verify_release and download_files and expects
// the two outcomes to match the table's `installs` column. Each case starts from a healthy ranged
// file and alters it, while the manifest keeps describing the unaltered body. The server works out
// cuts and drips per request and keeps no tally between requests, so the verify run does not use
// up a fault before the download meets it.
TEST(VerifyAgreement, LauncherAndVerifyAgreeOnEveryServerAnswer) {
  test::clear_proxy_environment();
  const std::string body = test::shifting_pattern(60000);
  struct Case {
    const char* name;
    test::RangedFile file;
    bool installs;
  };
  auto served = [&](std::string etag = "\"v1\"") {
    test::RangedFile file;
    file.body = body;
    file.etag = std::move(etag);
    return file;
  };
  std::vector<Case> cases;
  cases.push_back({"healthy", served(), true});
  {
    // With 60000 bytes, the first answer stops at 25000, the resumed one at 50000, and the third
    // has only 10000 left and completes.
    test::RangedFile file = served();
    file.cut_after = 25000;
    cases.push_back({"cut twice after progress, resumed", file, true});
  }
  {
    // Here 60000 bytes need six answers of 10000, that is five resumes after the first request.
    test::RangedFile file = served();
    file.cut_after = 10000;
    cases.push_back({"cut more often than one start resumes", file, false});
  }
  {
    test::RangedFile file = served();
    file.cut_at = 0;
    cases.push_back({"cut before any byte", file, false});
  }
  {
    // With no ETag, the client cannot prove through If-Range that the rest belongs to the same
    // file.
    test::RangedFile file = served("");
    file.cut_at = 30000;
    cases.push_back({"cut without a validator", file, false});
  }
  {
    test::RangedFile file = served("");
    file.cut_after = 30000;
    file.honour_range = false;
    cases.push_back({"ranges ignored, cut once per request", file, false});
  }
  {
    test::RangedFile file = served();
    file.drip_from = 1000;
    cases.push_back({"a drip", file, false});
  }
  {
    test::RangedFile file = served();
    file.body = body + "x";
    cases.push_back({"one byte longer", file, false});
  }
  {
    // The length still matches the manifest, so only a check of the content can catch this.
    test::RangedFile file = served();
    file.body[100] ^= 1;
    cases.push_back({"another byte", file, false});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built from `body` and not from c.file.body; otherwise the two altered files would match
    // their manifest and install.
    const std::string manifest =
        test::manifest_json("2", "pack.bin", {{"game.exe", "game"}, {"pack.bin", body}});
    test::HttpServer server;
    server.route("/rel/manifest.json", 200, manifest);
    server.route("/rel/manifest.json.sig", 200, test::signature_text(manifest));
    server.route("/rel/game.exe", 200, "game");
    server.serve_ranged("/rel/pack.bin", c.file);
    server.start();
    const std::string url = server.url("/rel/manifest.json");

    auto report =
        release::verify_release(url, std::string(release_key_text()), test::quick_fetch_bounds());
    std::string problems;
    for (const auto& problem : report.problems)
      problems += problem + "\n";

    test::TempDir install;
    HttpAgent agent = new_http_agent(test::quick_fetch_bounds());
    auto read = read_manifest_bytes(manifest);
    ASSERT_TRUE(read.has_value());
    // The index relies on the manifest listing game.exe first; the assertion below stops the test
    // if that order changes.
    const Entry* pack = &read->files[1];
    ASSERT_EQ(pack->path, "pack.bin");
    auto downloaded = download_files(agent, install.path(), url, *read, {&pack, 1}, {});

    // Both sides are held to the expected value and not just to each other, so a shared wrong
    // answer fails too.
    EXPECT_EQ(downloaded.has_value(), c.installs)
        << (downloaded ? "installed" : downloaded.error().message());
    EXPECT_EQ(report.problems.empty(), c.installs) << problems;
  }
}

}  // namespace
}  // namespace qz
