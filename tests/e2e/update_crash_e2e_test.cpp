// The real launcher killed at each rename of an update, and at each step of
// a streamed or patched body on the disk, then started again: the install
// directory must hold a whole release, old or new.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ed25519.h"
#include "support/http_server.h"
#include "support/release_builders.h"
#include "support/release_signing.h"
#include "support/test_support.h"
#include "update/block_index.h"
#include "update/digest.h"

namespace qz {
namespace {
namespace fs = std::filesystem;

#ifdef _WIN32
TEST(UpdateCrash, KillAtEveryRenameLeavesWholeOldOrNewRelease) {
  GTEST_SKIP() << "strace's kill injection does not reach into Wine; the cuts are swept "
                  "through the in-process seam (SwitchFaults)";
}
#else
using Files = std::map<std::string, std::string>;

std::string manifest_for(const std::string& version, const Files& files) {
  std::vector<test::ReleaseFile> listed;
  for (const auto& [path, content] : files)
    listed.push_back({path, content});
  return test::manifest_json(version, "bin/game.exe", listed);
}

bool holds(const fs::path& dir, const Files& files) {
  for (const auto& [path, content] : files) {
    std::error_code error;
    if (!fs::is_regular_file(dir / path, error) || test::read_file(dir / path) != content) {
      return false;
    }
  }
  return true;
}

// The system calls a kill sweep cuts at: every step-th of them.
struct Sweep {
  const char* calls;
  int step;
};

// After a start: no work directory, or one that holds nothing but partial
// bodies of downloads that were cut off.
bool only_partial_bodies_left(const fs::path& install) {
  std::error_code error;
  if (!fs::exists(install / ".update", error)) return true;
  for (const auto& item : fs::directory_iterator(install / ".update")) {
    if (item.path().filename() != "partial") {
      ADD_FAILURE() << "left in the work directory: " << item.path();
      return false;
    }
  }
  return true;
}

TEST(UpdateCrash, KillAtEveryRenameLeavesWholeOldOrNewRelease) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not available";
  const std::string game = "#!/bin/sh\nexit 0\n";
  // The update replaces a.bin, adds d/new.bin, drops c.bin and keeps b.bin.
  const Files old_files = {{"bin/game.exe", game},
                           {"data/a.bin", "old a"},
                           {"data/b.bin", "same"},
                           {"data/c.bin", "old c"}};
  const Files new_files = {{"bin/game.exe", game},
                           {"data/a.bin", "new a!"},
                           {"data/b.bin", "same"},
                           {"data/d/new.bin", "new d"}};
  const std::string old_manifest = manifest_for("1", old_files);
  const std::string new_manifest = manifest_for("2", new_files);

  int kills = 0;
  for (int cut = 1;; ++cut) {
    SCOPED_TRACE("killed at rename " + std::to_string(cut));
    ASSERT_LT(cut, 50) << "the update never completed";
    test::TempDir install;
    test::TempDir release;
    for (const auto& [path, content] : old_files) {
      test::write_file(install / path, content, content == game);
    }
    test::write_file(install / "installed.json", old_manifest);
    fs::copy_file(QZ_TEST_LAUNCHER, install / "qz-launcher");
    for (const auto& [path, content] : new_files)
      test::write_file(release / path, content);
    test::write_file(release / "manifest.json", new_manifest);
    test::write_file(release / "manifest.json.sig", test::signature_text(new_manifest));

    test::HttpServer server;
    server.serve_directory("/rel/", release.path());
    server.start();
    test::RunOptions options;
    options.env = {{"QZ_RELEASES_URL", server.url("/rel/manifest.json")}};
    options.args = {"-f",
                    "-qq",
                    "-o",
                    "/dev/null",
                    "-e",
                    "inject=rename,renameat,renameat2:signal=KILL:when=" + std::to_string(cut),
                    (install / "qz-launcher").string()};
    auto first = test::run_program("/usr/bin/strace", options);
    bool killed = first.signal == SIGKILL || first.exit_code == 128 + SIGKILL;

    // The next start finds the release gone and only recovers.
    fs::remove(release / "manifest.json");
    options.args.clear();
    auto second = test::run_program(install / "qz-launcher", options);
    EXPECT_EQ(second.exit_code, 0);

    EXPECT_TRUE(only_partial_bodies_left(install.path()));
    bool whole_old = holds(install.path(), old_files) &&
                     test::read_file(install / "installed.json") == old_manifest;
    bool whole_new = holds(install.path(), new_files);
    EXPECT_TRUE(whole_old || whole_new);
    if (!killed) {
      EXPECT_TRUE(whole_new);
      EXPECT_EQ(test::read_file(install / "installed.json"), new_manifest);
      break;
    }
    ++kills;
  }
  // Without a single kill the sweep would have proved nothing.
  EXPECT_GT(kills, 0) << "no rename was cut";
}

// Killed at each step that touches a streamed body on the disk (its
// creation, each piece written, its rename into staging, the removal of its
// validator), with two bodies in flight at once, then started again against a
// healthy server: the installed release is untouched after the kill, and the
// next start continues each body from what reached the disk and installs the
// new release.
TEST(UpdateCrash, KillAtEveryStepOfAStreamedBodyThenResume) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not available";
  const std::string game = "#!/bin/sh\nexit 0\n";
  // Three pieces of the launcher's 2 MiB piece buffer, the last one short.
  auto pattern = [](std::size_t size, int seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
      bytes[i] = static_cast<char>((i * seed + i / 4093) % 253);
    return bytes;
  };
  const std::map<std::string, std::string> packs = {
      {"data/pack.bin", pattern(5 * 1024 * 1024 + 4321, 13)},
      {"data/second.bin", pattern(3 * 1024 * 1024 + 77, 17)}};
  const Files old_files = {{"bin/game.exe", game}, {"data/pack.bin", "old pack"}};
  Files new_files = {{"bin/game.exe", game}};
  new_files.insert(packs.begin(), packs.end());
  const std::string old_manifest = manifest_for("1", old_files);
  const std::string new_manifest = manifest_for("2", new_files);

