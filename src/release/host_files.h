// What the publisher tool needs from the operating system beyond the
// platform layer: the access rights of key files, a rename that never
// replaces, the terminal (whether stdin and stderr are one, a passphrase
// read without echo), a build's partial release removed when the build is
// stopped, and process ids. Implemented in host_files_posix.cpp (by mode
// bits) and host_files_win32.cpp (by access control lists).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/os.h"
#include "release/secret.h"

namespace qz::release::host {

using qz::os::OsError;
using qz::os::OsResult;

// Whether `error` says that something already stands at the path, as a
// file created new (os::WriteStart::create_new) or rename_no_replace finds.
bool already_exists(const OsError& error);

struct SecretFile {
  SecretBytes bytes{0};
  bool regular = false;
  // Who else than the owner may access the very file that was read, as the
  // system describes it ("mode 640"; the access list's other grants on
  // Windows); nothing when the file is owner-only.
  std::optional<std::string> shared_access;
};

// Reads a small file (at most `limit` bytes, more is an error) into wiped
// memory, with the access of the very file that was read. Never waits on a
// FIFO or a device: anything but a regular file is refused before a read.
[[nodiscard]] OsResult<SecretFile> read_secret_file(const std::filesystem::path& path,
                                                    std::size_t limit);

// Renames a directory onto a name that must be free; an existing file or
// directory at `to` (even an empty one) is an EEXIST error.
[[nodiscard]] OsResult<void> rename_no_replace(const std::filesystem::path& from,
                                               const std::filesystem::path& to);

// Creates one directory (the parent must exist); an existing one is an error.
[[nodiscard]] OsResult<void> create_new_directory(const std::filesystem::path& path);

// The command that makes `name` owner-only, for the message that asks for it.
std::string owner_only_command(const std::string& name);

// The command-line arguments after the program name, as UTF-8 text (on
// Windows from the wide command line: the C runtime's argv is in the ANSI
// code page). Sets stdout and stderr up to write bytes as they are.
std::vector<std::string> arguments(int argc, char** argv);

bool stderr_is_terminal();
bool stdin_is_terminal();

// Prompts on stderr and reads one line from the terminal at stdin with echo
// off (restored afterwards), into wiped memory, without its line end.
[[nodiscard]] OsResult<SecretBytes> read_terminal_line_unechoed(const std::string& prompt);

// While an object lives, a stop of the process by Ctrl-C or a termination
// request (SIGINT, SIGTERM, SIGHUP) first removes the directory `path` with
// everything in it, as far as it can, and then ends the process by the same
// signal. Builds do not overlap: one object at a time.
class RemovedOnInterrupt {
 public:
  explicit RemovedOnInterrupt(const std::filesystem::path& path);
  RemovedOnInterrupt(const RemovedOnInterrupt&) = delete;
  RemovedOnInterrupt& operator=(const RemovedOnInterrupt&) = delete;
  ~RemovedOnInterrupt();
};

// Between RemovedOnInterrupt and each system's file: the system's part
// starts listening for stops, once (where it cannot, a stop leaves the
// directory for the next build), and on a stop calls remove_stopped_build()
// before the process ends, which removes the directory of the build that
// runs and keeps any other build from going on.
void start_watching_stops();
void remove_stopped_build();

// This process's id, and whether a process of that id runs on this machine.
[[nodiscard]] std::uint64_t current_process_id();
[[nodiscard]] bool process_is_running(std::uint64_t id);

// Where a process id names one process: this user on this machine (and on
// Linux in this PID namespace), described in a text that differs wherever
// the same id may name another process (another user's build, another
// machine on a shared file system, another container). Empty when the
// system does not say; then no process id is taken for a process here.
[[nodiscard]] std::string process_place();

}  // namespace qz::release::host
