// The real launcher killed at each rename of an update, and at each step of
// a streamed, patched or locally copied body on the disk, then started
// again: the install directory must hold a whole release, old or new.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ed25519.h"
#include "support/http_server.h"
#include "support/patch_release.h"
#include "support/release_builders.h"
#include "support/release_signing.h"
#include "support/test_support.h"
#include "update/block_index.h"
#include "update/digest.h"
#include "update/install_layout.h"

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

// A release on the disk, the one installed before a kill and the one
// installed after the next start, and the bodies' paths that a kill sweep
// cuts at.
struct KillSweep {
  Files old_files;
  Files new_files;
  // The game among the files, made executable when installed.
  std::string game;
  // The system calls cut at: every step-th of them, in turn.
  std::vector<Sweep> sweeps;
  // The first cut past which the update must have completed.
  int limit = 0;
  // Serves the new release from `server` (not started yet).
  std::function<void(test::HttpServer& server)> serve;
  // Paths whose system calls alone are cut (strace's -P).
  std::vector<fs::path> traced;
  // After a kill, with the installed release found untouched.
  std::function<void()> killed;
  // After the next start completed the release: the requests it made.
  std::function<void(const std::vector<test::RecordedRequest>& requests)> resumed;
  // After a start that no cut reached.
  std::function<void(const fs::path& install)> completed = [](const fs::path&) {};
};

// The launcher, traced by strace, killed at each cut of the sweep, then
// started again without strace: the kill leaves the installed release
// untouched, and the next start installs the new one. Gives the kills.
int run_kill_sweep(const KillSweep& sweep, const fs::path& install) {
  const std::string old_manifest = manifest_for("1", sweep.old_files);
  const std::string new_manifest = manifest_for("2", sweep.new_files);
  int kills = 0;
  for (const Sweep& each : sweep.sweeps) {
    for (int cut = 1;; cut += each.step) {
      SCOPED_TRACE(std::string("killed at ") + each.calls + " " + std::to_string(cut));
      if (cut >= sweep.limit) {
        ADD_FAILURE() << "the update never completed";
        return kills;
      }
      fs::remove_all(install);
      for (const auto& [path, content] : sweep.old_files)
        test::write_file(install / path, content, path == sweep.game);
      test::write_file(install / "installed.json", old_manifest);
      fs::copy_file(QZ_TEST_LAUNCHER, install / "qz-launcher");

      test::HttpServer server;
      server.route("/rel/manifest.json", 200, new_manifest);
      server.route("/rel/manifest.json.sig", 200, test::signature_text(new_manifest));
      sweep.serve(server);
      server.start();
      test::RunOptions options;
      options.env = {{"QZ_RELEASES_URL", server.url("/rel/manifest.json")}};
      options.args = {"-f", "-qq", "-o", "/dev/null"};
      for (const fs::path& traced : sweep.traced) {
        options.args.push_back("-P");
        options.args.push_back(traced.string());
      }
      options.args.push_back("-e");
      options.args.push_back(std::string("inject=") + each.calls +
                             ":signal=KILL:when=" + std::to_string(cut));
      options.args.push_back((install / "qz-launcher").string());
      auto first = test::run_program("/usr/bin/strace", options);
      bool killed = first.signal == SIGKILL || first.exit_code == 128 + SIGKILL;
      if (!killed) {
        EXPECT_TRUE(holds(install, sweep.new_files));
        sweep.completed(install);
        break;
      }
      ++kills;
      EXPECT_TRUE(holds(install, sweep.old_files));
      EXPECT_EQ(test::read_file(install / "installed.json"), old_manifest);
      sweep.killed();

      std::size_t before = server.requests().size();
      options.args.clear();
      auto second = test::run_program(install / "qz-launcher", options);
      EXPECT_EQ(second.exit_code, 0);
      EXPECT_TRUE(holds(install, sweep.new_files)) << test::launcher_log(install);
      EXPECT_EQ(test::read_file(install / "installed.json"), new_manifest);
      EXPECT_FALSE(fs::exists(install / ".update"));
      auto requests = server.requests();
      sweep.resumed({requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end()});
      if (::testing::Test::HasFatalFailure()) return kills;
    }
  }
  return kills;
}

