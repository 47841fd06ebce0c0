// The real launcher executable against a release server on 127.0.0.1: a
// release is published (files, manifest, signature made with the test key),
// the launcher is run in a temporary install directory, and what it leaves
// behind is compared byte for byte.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ed25519.h"
#include "support/http_server.h"
#include "support/release_builders.h"
#include "support/release_signing.h"
#include "support/test_support.h"
#include "update/digest.h"

namespace qz {
namespace {
namespace fs = std::filesystem;

using test::manifest_json;
using test::ReleaseFile;
using test::signature_text;
using test::test_release_seed;

class UpdateEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(QZ_TEST_LAUNCHER, install_ / "qz-launcher");
    server_.serve_directory("/rel/", release_.path());
    server_.start();
  }

  fs::path record() const { return records_ / "record"; }

  // The game: a script that records how it was started.
  ReleaseFile game(std::string path = "bin/game.exe") const {
    return {std::move(path), test::recording_game_script(record())};
  }

  // Serves the files, the manifest and (unless told otherwise) its signature.
  void publish(const std::string& manifest, const std::vector<ReleaseFile>& files) {
    for (const auto& file : files)
      test::write_file(release_ / file.path, file.content);
    test::write_file(release_ / "manifest.json", manifest);
    test::write_file(release_ / "manifest.json.sig", signature_text(manifest, test_release_seed()));
  }

  // Puts a release into the install directory as a finished update leaves it.
  void install(const std::string& manifest, const std::vector<ReleaseFile>& files) {
    for (const auto& file : files) {
      test::write_file(install_ / file.path, file.content, file.content.starts_with("#!"));
    }
    test::write_file(install_ / "installed.json", manifest);
  }

  std::string release_url() const { return server_.url("/rel/manifest.json"); }

  test::RunResult run(std::optional<std::string> url = {}, std::vector<std::string> args = {}) {
    test::RunOptions options;
    options.args = std::move(args);
    options.env = {{"QZ_RELEASES_URL", url.value_or(release_url())}};
    options.cwd = records_.path();
    return test::run_program(install_ / "qz-launcher", options);
  }

  std::string log() const {
    return fs::exists(install_ / "launcher.log") ? test::read_file(install_ / "launcher.log") : "";
  }

  // Every regular file below the install directory, except the launcher, its
  // log, its lock file and the work directory, with its content.
  std::map<std::string, std::string> installed_files() const {
    std::map<std::string, std::string> files;
    for (const auto& item : fs::recursive_directory_iterator(install_.path())) {
      // As a manifest writes it: UTF-8 with '/' separators.
      std::u8string generic = fs::relative(item.path(), install_.path()).generic_u8string();
      std::string relative(generic.begin(), generic.end());
      if (!item.is_regular_file() || relative == "qz-launcher" || relative == "launcher.log" ||
          relative == "launcher.lock" || relative.starts_with(".update")) {
        continue;
      }
      files[relative] = test::read_file(item.path());
    }
    return files;
  }

  static std::map<std::string, std::string> as_map(const std::vector<ReleaseFile>& files,
                                                   const std::string& manifest) {
    std::map<std::string, std::string> map{{"installed.json", manifest}};
    for (const auto& file : files)
      map[file.path] = file.content;
    return map;
  }

  std::vector<std::string> targets() const { return server_.request_targets(); }

  test::TempDir install_;
  test::TempDir release_;
  test::TempDir records_;
  test::HttpServer server_;
};

TEST_F(UpdateEndToEnd, FreshInstallFetchesEveryFileAndStartsNewGame) {
  std::vector<ReleaseFile> files = {game(),
                                    {"data/my file#1.bin", std::string(3000, '\x01')},
                                    {"data/ä.txt", "umlaut\n"},
                                    {"README", ""}};
  // Members the launcher does not know must survive in installed.json.
  std::string manifest =
      manifest_json("1.0", "bin/game.exe", files, "\"notes\": {\"x\": [1, {\"y\": null}]}");
  publish(manifest, files);

  auto result = run({}, {"-window", "two words"});

  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_EQ(log(), "downloading bin/game.exe (" + std::to_string(files[0].content.size()) +
                       " bytes)\n"
                       "downloading data/my file#1.bin (3000 bytes)\n"
                       "downloading data/ä.txt (7 bytes)\n"
                       "downloading README (0 bytes)\n"
                       "release 1.0 ready\n");
  EXPECT_EQ(installed_files(), as_map(files, manifest));
  EXPECT_FALSE(fs::exists(install_ / ".update"));
  // The files are fetched at once, in any order, after the manifest and its
  // signature.
  std::vector<std::string> requested = targets();
  if (requested.size() > 2) std::sort(requested.begin() + 2, requested.end());
  EXPECT_EQ(requested,
            (std::vector<std::string>{"/rel/manifest.json", "/rel/manifest.json.sig", "/rel/README",
                                      "/rel/bin/game.exe", "/rel/data/%C3%A4.txt",
                                      "/rel/data/my%20file%231.bin"}));
  auto started = test::wait_for_game_record(record());
  ASSERT_TRUE(started);
  EXPECT_EQ(started->args, (std::vector<std::string>{"-window", "two words"}));
  EXPECT_EQ(started->cwd, install_.path());
}

