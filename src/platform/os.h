// The one seam between the launcher and the operating system.
//
// Everything the update library and the launcher need from the OS goes through
// these functions. os.cpp defines them for every system (the test seam of
// fault_injection.h is asked there) on top of os_native.h, which os_posix.cpp
// implements for Linux and os_win32.cpp for Windows. The update library, the
// fetch library and the launcher include no OS header; the publisher's few
// needs beyond this layer (reading key files' access rights, the terminal,
// stop signals, renames that never replace) are in
// release/host_files_posix.cpp and host_files_win32.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/name_case.h"
#include "platform/os_error.h"

namespace qz::os {

// The native argument type: bytes on POSIX, UTF-16 on Windows. Arguments are
// passed to the game exactly as the system gave them to the launcher.
using NativeString = std::filesystem::path::string_type;

// ---- paths and text -------------------------------------------------------

// The one conversion between UTF-8 text (manifest texts, file names in log
// lines) and file-system paths. A text holding NUL is refused: the system
// would read such a path only up to the NUL, which names another file.
[[nodiscard]] OsResult<std::filesystem::path> path_from_utf8(std::string_view text);
// A path as UTF-8 text for display; anything that is not valid Unicode is
// shown as U+FFFD.
std::string path_to_display(const std::filesystem::path& path);

// How this system's file systems compare names for letter case: exact on
// POSIX, Windows' folding on Windows, whose file systems ignore case.
[[nodiscard]] NameFolding native_name_folding();

// ---- process environment --------------------------------------------------

// Full path of the running executable, or nothing when the system cannot say.
[[nodiscard]] std::optional<std::filesystem::path> current_executable_path();

// The value of an environment variable, or nothing when it is unset or not
// valid Unicode (on POSIX: its bytes are not valid UTF-8).
[[nodiscard]] std::optional<std::string> unicode_env_var(const char* name);

// The process's command line split into arguments, the program name first.
std::vector<NativeString> command_line_arguments();

// Creates a process running `program` with `arguments` (not including the
// program name, which is derived from `program`), in `working_dir`, with the
// caller's environment and standard handles. Does not wait for it. A program
// that cannot be executed is reported here, not by a child that exits.
[[nodiscard]] OsResult<void> start_process(const std::filesystem::path& program,
                                           std::span<const NativeString> arguments,
                                           const std::filesystem::path& working_dir);

// ---- files ----------------------------------------------------------------

struct FileInfo {
  std::uint64_t size = 0;
  bool is_directory = false;
  // A plain file: not a directory, a link (where the link itself is
  // described), a pipe or a device.
  bool is_regular = false;
  // How many names the file has; more than one for a hard-linked file.
  std::uint64_t links = 1;
};

// Metadata of the file at `path`, symbolic links followed.
[[nodiscard]] OsResult<FileInfo> file_info(const std::filesystem::path& path);

// Metadata of `path` itself: a symbolic link (or another kind of link the
// system has) is described as a link, never followed, so it is not a
// directory here.
[[nodiscard]] OsResult<FileInfo> link_info(const std::filesystem::path& path);

// Which file an open file is, whatever name led to it: two names of one file
// (hard links, or a link and its target) give equal identities. Device and
// inode on POSIX; volume serial number and file index on Windows.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// An open file as it stands when asked.
struct OpenFileInfo {
  FileIdentity identity;
  std::uint64_t size = 0;
  // The last modification in the system's own units; only ever compared.
  std::int64_t modified = 0;
  // How many names (hard links) the file has.
  std::uint64_t links = 1;
  // Bytes the system makes up as they are read (/proc, /sys): the size says
  // nothing, and they are no one's file, often the reader's own secrets.
  bool made_by_system = false;
  // Runnable as a program by its owner, where the system has such a
  // permission (never on Windows).
  bool executable = false;
};

// A file open for reading in pieces; closed when destroyed. Other openers may
// read, write and delete the file while it is open.
class ReadFile {
 public:
  [[nodiscard]] static OsResult<ReadFile> open(const std::filesystem::path& path);
  // Opens a regular file (links followed); anything else (a FIFO, a device,
  // a directory) is an error, and opening never waits for a FIFO's writer.
  [[nodiscard]] static OsResult<ReadFile> open_regular(const std::filesystem::path& path);
  // Opens a file the launcher made as its own, as WriteFile writes one: a
  // regular file with no other name, never through a link (symbolic,
  // junction, any reparse point), and never waiting.
  [[nodiscard]] static OsResult<ReadFile> open_own(const std::filesystem::path& path);
  // Takes over a descriptor (POSIX) or HANDLE (Windows) that the caller
  // opened for reading with system calls of its own (the publisher's key
  // files, opened with the right to read their access list).
  [[nodiscard]] static ReadFile adopt(std::intptr_t handle) { return ReadFile(handle); }
  ReadFile(ReadFile&& other) noexcept;
  ReadFile& operator=(ReadFile&& other) noexcept;
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;
  ~ReadFile();

