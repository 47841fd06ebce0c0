// A test seam in the platform layer's file operations.
//
// The launcher never installs a hook, so its file operations behave exactly
// as the system makes them. Tests install one to make a chosen operation fail
// with a chosen system error, or to end the process at that point, and so
// reach every failure and every cut point of an update without any test code
// in the update logic.
//
// Every file operation of os.h passes the seam (FileOp lists them), once its
// path has been found short enough for the system: a longer one is refused
// before the seam, so a hook never sees it. Closing a written file with
// WriteFile::close passes it too (a failed close may be the first report of
// a write that did not reach the disk), after the handle is closed. Left out,
// because no update step depends on their failure or because a test reaches
// it better from outside:
// - path_from_utf8, path_to_display, native_name_folding: text conversions
//   and a fixed answer per system, which touch no disk;
// - current_executable_path, unicode_env_var, command_line_arguments: read
//   once at start, before any update step, and set from outside by tests;
// - start_process: tests start real programs that are missing or broken;
// - closing a file that was only read, a written file closed by its
//   destructor or by a move (whose caller did not ask how the close went),
//   and releasing the lock: nothing the caller could act on.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "platform/os_error.h"

namespace qz::os::fault_injection {

enum class FileOp {
  open_read,           // ReadFile::open and open_regular, read_whole_file, read_regular_file
  read,                // ReadFile::read and read_at (no path: the handle is already open)
  write,               // write_file, write_own_file
  create_directories,  // create_directories, make_private_directory
  rename,              // the path is the source of the rename
  remove_file,
  remove_directory_all,  // remove_directory_all, remove_links_below
  list_directory,
  file_info,      // file_info, link_info and long_name; ReadFile::info (no path)
  append,         // append_to_file
  lock,           // try_lock_file
  open_write,     // WriteFile::open
  write_piece,    // WriteFile::write (the path is the file's)
  close_written,  // WriteFile::close (the path is the file's)
  system_copy,    // system_copy_file (the path is the source), clone_to_new_file (the new file)
  free_space,
};

// Called before each operation; returns the system error code that the
// operation fails with, without touching the disk, or nothing to let it run.
using Hook = std::function<std::optional<int>(FileOp op, const std::filesystem::path& path)>;

// Installs the hook for every later file operation of the process; an empty
// hook removes it.
void set_hook(Hook hook);

// For the platform implementation: the failure the hook asks for, if any.
[[nodiscard]] std::optional<OsError> injected_failure(FileOp op, const std::filesystem::path& path);

}  // namespace qz::os::fault_injection