  int kills = 0;
  int resumed = 0;
  // Every 40th write: the body is written in some 160 system calls of
  // 32 KiB, and a few cuts among them (inside the first, second and third
  // piece) show as much as all of them.
  for (const Sweep sweep : {Sweep{"openat", 1}, Sweep{"write", 40},
                            Sweep{"rename,renameat,renameat2", 1}, Sweep{"unlink,unlinkat", 1}}) {
    const char* calls = sweep.calls;
    for (int cut = 1;; cut += sweep.step) {
      SCOPED_TRACE(std::string("killed at ") + calls + " " + std::to_string(cut));
      ASSERT_LT(cut, 400) << "the update never completed";
      test::TempDir install;
      for (const auto& [path, content] : old_files)
        test::write_file(install / path, content, content == game);
      test::write_file(install / "installed.json", old_manifest);
      fs::copy_file(QZ_TEST_LAUNCHER, install / "qz-launcher");

      test::HttpServer server;
      server.route("/rel/manifest.json", 200, new_manifest);
      server.route("/rel/manifest.json.sig", 200, test::signature_text(new_manifest));
      server.route("/rel/bin/game.exe", 200, game);
      std::map<std::string, fs::path> partials;
      test::RunOptions options;
      options.args = {"-f", "-qq", "-o", "/dev/null"};
      for (const auto& [path, body] : packs) {
        test::RangedFile file;
        file.body = body;
        file.etag = "\"" + path + "\"";
        server.serve_ranged("/rel/" + path, file);
        partials[path] = install / ".update/partial" / sha256_text(body);
        for (const std::string& traced :
             {partials[path].string(), partials[path].string() + ".validator"}) {
          options.args.push_back("-P");
          options.args.push_back(traced);
        }
      }
      server.start();
      options.env = {{"QZ_RELEASES_URL", server.url("/rel/manifest.json")}};
      options.args.push_back("-e");
      options.args.push_back(std::string("inject=") + calls +
                             ":signal=KILL:when=" + std::to_string(cut));
      options.args.push_back((install / "qz-launcher").string());
      auto first = test::run_program("/usr/bin/strace", options);
      bool killed = first.signal == SIGKILL || first.exit_code == 128 + SIGKILL;
      if (!killed) {
        EXPECT_TRUE(holds(install.path(), new_files));
        break;
      }
      ++kills;
      EXPECT_TRUE(holds(install.path(), old_files));
      EXPECT_EQ(test::read_file(install / "installed.json"), old_manifest);
      std::map<std::string, std::uintmax_t> kept;
      for (const auto& [path, partial] : partials) {
        std::error_code error;
        kept[path] = fs::exists(partial, error) ? fs::file_size(partial) : 0;
      }

      std::size_t before = server.requests().size();
      options.args.clear();
      auto second = test::run_program(install / "qz-launcher", options);
      EXPECT_EQ(second.exit_code, 0);
      EXPECT_TRUE(holds(install.path(), new_files));
      EXPECT_EQ(test::read_file(install / "installed.json"), new_manifest);
      EXPECT_FALSE(fs::exists(install / ".update"));
      auto requests = server.requests();
      for (std::size_t i = before; i < requests.size(); ++i) {
        const std::string path = requests[i].target.substr(std::string("/rel/").size());
        if (!packs.contains(path)) continue;
        // What reached the disk with its validator is not asked for again.
        if (kept[path] > 0 && kept[path] < packs.at(path).size() && !requests[i].range.empty()) {
          EXPECT_EQ(requests[i].range, "bytes=" + std::to_string(kept[path]) + "-") << path;
          ++resumed;
        }
      }
    }
  }
  EXPECT_GT(kills, 0) << "no step was cut";
  EXPECT_GT(resumed, 0) << "no start continued a body";
}