TEST_F(UpdateEndToEnd, UpToDateInstallMakesTwoRequestsAndOneLine) {
  std::vector<ReleaseFile> files = {game(), {"data/a.bin", "aaaa"}};
  std::string manifest = manifest_json("2.0", "bin/game.exe", files);
  publish(manifest, files);
  install(manifest, files);

  auto result = run();

  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(log(), "release 2.0 ready\n");
  EXPECT_EQ(targets(), (std::vector<std::string>{"/rel/manifest.json", "/rel/manifest.json.sig"}));
  EXPECT_EQ(installed_files(), as_map(files, manifest));
  EXPECT_FALSE(fs::exists(install_ / ".update"));
  EXPECT_TRUE(test::wait_for_game_record(record()));
}

TEST_F(UpdateEndToEnd, ChangedAndDroppedFilesAndLeftoverSiblings) {
  std::vector<ReleaseFile> old_files = {game(), {"data/a.bin", "old a"}, {"data/gone.bin", "gone"}};
  std::string old_manifest = manifest_json("1", "bin/game.exe", old_files);
  install(old_manifest, old_files);
  // Leftovers named after listed paths go; other files stay.
  test::write_file(install_ / "bin/game.old", "x");
  test::write_file(install_ / "data/a.part", "x");
  test::write_file(install_ / "tools/x.old", "kept");

  std::vector<ReleaseFile> new_files = {game(), {"data/a.bin", "new a"}};
  std::string new_manifest = manifest_json("2", "bin/game.exe", new_files);
  publish(new_manifest, new_files);

  auto result = run();

  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(log(), "downloading data/a.bin (5 bytes)\nrelease 2 ready\n");
  auto expected = as_map(new_files, new_manifest);
  expected["tools/x.old"] = "kept";
  EXPECT_EQ(installed_files(), expected);
  EXPECT_TRUE(fs::is_directory(install_ / "data"));
  EXPECT_FALSE(fs::exists(install_ / ".update"));
  EXPECT_EQ(targets(), (std::vector<std::string>{"/rel/manifest.json", "/rel/manifest.json.sig",
                                                 "/rel/data/a.bin"}));
}

// Releases whose update fails before anything is switched: the installed
// release stays as it was and is started.
struct FailedUpdateCase {
  const char* name;
  // Changes the published release: its directory and its manifest.
  std::function<void(const fs::path& dir, const std::string& manifest)> spoil;
  // The expected log line after "no update, starting what is installed: ";
  // "{url}" stands for the release URL.
  std::string error;
  std::vector<std::string> requests;
};

void PrintTo(const FailedUpdateCase& c, std::ostream* out) {
  *out << c.name;
}

class FailedUpdate : public UpdateEndToEnd,
                     public ::testing::WithParamInterface<FailedUpdateCase> {};

TEST_P(FailedUpdate, LogsErrorAndStartsInstalledGame) {
  std::vector<ReleaseFile> old_files = {game(), {"data/a.bin", "old"}};
  std::string old_manifest = manifest_json("1", "bin/game.exe", old_files);
  install(old_manifest, old_files);
  std::vector<ReleaseFile> new_files = {game(), {"data/a.bin", "new!"}};
  std::string new_manifest = manifest_json("2", "bin/game.exe", new_files);
  publish(new_manifest, new_files);
  GetParam().spoil(release_.path(), new_manifest);

  auto result = run();

  std::string error = GetParam().error;
  if (auto at = error.find("{url}"); at != std::string::npos) error.replace(at, 5, release_url());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(log(), "no update, starting what is installed: " + error + "\n");
  EXPECT_EQ(installed_files(), as_map(old_files, old_manifest));
  EXPECT_EQ(targets(), GetParam().requests);
  EXPECT_TRUE(test::wait_for_game_record(record()));
}