// Killed at each step that touches a streamed body on the disk (its
// creation, each piece written, its rename into staging, the removal of its
// validator), with two bodies in flight at once, then started again against a
// healthy server: the installed release is untouched after the kill, and the
// next start continues each body from what reached the disk and installs the
// new release.
TEST(UpdateCrash, KillAtEveryStepOfAStreamedBodyThenResume) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not available";
  test::TempDir dir;
  const fs::path install = dir / "install";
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
  KillSweep sweep;
  sweep.game = "bin/game.exe";
  sweep.old_files = {{"bin/game.exe", game}, {"data/pack.bin", "old pack"}};
  sweep.new_files = {{"bin/game.exe", game}};
  sweep.new_files.insert(packs.begin(), packs.end());
  // Every 40th write: the body is written in some 160 system calls of
  // 32 KiB, and a few cuts among them (inside the first, second and third
  // piece) show as much as all of them.
  sweep.sweeps = {Sweep{"openat", 1}, Sweep{"write", 40}, Sweep{"rename,renameat,renameat2", 1},
                  Sweep{"unlink,unlinkat", 1}};
  sweep.limit = 400;
  std::map<std::string, fs::path> partials;
  for (const auto& [path, body] : packs) {
    partials[path] = install / ".update/partial" / sha256_text(body);
    sweep.traced.push_back(partials[path]);
    sweep.traced.push_back(partials[path].string() + ".validator");
  }
  sweep.serve = [&](test::HttpServer& server) {
    server.route("/rel/bin/game.exe", 200, game);
    for (const auto& [path, body] : packs) {
      test::RangedFile file;
      file.body = body;
      file.etag = "\"" + path + "\"";
      server.serve_ranged("/rel/" + path, file);
    }
  };
  std::map<std::string, std::uintmax_t> kept;
  sweep.killed = [&] {
    for (const auto& [path, partial] : partials) {
      std::error_code error;
      kept[path] = fs::exists(partial, error) ? fs::file_size(partial) : 0;
    }
  };
  int resumed = 0;
  sweep.resumed = [&](const std::vector<test::RecordedRequest>& requests) {
    for (const test::RecordedRequest& request : requests) {
      const std::string path = request.target.substr(std::string("/rel/").size());
      if (!packs.contains(path)) continue;
      // What reached the disk with its validator is not asked for again.
      if (kept[path] > 0 && kept[path] < packs.at(path).size() && !request.range.empty()) {
        EXPECT_EQ(request.range, "bytes=" + std::to_string(kept[path]) + "-") << path;
        ++resumed;
      }
    }
  };
  EXPECT_GT(run_kill_sweep(sweep, install), 0) << "no step was cut";
  EXPECT_GT(resumed, 0) << "no start continued a body";
}

