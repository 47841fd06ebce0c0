// The part of the test support that each operating system supplies: running a
// program, temporary directories, environment variables, loopback sockets and
// the recording game. test_platform_posix.cpp implements it for Linux and
// test_platform_win32.cpp for Windows. Nothing here names an OS type, so
// tests that include it compile everywhere; the few system error codes that
// tests name are named here, once.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz::test {

// A user to run a program as: a POSIX user id. Systems without such a switch
// refuse to run a program with `run_as` set.
using UserId = unsigned int;

struct RunOptions {
  std::vector<std::string> args;  // after the program name
  // Variables to set (a value) or unset (nothing) on top of the test's own.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::filesystem::path cwd;     // empty: the test's own
  std::optional<UserId> run_as;  // switch to this user first (needs root)
};

struct RunResult {
  int exit_code = -1;  // -1 when the program did not exit normally
  int signal = 0;      // the signal that ended it, if any
  std::string out;
  std::string err;
};

// Runs a program to its end with stdout and stderr captured. Proxy variables
// of the test's environment are not passed on: test servers are on loopback.
RunResult run_program(const std::filesystem::path& program, const RunOptions& options = {});

// Creates a fresh directory with a unique name under the system's temporary
// directory; throws std::runtime_error when it cannot.
std::filesystem::path make_temp_directory();

// Texts and codes that differ between the systems.
#ifdef _WIN32
// Environment values are UTF-16 on Windows: what is not valid Unicode there
// is an unpaired surrogate, written in a test's text in its three-byte form.
inline constexpr std::string_view kNotUnicode = "\xED\xA0\x80";
// The system error of starting a file that is not a program.
inline constexpr int kNotAProgramError = 193;  // ERROR_BAD_EXE_FORMAT
// What a program's file name ends in.
inline constexpr std::string_view kProgramSuffix = ".exe";
// The most UTF-16 units a path can hold, and the error of a longer one.
inline constexpr std::size_t kPathLimit = 32767;
inline constexpr int kPathTooLongError = 206;  // ERROR_FILENAME_EXCED_RANGE
// Creating a file where one stands.
inline constexpr int kFileExistsError = 183;  // ERROR_ALREADY_EXISTS
// Writing a file where a directory stands.
inline constexpr int kIsDirectoryError = 5;  // ERROR_ACCESS_DENIED
// Listing a directory that does not exist.
inline constexpr int kNoDirectoryError = 3;  // ERROR_PATH_NOT_FOUND
// Failures a file operation may meet, to inject: ERROR_ACCESS_DENIED,
// ERROR_SHARING_VIOLATION, ERROR_DISK_FULL, ERROR_NOT_SAME_DEVICE,
// ERROR_WRITE_FAULT.
inline constexpr int kInjectedFileErrors[] = {5, 32, 112, 17, 29};
#else
inline constexpr std::string_view kNotUnicode = "\xFF";
inline constexpr int kNotAProgramError = 13;  // EACCES: no permission to execute
inline constexpr std::string_view kProgramSuffix = "";
// The most bytes a path can hold (PATH_MAX, with its NUL), and the error of
// a longer one.
inline constexpr std::size_t kPathLimit = 4096;
inline constexpr int kPathTooLongError = 36;  // ENAMETOOLONG
inline constexpr int kFileExistsError = 17;   // EEXIST
inline constexpr int kIsDirectoryError = 21;  // EISDIR
inline constexpr int kNoDirectoryError = 2;   // ENOENT
// EIO, EACCES, ENOSPC, EBUSY, EXDEV.
inline constexpr int kInjectedFileErrors[] = {5, 13, 28, 16, 18};
#endif

// Opens a file for reading ("rb") or writing ("wb"), naming it as the
// system does (UTF-16 on Windows, where the C++ streams of this toolchain
// cannot open names outside the ANSI code page). Nothing when it cannot.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

// Makes a file usable by its owner alone, as a key file must be: mode 600
// on POSIX, an access list granting only the current user on Windows.
// Fails the test when it cannot.
void make_owner_only(const std::filesystem::path& path);

// Whether anyone but the file's owner has any access to it: a mode with
// group or other bits on POSIX, an access list that grants another than the
// current user on Windows (or no list at all).
[[nodiscard]] bool others_may_access(const std::filesystem::path& path);

// Whether an access list set on a file that stands takes effect: always on
// POSIX (its mode) and Windows; Wine answers success and keeps the list the
// file was made with. Probed with a file in `dir`.
[[nodiscard]] bool can_change_access_of_existing_files(const std::filesystem::path& dir);

// The 8.3 short name that the volume keeps for the existing entry `path`,
// where it differs from the entry's own name: Windows volumes and Wine keep
// one ("_UPD~AJR" for ".update"), POSIX file systems never do.
std::optional<std::string> short_name(const std::filesystem::path& path);

// Sets (a value) or unsets (nothing) an environment variable of the test
// process.
void set_env_var(const char* name, const std::optional<std::string>& value);

// The contents of a program that records its working directory and arguments
// into `record` (each NUL-terminated, the directory first), written complete
// by a rename so that a reader never sees half of it.
std::string recording_game_script(const std::filesystem::path& record);

// A socket bound to a loopback port. Without listening every connection to it
// is refused; listening with nobody accepting, connections are made and then
// nothing ever answers. No other test can take the port while it is held.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(bool listening);
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  ~LoopbackSocket();
  int port() const { return port_; }
  // "http://127.0.0.1:{port}{target}"
  std::string url(std::string_view target) const;

 private:
  std::intptr_t socket_ = -1;
  int port_ = 0;
};

}  // namespace qz::test