  // Reads up to buffer.size() bytes; 0 means end of file.
  [[nodiscard]] OsResult<std::size_t> read(std::span<std::byte> buffer);
  // Reads until `buffer` is full or the file ends: fewer than buffer.size()
  // bytes only at the end of the file. A buffer one byte beyond a cap tells
  // a file within the cap from a larger one.
  [[nodiscard]] OsResult<std::size_t> read_full(std::span<std::byte> buffer);
  // Reads up to buffer.size() bytes from `offset` on; 0 means end of file.
  // Whether it moves the position read() goes on from is left to the system.
  [[nodiscard]] OsResult<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer);
  [[nodiscard]] OsResult<OpenFileInfo> info() const;
  // The descriptor (POSIX) or HANDLE (Windows), for a caller's own system
  // calls on the same open file (the publisher's copy by reflink).
  std::intptr_t native_handle() const { return handle_; }

 private:
  explicit ReadFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

// Reads a whole file into memory.
[[nodiscard]] OsResult<std::string> read_whole_file(const std::filesystem::path& path);

// Reads a whole file into memory when it is a regular file (links followed)
// of at most `max_bytes`. Anything else (a FIFO, a device, a directory, a
// larger file) is an error, and opening it never waits for a writer.
[[nodiscard]] OsResult<std::string> read_regular_file(const std::filesystem::path& path,
                                                      std::uint64_t max_bytes);

// As read_regular_file, for a file the launcher made as its own (see
// ReadFile::open_own): never through a link, and never a file with a second
// name.
[[nodiscard]] OsResult<std::string> read_own_file(const std::filesystem::path& path,
                                                  std::uint64_t max_bytes);

// The rights a file is created with; a file that stands keeps its own.
enum class FileMode {
  regular,
  // Runnable as a program where the system has such a permission.
  executable,
  // Readable and writable by the running user alone: mode 0600; on Windows
  // a protected access list granting the running user alone (an error when
  // the system cannot make one).
  owner_only,
};

// Creates or truncates the file, writes every byte and closes it.
[[nodiscard]] OsResult<void> write_file(const std::filesystem::path& path,
                                        std::span<const std::byte> bytes,
                                        FileMode mode = FileMode::regular);
[[nodiscard]] OsResult<void> write_file(const std::filesystem::path& path, std::string_view bytes,
                                        FileMode mode = FileMode::regular);

// As write_file, for a file that is the launcher's own: a link at the name
// and a file with more than one name are refused, never written through (as
// with WriteFile), and an existing file is cut to nothing only once that is
// known.
[[nodiscard]] OsResult<void> write_own_file(const std::filesystem::path& path,
                                            std::string_view bytes,
                                            FileMode mode = FileMode::regular);

// How a WriteFile begins.
enum class WriteStart {
  // An existing file loses its contents; a missing one is created.
  truncate,
  // Writes go after the existing contents; a missing file is created.
  append,
  // A new file: anything that stands at the name (a file, a directory, a
  // link, even one to nothing) is an error, the system's "exists" error for
  // a file or a link; nothing is followed or replaced.
  create_new,
};

// A file open for writing in pieces; closed when destroyed. Other openers
// may read, write and delete the file while it is open, as with ReadFile:
// a virus scanner looking at a download never makes it fail. Only ever a
// file of its own: a link at the name (symbolic, junction, any reparse point
// that stands for another name) is refused, never followed, and so is a
// file with another name besides this one (a hard link), whose bytes would
// show up under that other name as well.
class WriteFile {
 public:
  [[nodiscard]] static OsResult<WriteFile> open(const std::filesystem::path& path, WriteStart start,
                                                FileMode mode = FileMode::regular);
  WriteFile(WriteFile&& other) noexcept;
  WriteFile& operator=(WriteFile&& other) noexcept;
  WriteFile(const WriteFile&) = delete;
  WriteFile& operator=(const WriteFile&) = delete;
  ~WriteFile();

  // Writes every byte after what was written before.
  [[nodiscard]] OsResult<void> write(std::string_view bytes);
  // Closes the file now, so that a failing close is reported; a closed file
  // cannot be written.
  [[nodiscard]] OsResult<void> close();

