// Helpers shared by the tests: temporary directories, files, processes. The
// system-specific part lives behind test_platform.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_platform.h"

namespace qz::test {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  // `name` is UTF-8 text, as manifest paths are.
  std::filesystem::path operator/(std::string_view name) const {
    return path_ / std::filesystem::path(std::u8string(name.begin(), name.end()));
  }

 private:
  std::filesystem::path path_;
};

// Whether symbolic links can be made in `dir` (Windows makes them only with a
// privilege or in developer mode).
bool can_make_links(const std::filesystem::path& dir);

// A path as UTF-8 text, as the launcher shows it.
std::string path_text(const std::filesystem::path& path);

// Reads a whole file; fails the test (and returns "") when it cannot.
std::string read_file(const std::filesystem::path& path);
// Writes a file, creating its parent directories.
void write_file(const std::filesystem::path& path, std::string_view contents,
                bool executable = false);

struct GameRecord {
  std::filesystem::path cwd;
  std::vector<std::string> args;
};

// Waits until the detached game has written its record (the launcher does
// not wait for the game), failing the test after `limit`.
std::optional<GameRecord> wait_for_game_record(
    const std::filesystem::path& record, std::chrono::seconds limit = std::chrono::seconds(20));

// Runs the launcher that stands in `install_dir` there, with the releases
// at `releases_url`, to its end.
RunResult run_launcher(const std::filesystem::path& install_dir, const std::string& releases_url);

// What the launcher in `install_dir` logged; empty when it wrote no log.
std::string launcher_log(const std::filesystem::path& install_dir);

// Bytes in which a lost, repeated or shifted piece shows.
std::string pattern(std::size_t size, int seed = 7);

// Bytes from a seeded generator: content-defined chunks of them match only
// where the same bytes were copied.
std::string random_bytes(std::size_t size, std::uint32_t seed);

}  // namespace qz::test