const std::vector<std::string> kManifestAndSignature = {"/rel/manifest.json",
                                                        "/rel/manifest.json.sig"};

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedUpdate,
    ::testing::Values(
        FailedUpdateCase{
            "ManifestMissing",
            [](const fs::path& dir, const std::string&) { fs::remove(dir / "manifest.json"); },
            "network error: {url}: http status: 404",
            {"/rel/manifest.json"}},
        FailedUpdateCase{
            "SignatureMissing",
            [](const fs::path& dir, const std::string&) { fs::remove(dir / "manifest.json.sig"); },
            "network error: {url}.sig: http status: 404", kManifestAndSignature},
        FailedUpdateCase{"SignedWithAnotherKey",
                         [](const fs::path& dir, const std::string& manifest) {
                           ed25519::Seed other{};
                           other[0] = std::byte{7};
                           test::write_file(dir / "manifest.json.sig",
                                            signature_text(manifest, other));
                         },
                         "the manifest is not signed with the release key", kManifestAndSignature},
        FailedUpdateCase{"SignatureNotUtf8",
                         [](const fs::path& dir, const std::string& manifest) {
                           test::write_file(dir / "manifest.json.sig",
                                            signature_text(manifest, test_release_seed()) + "\xff");
                         },
                         "the manifest is not signed with the release key", kManifestAndSignature},
        FailedUpdateCase{
            "SignedManifestNotUtf8",
            [](const fs::path& dir, const std::string& manifest) {
              std::string bad = manifest;
              bad.insert(1, " \"x\": \"\xe2\x82\x41\",");
              test::write_file(dir / "manifest.json", bad);
              test::write_file(dir / "manifest.json.sig", signature_text(bad, test_release_seed()));
            },
            "bad manifest: invalid utf-8 sequence of 2 bytes from index 8", kManifestAndSignature},
        FailedUpdateCase{"UnsafePath",
                         [](const fs::path& dir, const std::string&) {
                           std::string bad = manifest_json(
                               "2", "bin/game.exe", {{"bin/game.exe", "x"}, {"../evil", ""}});
                           test::write_file(dir / "manifest.json", bad);
                           test::write_file(dir / "manifest.json.sig",
                                            signature_text(bad, test_release_seed()));
                         },
                         "unsafe path in manifest: ../evil", kManifestAndSignature},
        FailedUpdateCase{"ManifestOverSixteenMebibytes",
                         [](const fs::path& dir, const std::string&) {
                           // Signed whole, fetched cut at the cap: the
                           // signature cannot hold for what was read.
                           std::string big =
                               manifest_json("2", "bin/game.exe", {{"a", ""}},
                                             "\"pad\": \"" + std::string(17 << 20, 'p') + "\"");
                           test::write_file(dir / "manifest.json", big);
                           test::write_file(dir / "manifest.json.sig",
                                            signature_text(big, test_release_seed()));
                         },
                         "the manifest is not signed with the release key", kManifestAndSignature}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateEndToEnd, SecondOfThreeDownloadsMismatchingStopsBeforeSwitch) {
  std::vector<ReleaseFile> files = {
      game(), {"a.bin", "first"}, {"b.bin", "second"}, {"c.bin", "third"}};
  std::string manifest = manifest_json("3", "bin/game.exe", files);
  publish(manifest, files);
  install(manifest, {files[0]});
  test::write_file(release_ / "b.bin", "sec0nd");  // same size, other bytes

  auto result = run();

  // The three are in flight at once, their lines in the manifest's order.
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(log(),
            "downloading a.bin (5 bytes)\n"
            "downloading b.bin (6 bytes)\n"
            "downloading c.bin (5 bytes)\n"
            "no update, starting what is installed: download does not match the manifest: b.bin\n");
  std::vector<std::string> requested = targets();
  ASSERT_GE(requested.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(requested.begin(), requested.begin() + 2),
            (std::vector<std::string>{"/rel/manifest.json", "/rel/manifest.json.sig"}));
  EXPECT_EQ(std::count(requested.begin(), requested.end(), "/rel/a.bin"), 1);
  EXPECT_EQ(std::count(requested.begin(), requested.end(), "/rel/b.bin"), 1);
  EXPECT_EQ(installed_files(), as_map({files[0]}, manifest));
  // The first body stays for the next start, kept by its digest; nothing
  // is staged before every body is whole.
  EXPECT_EQ(test::read_file(install_ / ".update/partial" /
                            (test::entry_for("a.bin", "first").sha256 + ".verified")),
            "first");
  EXPECT_FALSE(fs::exists(install_ / ".update/new"));
  EXPECT_FALSE(fs::exists(install_ / ".update/swapping"));
  EXPECT_TRUE(test::wait_for_game_record(record()));
}