 private:
  WriteFile(std::intptr_t handle, std::filesystem::path path)
      : handle_(handle), path_(std::move(path)) {}
  std::intptr_t handle_;
  // For the test seam only, which names a failure by its file.
  std::filesystem::path path_;
};

// Opens the file for appending (created if missing, other processes may read,
// write and delete it meanwhile), appends the bytes and closes it. As with
// WriteFile, a link at the name and a file with more than one name are
// refused, never written through.
[[nodiscard]] OsResult<void> append_to_file(const std::filesystem::path& path,
                                            std::string_view bytes);

// Creates the directory and every missing parent; an existing directory is
// success.
[[nodiscard]] OsResult<void> create_directories(const std::filesystem::path& path);

// Renames a file or directory, replacing a file that stands at `to`.
[[nodiscard]] OsResult<void> rename_replacing(const std::filesystem::path& from,
                                              const std::filesystem::path& to);

// Removes one file (not a directory).
[[nodiscard]] OsResult<void> remove_file(const std::filesystem::path& path);

// Removes a directory with everything in it. Symbolic links inside are
// removed, never followed; a link given as `path` is refused.
[[nodiscard]] OsResult<void> remove_directory_all(const std::filesystem::path& path);

// Makes `path` (whose parent must exist) a directory for the running user
// alone: created with rights for its owner only when missing (mode 0700; a
// protected access list granting the running user alone on Windows). One
// that stands must be a directory of its own (not a link, not a file), owned
// by the running user, that no one else may write into; access that others
// have to read it is then taken away. An error, with nothing changed, for
// anything else: what others could write into may hold what they planted.
[[nodiscard]] OsResult<void> make_private_directory(const std::filesystem::path& path);

// Removes every link anywhere below the directory `path` (symbolic links,
// junctions and other reparse points that stand for another name) and every
// entry that is neither a directory nor a regular file (a pipe, a device),
// each without following it. The walk goes from directory to directory
// without following a link on the way. The first failure is reported; the
// walk goes on past it.
[[nodiscard]] OsResult<void> remove_links_below(const std::filesystem::path& path);

// The names in a directory, without "." and "..", in the order the system
// yields them. Entries the system fails to read are skipped.
[[nodiscard]] OsResult<std::vector<std::filesystem::path>> list_directory(
    const std::filesystem::path& path);

// The name the file system keeps for the entry that `path` reaches, however
// the last component of `path` spells it: on Windows the entry's long name,
// also when `path` gives its 8.3 short name ("_UPD~AJR" reaches ".update");
// elsewhere an entry has no other spelling, and the name is the last
// component itself. An error when nothing stands there. Links are not
// followed.
[[nodiscard]] OsResult<std::filesystem::path> long_name(const std::filesystem::path& path);

// ---- copies and space ---------------------------------------------------

// Creates or truncates `to` (with `mode`) as a copy of `from` that the system
// makes without passing the bytes through this process: a clone, where the
// two share the file system's blocks until either is written (Linux FICLONE;
// Windows block cloning, on a volume that offers it), else on Linux a copy
// inside the kernel (copy_file_range) of the bytes `from` held when it was
// opened. `to` is written as WriteFile writes: never through a link, never a
// file with a second name. False, with nothing left at `to`, when the system
// makes no such copy of this pair of files; the caller then copies the bytes
// itself.
[[nodiscard]] OsResult<bool> system_copy_file(const std::filesystem::path& from,
                                              const std::filesystem::path& to, FileMode mode);

// Creates `to` as a new file (as WriteStart::create_new: nothing may stand
// at the name) with `mode`, as a clone of the open file `from`, and gives the
// clone open for reading from its start: what is read is what `to` holds,
// whatever is written to `from` meanwhile. Linux: FICLONE; Windows: block
// cloning, on a volume that offers it. Nothing, with nothing left at `to`
// that this call made, when the file system or this pair of files cannot
// clone; the caller then copies the bytes itself.
[[nodiscard]] OsResult<std::optional<ReadFile>> clone_to_new_file(ReadFile& from,
                                                                  const std::filesystem::path& to,
                                                                  FileMode mode);

// The bytes that this process may still write on the volume that holds
// `path` (blocks kept for the system's own use not counted).
[[nodiscard]] OsResult<std::uint64_t> free_space(const std::filesystem::path& path);

// ---- storage --------------------------------------------------------------

// Whether the storage holding a path pays for seeking: on a spinning disk,
// files read at once make its head jump between them and read slower than
// one after another.
enum class SeekPenalty { none, incurred, unknown };

// The seek penalty of the disk under `path` (an existing file or directory):
// the block device's rotational flag on Linux (memory file systems have
// none), the volume's seek-penalty property on Windows; unknown where the
// system cannot say. Never fails otherwise, and is not a faultable call.
[[nodiscard]] SeekPenalty storage_seek_penalty(const std::filesystem::path& path);

// ---- one launcher at a time ------------------------------------------------

// An exclusive lock on a lock file, held until the object goes away. The
// system drops it when the holding process ends, however it ends.
class FileLock {
 public:
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  friend OsResult<std::optional<FileLock>> try_lock_file(const std::filesystem::path& path);
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

// Takes the exclusive lock of the lock file at `path` without waiting. A
// missing file is created with rights for its owner alone: only who may
// write the directory can make it, and only its owner can open it, so no
// other user can hold it. The lock belongs to the file, not to its name:
// every spelling of the directory (another drive letter, a short name) meets
// the same lock. Nothing when another launcher holds it; an error when the
// system refuses it at all (the file cannot be created or opened) and when
// the file is not the launcher's own: a link at the name (never followed),
// anything but a regular file, a file with a second name, a file of another
// user. A program that merely reads the file never holds the lock.
[[nodiscard]] OsResult<std::optional<FileLock>> try_lock_file(const std::filesystem::path& path);

}  // namespace qz::os