// Killed at each step of a patch on the disk (the partial body's creation,
// each write, its validator, its rename once whole, the validator's
// removal), then started again: the installed release is untouched after
// the kill, and the next start goes on with the patch from what reached the
// disk (never the whole pack) and installs the new release.
TEST(UpdateCrash, KillAtEveryStepOfAPatchThenResume) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not available";
  test::TempDir dir;
  const fs::path install = dir / "install";
  const test::PackVersions packs = test::pack_changed_twice(31);
  const Entry pack = test::entry_for("data/pack.bin", packs.new_pack);
  const std::string game(test::kPackGame);
  KillSweep sweep;
  sweep.game = "bin/game.exe";
  sweep.old_files = {{"bin/game.exe", game}, {"data/pack.bin", packs.old_pack}};
  sweep.new_files = {{"bin/game.exe", game}, {"data/pack.bin", packs.new_pack}};
  // The pack is written in some 40 system calls; every fourth shows cuts
  // before, between and after the flushes of its two ranges.
  sweep.sweeps = {Sweep{"openat", 1}, Sweep{"write", 4}, Sweep{"rename,renameat,renameat2", 1},
                  Sweep{"unlink,unlinkat", 1}};
  sweep.limit = 200;
  const fs::path partial = install / ".update/partial" / pack.sha256;
  sweep.traced = {partial, partial.string() + ".validator"};
  sweep.serve = [&](test::HttpServer& server) {
    test::RangedFile file;
    file.body = packs.new_pack;
    file.etag = "\"v2\"";
    server.serve_ranged("/rel/data/pack.bin", file);
    test::serve_block_index(server, pack, test::block_index_for(pack, packs.new_pack));
  };
  std::uintmax_t kept = 0;
  sweep.killed = [&] {
    std::error_code error;
    kept = fs::exists(partial, error) ? fs::file_size(partial) : 0;
    if (kept > 0) {
      EXPECT_TRUE(packs.new_pack.starts_with(test::read_file(partial)));
    }
  };
  int resumed = 0;
  sweep.resumed = [&](const std::vector<test::RecordedRequest>& requests) {
    // Only what lies beyond the bytes on the disk is asked for again.
    bool beyond_kept = true;
    for (const test::RecordedRequest& request : requests) {
      if (request.target != "/rel/data/pack.bin") continue;
      ASSERT_FALSE(request.range.empty()) << "the pack was fetched whole";
      if (std::stoull(request.range.substr(std::string("bytes=").size())) < kept) {
        beyond_kept = false;
      }
    }
    if (kept > 0 && beyond_kept) ++resumed;
  };
  sweep.completed = [](const fs::path& installed) {
    EXPECT_NE(test::launcher_log(installed).find("patching data/pack.bin: "), std::string::npos);
  };
  EXPECT_GT(run_kill_sweep(sweep, install), 0) << "no step was cut";
  EXPECT_GT(resumed, 0) << "no start continued a patch";
}

// Killed at each step of a local copy into a kept body (the copy's creation,
// the copy itself, its rename once checked, the partial body's validator
// going), for a release that only renames a pack, then started again: the
// installed release is untouched after the kill, and neither start asks the
// server for the pack.
TEST(UpdateCrash, KillAtEveryStepOfALocalCopyThenResume) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not available";
  test::TempDir dir;
  const fs::path install = dir / "install";
  const std::string game = "#!/bin/sh\nexit 0\n";
  const std::string pack = test::random_bytes(3 * 1024 * 1024 + 99, 41);
  KillSweep sweep;
  sweep.game = "bin/game.exe";
  sweep.old_files = {{"bin/game.exe", game}, {"data/a.pak", pack}};
  sweep.new_files = {{"bin/game.exe", game}, {"data/b.pak", pack}};
  sweep.sweeps = {Sweep{"openat", 1}, Sweep{"copy_file_range,write", 1},
                  Sweep{"rename,renameat,renameat2", 1}, Sweep{"unlink,unlinkat", 1}};
  sweep.limit = 100;
  const std::string sha = sha256_text(pack);
  sweep.traced = {install_layout::partial_body(install, sha, os::FileMode::regular),
                  install_layout::partial_validator(install, sha, os::FileMode::regular),
                  install_layout::kept_body(install, sha, os::FileMode::regular)};
  // The server has no pack: a start that asked for it would fail.
  sweep.serve = [](test::HttpServer&) {};
  sweep.killed = [] {};
  sweep.resumed = [](const std::vector<test::RecordedRequest>& requests) {
    for (const test::RecordedRequest& request : requests)
      EXPECT_EQ(request.target.find("/rel/data/"), std::string::npos) << request.target;
  };
  sweep.completed = [](const fs::path& installed) {
    EXPECT_NE(test::launcher_log(installed).find("copying data/b.pak from data/a.pak"),
              std::string::npos);
  };
  EXPECT_GT(run_kill_sweep(sweep, install), 0) << "no step was cut";
}
#endif

}  // namespace
}  // namespace qz
