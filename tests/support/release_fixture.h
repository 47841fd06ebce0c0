// An install directory holding release 1 with release 2 staged and planned:
// two files replaced, one added in a new directory, one unchanged, one
// dropped, and one dropped that is already gone.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "support/release_builders.h"
#include "support/test_support.h"
#include "update/digest.h"
#include "update/install_layout.h"
#include "update/partial_body.h"
#include "update/plan.h"
#include "update/switch.h"

namespace qz::test {

class ReleaseFixture {
 public:
  using Files = std::map<std::string, std::string>;

  const Files old_files = {{"bin/game.exe", "game 1"},
                           {"data/a.bin", "a of release 1"},
                           {"data/old.bin", "only in release 1"},
                           {"readme.txt", "unchanged"}};
  const Files new_files = {{"bin/game.exe", "game 2, longer"},
                           {"data/a.bin", "a of release 2"},
                           {"data/new/c.bin", "added in release 2"},
                           {"readme.txt", "unchanged"}};
  const std::string old_bytes = "{\"version\":\"1\"}";
  const std::string new_bytes = "{\"version\":\"2\"}";

  ReleaseFixture() {
    old_manifest_ = manifest_of("1", old_files);
    old_manifest_.files.push_back(entry_for("gone.txt", "already removed by the player"));
    new_manifest_ = manifest_of("2", new_files);
    for (const auto& [path, content] : old_files)
      write_file(install_ / path, content);
    write_file(install_layout::installed_manifest(install_.path()), old_bytes);
    auto plan = plan_update(new_manifest_, install_.path());
    if (!plan) {
      // A constructor cannot ASSERT: the failure is recorded and the
      // fixture stays without a plan.
      ADD_FAILURE() << "no plan: " << plan.error().message();
      return;
    }
    plan_ = *plan;
    for (const Entry* entry : plan_) {
      auto staged = stage_body(install_.path(), *entry, new_files.at(entry->path));
      EXPECT_TRUE(staged.has_value()) << entry->path << ": " << staged.error().message();
    }
  }

  const std::filesystem::path& dir() const { return install_.path(); }
  const Manifest& new_manifest() const { return new_manifest_; }
  const Manifest& old_manifest() const { return old_manifest_; }
  const UpdatePlan& plan() const { return plan_; }

  std::expected<void, UpdateError> run_switch() const {
    return switch_release(dir(), new_manifest_, plan_, old_manifest_, new_bytes);
  }

  std::optional<std::string> contents(const std::string& path) const {
    if (!std::filesystem::is_regular_file(install_ / path)) return std::nullopt;
    return read_file(install_ / path);
  }
  std::optional<std::string> installed_json() const { return contents("installed.json"); }
  bool marker_exists() const {
    return std::filesystem::exists(install_layout::switch_marker(dir()));
  }
  bool work_dir_exists() const { return std::filesystem::exists(install_layout::work_dir(dir())); }

  // What a start leaves after a switch that failed or was cut off: no work
  // directory, or one that holds only kept bodies of release 2 (a failed
  // switch keeps what it staged, for the next start).
  ::testing::AssertionResult work_dir_holds_only_kept_bodies() const {
    namespace fs = std::filesystem;
    const fs::path work_dir = install_layout::work_dir(dir());
    const fs::path partial_dir = install_layout::partial_dir(dir());
    if (!fs::exists(fs::symlink_status(work_dir))) return ::testing::AssertionSuccess();
    for (const auto& item : fs::directory_iterator(work_dir)) {
      if (item.path() != partial_dir) {
        return ::testing::AssertionFailure() << item.path() << " is left";
      }
    }
    for (const auto& item : fs::directory_iterator(partial_dir)) {
      bool kept = false;
      for (const Entry& entry : new_manifest_.files) {
        const fs::path body =
            install_layout::kept_body(dir(), entry.sha256, release_file_mode(entry, new_manifest_));
        if (item.path() == body) kept = read_file(body) == new_files.at(entry.path);
      }
      if (!kept) return ::testing::AssertionFailure() << item.path() << " is no kept body";
    }
    return ::testing::AssertionSuccess();
  }

  // Every file of release 1 holds its bytes and installed.json is release 1's.
  ::testing::AssertionResult holds_old_release() const {
    if (installed_json() != old_bytes) {
      return ::testing::AssertionFailure() << "installed.json is not release 1's";
    }
    return holds(old_files, "1");
  }
  // Every file of release 2 holds its bytes and release 1's dropped file is gone.
  ::testing::AssertionResult holds_new_release() const {
    if (contents("data/old.bin")) return ::testing::AssertionFailure() << "data/old.bin is back";
    return holds(new_files, "2");
  }

 private:
  static Entry entry_for(std::string path, std::string_view content) {
    return test::entry_for(std::move(path), content);
  }
  static Manifest manifest_of(std::string version, const Files& files) {
    Manifest manifest{std::move(version), 1, "bin/game.exe", {}};
    for (const auto& [path, content] : files)
      manifest.files.push_back(entry_for(path, content));
    return manifest;
  }

  ::testing::AssertionResult holds(const Files& files, const char* release) const {
    for (const auto& [path, content] : files) {
      if (contents(path) != content) {
        return ::testing::AssertionFailure()
               << path << " does not hold its release " << release << " bytes but "
               << contents(path).value_or("(nothing)");
      }
    }
    return ::testing::AssertionSuccess();
  }

  TempDir install_;
  Manifest old_manifest_;
  Manifest new_manifest_;
  UpdatePlan plan_;
};

}  // namespace qz::test
