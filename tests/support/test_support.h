// Helpers shared by the tests: temporary directories, files, processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Reads a whole file; fails the test (and returns "") when it cannot.
std::string read_file(const std::filesystem::path& path);
// Writes a file, creating its parent directories.
void write_file(const std::filesystem::path& path, std::string_view contents,
                bool executable = false);

struct RunOptions {
  std::vector<std::string> args;  // after the program name
  // Variables to set (a value) or unset (nothing) on top of the test's own.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::filesystem::path cwd;    // empty: the test's own
  std::optional<uid_t> run_as;  // switch to this user first (needs root)
};

struct RunResult {
  int exit_code = -1;  // -1 when the program did not exit normally
  int signal = 0;      // the signal that ended it, if any
  std::string out;
  std::string err;
};

// Runs a program to its end with stdout and stderr captured.
RunResult run_program(const std::filesystem::path& program, const RunOptions& options = {});

// A shell script that records its working directory and arguments into
// `record` (each NUL-terminated, the directory first), written complete by a
// rename so that a reader never sees half of it.
std::string recording_game_script(const std::filesystem::path& record);

struct GameRecord {
  std::filesystem::path cwd;
  std::vector<std::string> args;
};

// Waits until the detached game has written its record (the launcher does
// not wait for the game), failing the test after `limit`.
std::optional<GameRecord> wait_for_game_record(
    const std::filesystem::path& record, std::chrono::seconds limit = std::chrono::seconds(20));

}  // namespace qz::test