TEST_F(UpdateEndToEnd, EntryLargerThanAnyReleaseFileIsNeverRequested) {
  // A size beyond the 2 GiB a release file may have: it can never match, so
  // it is not asked for, and no bound computed from it reaches the network.
  // Installed once: the game each start runs may hold its file open.
  std::vector<ReleaseFile> installed = {game()};
  install(manifest_json("3", "bin/game.exe", installed), installed);
  for (const char* size : {"2147483649", "1099511627776", "18446744073709551615"}) {
    SCOPED_TRACE(size);
    fs::remove(install_ / "launcher.log");
    std::vector<ReleaseFile> files = {game(), {"huge.pak", "12345"}};
    std::string manifest = manifest_json("4", "bin/game.exe", files);
    const std::string listed = "\"huge.pak\", \"sha256\": \"" +
                               test::entry_for("huge.pak", "12345").sha256 + "\", \"size\": 5}";
    ASSERT_NE(manifest.find(listed), std::string::npos) << manifest;
    manifest.replace(manifest.find(listed) + listed.size() - 2, 1, size);
    publish(manifest, files);
    std::size_t before = targets().size();

    auto result = run();

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(log(), std::string("downloading huge.pak (") + size +
                         " bytes)\n"
                         "no update, starting what is installed: download does not match the "
                         "manifest: huge.pak\n");
    auto after = targets();
    EXPECT_EQ(
        std::vector<std::string>(after.begin() + static_cast<std::ptrdiff_t>(before), after.end()),
        (std::vector<std::string>{"/rel/manifest.json", "/rel/manifest.json.sig"}));
  }
}

TEST_F(UpdateEndToEnd, ReleaseUrlWithQueryString) {
  std::vector<ReleaseFile> files = {game(), {"d/a.bin", "a"}};
  std::string manifest = manifest_json("q", "bin/game.exe", files);
  publish(manifest, files);
  // ".sig" goes after the query; file URLs keep the text before the last '/'.
  server_.route("/rel/manifest.json?channel=beta", 200, manifest);
  server_.route("/rel/manifest.json?channel=beta.sig", 200,
                signature_text(manifest, test_release_seed()));

  EXPECT_EQ(run(server_.url("/rel/manifest.json?channel=beta")).exit_code, 0);

  // The files are fetched at once, in any order.
  std::vector<std::string> requested = targets();
  if (requested.size() > 2) std::sort(requested.begin() + 2, requested.end());
  EXPECT_EQ(requested, (std::vector<std::string>{"/rel/manifest.json?channel=beta",
                                                 "/rel/manifest.json?channel=beta.sig",
                                                 "/rel/bin/game.exe", "/rel/d/a.bin"}));
  EXPECT_EQ(log(), "downloading bin/game.exe (" + std::to_string(files[0].content.size()) +
                       " bytes)\ndownloading d/a.bin (1 bytes)\nrelease q ready\n");
  EXPECT_TRUE(test::wait_for_game_record(record()));
}