// Killed at each step of a patch on the disk (the partial body's creation,
// each write, its validator, its rename once whole, the validator's
// removal), then started again: the installed release is untouched after
// the kill, and the next start goes on with the patch from what reached the
// disk (never the whole pack) and installs the new release.
TEST(UpdateCrash, KillAtEveryStepOfAPatchThenResume) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not available";
  const std::string game = "#!/bin/sh\nexit 0\n";
  auto pattern = [](std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed;
    for (char& byte : bytes) {
      state = state * 1664525u + 1013904223u;
      byte = static_cast<char>(state >> 24);
    }
    return bytes;
  };
  // Just above the size the publisher indexes; two changes far apart, so
  // that the patch writes in several flushes with copies between them.
  const std::string old_pack = pattern(kIndexedFileSize + 256 * 1024, 31);
  std::string new_pack = old_pack;
  new_pack.replace(200000, 30000, pattern(30000, 32));
  new_pack.replace(1000000, 30000, pattern(30000, 33));
  const Files old_files = {{"bin/game.exe", game}, {"data/pack.bin", old_pack}};
  const Files new_files = {{"bin/game.exe", game}, {"data/pack.bin", new_pack}};
  const std::string old_manifest = manifest_for("1", old_files);
  const std::string new_manifest = manifest_for("2", new_files);
  const Entry pack = test::entry_for("data/pack.bin", new_pack);

  int kills = 0;
  int resumed = 0;
  // The pack is written in some 40 system calls; every fourth shows cuts
  // before, between and after the flushes of its two ranges.
  for (const Sweep sweep : {Sweep{"openat", 1}, Sweep{"write", 4},
                            Sweep{"rename,renameat,renameat2", 1}, Sweep{"unlink,unlinkat", 1}}) {
    const char* calls = sweep.calls;
    for (int cut = 1;; cut += sweep.step) {
      SCOPED_TRACE(std::string("killed at ") + calls + " " + std::to_string(cut));
      ASSERT_LT(cut, 200) << "the update never completed";
      test::TempDir install;
      for (const auto& [path, content] : old_files)
        test::write_file(install / path, content, content == game);
      test::write_file(install / "installed.json", old_manifest);
      fs::copy_file(QZ_TEST_LAUNCHER, install / "qz-launcher");

      test::HttpServer server;
      server.route("/rel/manifest.json", 200, new_manifest);
      server.route("/rel/manifest.json.sig", 200, test::signature_text(new_manifest));
      test::RangedFile file;
      file.body = new_pack;
      file.etag = "\"v2\"";
      server.serve_ranged("/rel/data/pack.bin", file);
      server.route("/rel/" + block_index_path(pack), 200, test::block_index_for(pack, new_pack));
      server.start();
      const fs::path partial = install / ".update/partial" / pack.sha256;
      test::RunOptions options;
      options.env = {{"QZ_RELEASES_URL", server.url("/rel/manifest.json")}};
      options.args = {"-f",
                      "-qq",
                      "-o",
                      "/dev/null",
                      "-P",
                      partial.string(),
                      "-P",
                      partial.string() + ".validator",
                      "-e",
                      std::string("inject=") + calls + ":signal=KILL:when=" + std::to_string(cut),
                      (install / "qz-launcher").string()};
      auto first = test::run_program("/usr/bin/strace", options);
      bool killed = first.signal == SIGKILL || first.exit_code == 128 + SIGKILL;
      if (!killed) {
        EXPECT_TRUE(holds(install.path(), new_files));
        EXPECT_NE(test::launcher_log(install.path()).find("patching data/pack.bin: "),
                  std::string::npos);
        break;
      }
      ++kills;
      EXPECT_TRUE(holds(install.path(), old_files));
      EXPECT_EQ(test::read_file(install / "installed.json"), old_manifest);
      std::error_code error;
      std::uintmax_t kept = fs::exists(partial, error) ? fs::file_size(partial) : 0;
      if (kept > 0) {
        EXPECT_TRUE(new_pack.starts_with(test::read_file(partial)));
      }

      std::size_t before = server.requests().size();
      options.args.clear();
      auto second = test::run_program(install / "qz-launcher", options);
      EXPECT_EQ(second.exit_code, 0);
      EXPECT_TRUE(holds(install.path(), new_files)) << test::launcher_log(install.path());
      EXPECT_EQ(test::read_file(install / "installed.json"), new_manifest);
      EXPECT_FALSE(fs::exists(install / ".update"));
      // Only what lies beyond the bytes on the disk is asked for again.
      bool beyond_kept = true;
      auto requests = server.requests();
      for (std::size_t i = before; i < requests.size(); ++i) {
        if (requests[i].target != "/rel/data/pack.bin") continue;
        ASSERT_FALSE(requests[i].range.empty()) << "the pack was fetched whole";
        if (std::stoull(requests[i].range.substr(std::string("bytes=").size())) < kept) {
          beyond_kept = false;
        }
      }
      if (kept > 0 && beyond_kept) ++resumed;
    }
  }
  EXPECT_GT(kills, 0) << "no step was cut";
  EXPECT_GT(resumed, 0) << "no start continued a patch";
}
#endif

}  // namespace
}  // namespace qz
