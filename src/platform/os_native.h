// The operating system's side of the platform layer, internal to src/platform.
//
// os.cpp defines every function of os.h once for all systems: it asks the
// fault-injection seam first and then calls the function of the same name
// here. Each system supplies this header's functions in one file
// (os_posix.cpp, os_win32.cpp), so a port cannot miss an injection point or
// format an error text differently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os.h"

namespace qz::os::native {

// The error for a path longer than the system can hold (ENAMETOOLONG,
// ERROR_FILENAME_EXCED_RANGE), found before the system is asked; nothing
// for a path it can hold.
[[nodiscard]] std::optional<OsError> refuse_long_path(const std::filesystem::path& path);

// The system's message for an error code, without the code itself.
[[nodiscard]] std::string error_message(int code);

// An error for a text holding NUL, which the system would cut short.
[[nodiscard]] OsResult<std::filesystem::path> path_from_utf8(std::string_view text);
[[nodiscard]] std::string path_to_display(const std::filesystem::path& path);
[[nodiscard]] NameFolding name_folding();

[[nodiscard]] std::optional<std::filesystem::path> current_executable_path();
[[nodiscard]] SeekPenalty storage_seek_penalty(const std::filesystem::path& path);
[[nodiscard]] std::optional<std::string> unicode_env_var(const char* name);
[[nodiscard]] std::vector<NativeString> command_line_arguments();
[[nodiscard]] OsResult<void> start_process(const std::filesystem::path& program,
                                           std::span<const NativeString> arguments,
                                           const std::filesystem::path& working_dir);

[[nodiscard]] OsResult<FileInfo> file_info(const std::filesystem::path& path);
// The path itself: a link is described, never followed.
[[nodiscard]] OsResult<FileInfo> link_info(const std::filesystem::path& path);

// An open file as ReadFile holds it: a descriptor on POSIX, a HANDLE on
// Windows; kNoFile when there is none.
using FileHandle = std::intptr_t;
inline constexpr FileHandle kNoFile = -1;

[[nodiscard]] OsResult<FileHandle> open_for_reading(const std::filesystem::path& path);
// Opens a regular file (links followed) of at most `max_bytes` for reading;
// anything else is an error, and opening never waits (as it would for a
// FIFO without a writer).
[[nodiscard]] OsResult<FileHandle> open_regular_for_reading(const std::filesystem::path& path,
                                                            std::uint64_t max_bytes);
// Opens a regular file with one name for reading, never through a link.
[[nodiscard]] OsResult<FileHandle> open_own_for_reading(const std::filesystem::path& path);
[[nodiscard]] OsResult<std::size_t> read(FileHandle file, std::span<std::byte> buffer);
[[nodiscard]] OsResult<std::size_t> read_at(FileHandle file, std::uint64_t offset,
                                            std::span<std::byte> buffer);
[[nodiscard]] OsResult<OpenFileInfo> open_file_info(FileHandle file);
// Closes a handle from one of the opens for reading above; nothing
// to report for a file that was only read.
void close(FileHandle file) noexcept;

[[nodiscard]] OsResult<void> write_file(const std::filesystem::path& path,
                                        std::span<const std::byte> bytes, FileMode mode);
// Opens a file for writing in pieces, with the same sharing as reading.
[[nodiscard]] OsResult<FileHandle> open_for_writing(const std::filesystem::path& path,
                                                    WriteStart start, FileMode mode);
// Writes every byte to a handle from open_for_writing.
[[nodiscard]] OsResult<void> write(FileHandle file, std::string_view bytes);
// Closes a handle from open_for_writing, reporting a failure.
[[nodiscard]] OsResult<void> close_written(FileHandle file);
[[nodiscard]] OsResult<void> append_to_file(const std::filesystem::path& path,
                                            std::string_view bytes);
// Creates one directory; its parent must exist, and anything that stands at
// the name (a directory too) is an error.
[[nodiscard]] OsResult<void> create_directory(const std::filesystem::path& path);
// Whether a directory stands at the name, links followed. A drive's root
// counts, which Windows refuses to create but which exists.
[[nodiscard]] bool is_directory(const std::filesystem::path& path);
// Whether create_directory failed because a directory above the name is
// missing (ENOENT, ERROR_PATH_NOT_FOUND).
[[nodiscard]] bool parent_missing(const OsError& error);
[[nodiscard]] OsResult<void> rename_replacing(const std::filesystem::path& from,
                                              const std::filesystem::path& to);
[[nodiscard]] OsResult<void> remove_file(const std::filesystem::path& path);
[[nodiscard]] OsResult<void> remove_directory_all(const std::filesystem::path& path);
[[nodiscard]] OsResult<void> make_private_directory(const std::filesystem::path& path);
[[nodiscard]] OsResult<void> remove_links_below(const std::filesystem::path& path);
[[nodiscard]] OsResult<std::vector<std::filesystem::path>> list_directory(
    const std::filesystem::path& path);
[[nodiscard]] OsResult<std::filesystem::path> long_name(const std::filesystem::path& path);

// Leaves nothing at `to` when it gives false or an error.
[[nodiscard]] OsResult<bool> system_copy_file(const std::filesystem::path& from,
                                              const std::filesystem::path& to, FileMode mode);
// Creates `to` new, clones the open `source` into it and gives the clone
// open for reading from its start (a handle for close()); nothing, with
// nothing left at `to` that this call made, when it cannot clone.
[[nodiscard]] OsResult<std::optional<FileHandle>> clone_to_new_file(FileHandle source,
                                                                    const std::filesystem::path& to,
                                                                    FileMode mode);
[[nodiscard]] OsResult<std::uint64_t> free_space(const std::filesystem::path& path);

// A held lock as FileLock keeps it: a descriptor on POSIX, a file HANDLE on
// Windows; kNoLock when there is none.
using LockHandle = std::intptr_t;
inline constexpr LockHandle kNoLock = -1;

// Opens or creates (owner-only rights) the lock file and takes its exclusive
// lock without waiting; nothing when another holds it. POSIX: flock on the
// file. Windows: a byte-range lock on the file opened with full sharing, so
// a reader of the file never looks like a launcher holding it.
[[nodiscard]] OsResult<std::optional<LockHandle>> try_lock_file(const std::filesystem::path& path);
// Releases a lock from try_lock_file.
void unlock_file(LockHandle lock) noexcept;

}  // namespace qz::os::native