// Under a 1 GiB memory limit a hostile or broken server made the launcher
// reserve or grow a body until it aborted, and the game was never started.
TEST_F(UpdateEndToEnd, MemoryNeverStopsTheLauncher) {
#ifdef _WIN32
  GTEST_SKIP() << "needs prlimit to cap the launcher's address space (Linux)";
#endif
  constexpr std::uint64_t kLarge = 1288490188;  // 1.2 GiB
  struct Case {
    const char* name;
    std::uint64_t listed_size;  // of data/a.bin in the manifest
    std::function<void(test::HttpServer&)> serve;
    std::string error;
  };
  const std::string wrong = "download does not match the manifest: data/a.bin";
  const Case cases[] = {
      {"2 GiB announced for 11 bytes", 11,
       [](test::HttpServer& server) {
         server.stall("/rel/data/a.bin", "new content and more", 2147483648u);
       },
       wrong},
      {"1.2 GiB sent for 11 bytes", 11,
       [&](test::HttpServer& server) { server.stream("/rel/data/a.bin", kLarge); }, wrong},
      // Nothing is reserved for a body that goes to the disk: the request
      // ends by the test build's low-speed limit, not for memory.
      {"1.2 GiB listed and announced", kLarge,
       [&](test::HttpServer& server) { server.stall("/rel/data/a.bin", "", kLarge); },
       "network error: " + server_.url("/rel/data/a.bin") +
           ": Operation too slow. Less than 4096 bytes/sec transferred the last 3 seconds"},
  };
  std::vector<ReleaseFile> old_files = {game(), {"data/a.bin", "old content"}};
  std::string old_manifest = manifest_json("1", "bin/game.exe", old_files);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install(old_manifest, old_files);
    fs::remove(install_ / "launcher.log");
    fs::remove(record());
    std::string manifest =
        manifest_json("2", "bin/game.exe", {game(), {"data/a.bin", "new content"}});
    manifest.replace(manifest.find("\"size\": 11}"), 12,
                     "\"size\": " + std::to_string(c.listed_size) + "}");
    publish(manifest, {game()});
    c.serve(server_);

    test::RunOptions options;
    options.args = {"--as=1073741824", "--", (install_ / "qz-launcher").string()};
    options.env = {{"QZ_RELEASES_URL", release_url()}};
    options.cwd = records_.path();
    auto result = test::run_program("/usr/bin/prlimit", options);

    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(log(), "downloading data/a.bin (" + std::to_string(c.listed_size) +
                         " bytes)\nno update, starting what is installed: " + c.error + "\n");
    EXPECT_EQ(installed_files(), as_map(old_files, old_manifest));
    EXPECT_TRUE(test::wait_for_game_record(record()));
  }
}

// A switch that was cut off and whose backup could not be put back at this
// start: no update may run over it (its roll-back would remove the marker,
// and the next start would throw the backup away). The next start puts it
// back.
TEST_F(UpdateEndToEnd, PendingRecoveryBlocksTheUpdateUntilItIsDone) {
  std::vector<ReleaseFile> old_files = {game(), {"data/a.bin", "a of release 1"}};
  std::string old_manifest = manifest_json("1", "bin/game.exe", old_files);
  install(old_manifest, old_files);
  // Cut off with data/a.bin moved aside; what stands at its path now (a
  // directory that is not empty) keeps the backup from going back.
  fs::remove(install_ / "data/a.bin");
  test::write_file(install_ / "data/a.bin/in the way", "x");
  test::write_file(install_ / ".update/swapping", "");
  test::write_file(install_ / ".update/old/data/a.bin", "a of release 1");
  std::vector<ReleaseFile> new_files = {game(), {"data/a.bin", "a of release 2"}};
  publish(manifest_json("2", "bin/game.exe", new_files), new_files);

  auto blocked = run();
  EXPECT_EQ(blocked.exit_code, 0);
  EXPECT_EQ(log(),
            "no update, starting what is installed: file error: an earlier update that was cut "
            "off could not be undone yet; the next start tries again\n");
  EXPECT_TRUE(targets().empty());
  EXPECT_EQ(test::read_file(install_ / ".update/old/data/a.bin"), "a of release 1");
  EXPECT_TRUE(fs::exists(install_ / ".update/swapping"));
  EXPECT_TRUE(test::wait_for_game_record(record()));

  // Out of the way by the next start, which has no network: release 1 whole.
  fs::remove_all(install_ / "data/a.bin");
  fs::remove(install_ / "launcher.log");
  auto recovered = run(test::LoopbackSocket(false).url("/rel/manifest.json"));
  EXPECT_EQ(recovered.exit_code, 0);
  EXPECT_EQ(installed_files(), as_map(old_files, old_manifest)) << log();
  EXPECT_FALSE(fs::exists(install_ / ".update"));
}

// A signed manifest at the byte cap, of entries only: its record takes more
// memory than its bytes. Listed game "bin/game.exe" among them when
// `game_listed`, otherwise the game is not among the files.
std::string manifest_at_the_cap(bool game_listed) {
  const std::string hash(64, 'a');
  std::string text = R"({"version":"big","protocol":1,"game":"bin/game.exe","files":[)";
  if (game_listed) text += R"(["bin/game.exe",")" + hash + R"(",1],)";
  const std::size_t room = 16777216 - 64;
  for (std::size_t i = 0; text.size() < room; ++i)
    text += "[\"f/" + std::to_string(i) + R"(",")" + hash + R"(",1],)";
  text.back() = ']';
  text += "}";
  return text;
}

// Under an address-space limit the reader may run out of memory: for a
// fetched manifest that is a failed update, for installed.json an unreadable
// one; the installed game starts either way.
TEST_F(UpdateEndToEnd, ManifestReaderOutOfMemoryStartsTheInstalledGame) {
#ifdef _WIN32
  GTEST_SKIP() << "needs prlimit to cap the launcher's address space (Linux)";
#endif
  const std::vector<ReleaseFile> files = {game()};
  const std::string small = manifest_json("1", "bin/game.exe", files);
  const std::string fetched = manifest_at_the_cap(false);
  publish(fetched, {});
  const std::string big_installed = manifest_at_the_cap(true);
  // No "brassvale.exe": only the game the record names may start.
  test::LoopbackSocket offline(false);
  struct Case {
    const char* name;
    const std::string* installed_json;
    std::string url;
    std::vector<int> limits_mib;  // where the reader ran out before
    const char* said;             // what the line adds
  };
  const Case cases[] = {
      {"fetched manifest at the cap", &small, release_url(), {40, 64, 88}, ""},
      {"installed.json at the cap",
       &big_installed,
       offline.url("/rel/manifest.json"),
       // In 24 MiB even its text does not fit: the line says so
       // ("installed.json unread") and no named game can start.
       {48, 72},
       " (installed.json read for its game alone: not enough memory)"},
  };
  for (const Case& c : cases) {
    for (int mib : c.limits_mib) {
      SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(mib) + " MiB");
      install(*c.installed_json, files);
      fs::remove(install_ / "launcher.log");
      fs::remove(record());

      test::RunOptions options;
      options.args = {"--as=" + std::to_string(mib << 20), "--",
                      (install_ / "qz-launcher").string()};
      options.env = {{"QZ_RELEASES_URL", c.url}};
      options.cwd = records_.path();
      auto result = test::run_program("/usr/bin/prlimit", options);

      EXPECT_EQ(result.exit_code, 0) << result.err;
      std::string logged = log();
      EXPECT_TRUE(logged.starts_with("no update, starting what is installed: ")) << logged;
      EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
      EXPECT_TRUE(logged.ends_with(std::string(c.said) + "\n")) << logged;
      EXPECT_EQ(test::read_file(install_ / "installed.json"), *c.installed_json);
      EXPECT_TRUE(test::wait_for_game_record(record()));
    }
  }
}

// Windows would start "game.exe." as the older "game.exe" beside it: a
// release naming such a game is refused and changes nothing.
TEST_F(UpdateEndToEnd, GameNameThatWindowsWouldChangeIsRefused) {
  std::vector<ReleaseFile> old_files = {game("game.exe")};
  std::string old_manifest = manifest_json("1", "game.exe", old_files);
  install(old_manifest, old_files);
  std::vector<ReleaseFile> new_files = {{"game.exe.", "not what was started"}};
  publish(manifest_json("2", "game.exe.", new_files), new_files);

  auto result = run();

  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(log(),
            "no update, starting what is installed: bad manifest: game.exe. is not a name "
            "Windows starts as written\n");
  EXPECT_EQ(installed_files(), as_map(old_files, old_manifest));
  EXPECT_TRUE(test::wait_for_game_record(record()));
}

// Which game a failed update starts, depending on installed.json.
TEST_F(UpdateEndToEnd, FailedUpdateStartsGameNamedByInstalledManifest) {
  struct Case {
    const char* name;
    std::optional<std::string> installed_json;  // nothing: no installed.json
    std::string started;
  };
  std::string other = manifest_json("1", "bin/other.exe", {{"bin/other.exe", "x"}});
  const Case cases[] = {
      {"no installed.json", std::nullopt, "brassvale.exe"},
      {"broken installed.json", "{\"version\": ", "brassvale.exe"},
      {"installed.json naming another game", other, "bin/other.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    fs::copy_file(QZ_TEST_LAUNCHER, dir / "qz-launcher");
    if (c.installed_json) test::write_file(dir / "installed.json", *c.installed_json);
    test::write_file(dir / c.started, test::recording_game_script(dir / "record"), true);

    test::RunOptions options;
    options.env = {{"QZ_RELEASES_URL", "x"}};
    auto result = test::run_program(dir / "qz-launcher", options);

    EXPECT_EQ(result.exit_code, 0);
    std::string logged = test::read_file(dir / "launcher.log");
    // A text that is no URL is still requested; its failure is the one line.
    EXPECT_TRUE(logged.starts_with("no update, starting what is installed: network error: x: "))
        << logged;
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    EXPECT_TRUE(test::wait_for_game_record(dir / "record"));
  }
}

}  // namespace
}  // namespace qz
