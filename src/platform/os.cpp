// The platform layer's functions for every system: the fault-injection seam
// is asked here, once, before the system's own implementation runs (after it
// for WriteFile::close). fault_injection.h lists the calls that do not ask it.
#include "platform/os.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "platform/fault_injection.h"
#include "platform/os_native.h"

namespace qz::os {
namespace fs = std::filesystem;

namespace {

using fault_injection::FileOp;

// Runs `call` unless `path` is longer than the system can hold (refused
// before any file call: the system might take a shorter one for it) or a
// test asked for `op` on `path` to fail; the launcher installs no hook, so
// for it this is always the system's own operation.
template <class Call>
auto unless_injected(FileOp op, const fs::path& path, Call&& call) -> decltype(call()) {
  if (auto too_long = native::refuse_long_path(path)) return std::unexpected(std::move(*too_long));
  if (auto fault = fault_injection::injected_failure(op, path)) {
    return std::unexpected(std::move(*fault));
  }
  return std::forward<Call>(call)();
}

}  // namespace

OsError error_from_code(int code) {
  return OsError{code, native::error_message(code) + " (os error " + std::to_string(code) + ")"};
}

OsResult<fs::path> path_from_utf8(std::string_view text) {
  return native::path_from_utf8(text);
}

std::string path_to_display(const fs::path& path) {
  return native::path_to_display(path);
}

NameFolding native_name_folding() {
  return native::name_folding();
}

SeekPenalty storage_seek_penalty(const fs::path& path) {
  return native::storage_seek_penalty(path);
}

std::optional<fs::path> current_executable_path() {
  return native::current_executable_path();
}

std::optional<std::string> unicode_env_var(const char* name) {
  return native::unicode_env_var(name);
}

std::vector<NativeString> command_line_arguments() {
  return native::command_line_arguments();
}

OsResult<void> start_process(const fs::path& program, std::span<const NativeString> arguments,
                             const fs::path& working_dir) {
  for (const fs::path* path : {&program, &working_dir}) {
    if (auto too_long = native::refuse_long_path(*path)) {
      return std::unexpected(std::move(*too_long));
    }
  }
  return native::start_process(program, arguments, working_dir);
}

OsResult<FileInfo> file_info(const fs::path& path) {
  return unless_injected(FileOp::file_info, path, [&] { return native::file_info(path); });
}

OsResult<FileInfo> link_info(const fs::path& path) {
  return unless_injected(FileOp::file_info, path, [&] { return native::link_info(path); });
}

OsResult<ReadFile> ReadFile::open(const fs::path& path) {
  return unless_injected(FileOp::open_read, path, [&]() -> OsResult<ReadFile> {
    auto handle = native::open_for_reading(path);
    if (!handle) return std::unexpected(std::move(handle.error()));
    return ReadFile(*handle);
  });
}

OsResult<ReadFile> ReadFile::open_regular(const fs::path& path) {
  auto handle = unless_injected(FileOp::open_read, path, [&] {
    return native::open_regular_for_reading(path, std::numeric_limits<std::uint64_t>::max());
  });
  if (!handle) return std::unexpected(std::move(handle.error()));
  return ReadFile(*handle);
}

OsResult<ReadFile> ReadFile::open_own(const fs::path& path) {
  auto handle =
      unless_injected(FileOp::open_read, path, [&] { return native::open_own_for_reading(path); });
  if (!handle) return std::unexpected(std::move(handle.error()));
  return ReadFile(*handle);
}

ReadFile::ReadFile(ReadFile&& other) noexcept
    : handle_(std::exchange(other.handle_, native::kNoFile)) {}

ReadFile& ReadFile::operator=(ReadFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != native::kNoFile) native::close(handle_);
    handle_ = std::exchange(other.handle_, native::kNoFile);
  }
  return *this;
}

ReadFile::~ReadFile() {
  if (handle_ != native::kNoFile) native::close(handle_);
}

OsResult<std::size_t> ReadFile::read(std::span<std::byte> buffer) {
  return unless_injected(FileOp::read, {}, [&] { return native::read(handle_, buffer); });
}

OsResult<std::size_t> ReadFile::read_at(std::uint64_t offset, std::span<std::byte> buffer) {
  return unless_injected(FileOp::read, {},
                         [&] { return native::read_at(handle_, offset, buffer); });
}

OsResult<std::size_t> ReadFile::read_full(std::span<std::byte> buffer) {
  std::size_t used = 0;
  while (used < buffer.size()) {
    auto count = read(buffer.subspan(used));
    if (!count) return std::unexpected(count.error());
    if (*count == 0) break;
    used += *count;
  }
  return used;
}

OsResult<OpenFileInfo> ReadFile::info() const {
  return unless_injected(FileOp::file_info, {}, [&] { return native::open_file_info(handle_); });
}

OsResult<std::string> read_whole_file(const fs::path& path) {
  auto file = ReadFile::open(path);
  if (!file) return std::unexpected(file.error());
  std::string contents;
  std::size_t used = 0;
  for (;;) {
    if (contents.size() - used < 65536) contents.resize(used + 65536);
    auto count = file->read(std::as_writable_bytes(std::span(contents).subspan(used)));
    if (!count) return std::unexpected(count.error());
    if (*count == 0) break;
    used += *count;
  }
  contents.resize(used);
  return contents;
}

namespace {

// Reads the open file to its end into memory; more than `max_bytes` is an
// error.
OsResult<std::string> read_capped(ReadFile& file, std::uint64_t max_bytes) {
  // The size is judged again by what arrives: the file may grow meanwhile.
  std::string contents;
  // Room for the size it has now, at once: grown piece by piece, a string of
  // 16 MiB is copied on the way and held twice (a peak of 24 MiB or more).
  if (auto info = native::open_file_info(file.native_handle())) {
    if (info->size > max_bytes) return std::unexpected(OsError{0, "file too large"});
    contents.reserve(static_cast<std::size_t>(info->size + 1));
  }
  std::size_t used = 0;
  while (used == contents.size() && used <= max_bytes) {
    // Into the room reserved first; then in steps of 64 KiB, should it grow.
    const std::uint64_t room = std::max<std::uint64_t>(contents.capacity(), used + 65536);
    contents.resize(static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes + 1, room)));
    auto count = file.read_full(std::as_writable_bytes(std::span(contents).subspan(used)));
    if (!count) return std::unexpected(count.error());
    used += *count;
  }
  if (used > max_bytes) return std::unexpected(OsError{0, "file too large"});
  contents.resize(used);
  return contents;
}

}  // namespace

OsResult<std::string> read_regular_file(const fs::path& path, std::uint64_t max_bytes) {
  auto handle = unless_injected(FileOp::open_read, path,
                                [&] { return native::open_regular_for_reading(path, max_bytes); });
  if (!handle) return std::unexpected(std::move(handle.error()));
  ReadFile file = ReadFile::adopt(*handle);
  return read_capped(file, max_bytes);
}

OsResult<std::string> read_own_file(const fs::path& path, std::uint64_t max_bytes) {
  auto file = ReadFile::open_own(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return read_capped(*file, max_bytes);
}

OsResult<void> write_file(const fs::path& path, std::span<const std::byte> bytes, FileMode mode) {
  return unless_injected(FileOp::write, path,
                         [&] { return native::write_file(path, bytes, mode); });
}

OsResult<void> write_file(const fs::path& path, std::string_view bytes, FileMode mode) {
  return write_file(path, std::as_bytes(std::span(bytes.data(), bytes.size())), mode);
}

OsResult<void> write_own_file(const fs::path& path, std::string_view bytes, FileMode mode) {
  return unless_injected(FileOp::write, path, [&]() -> OsResult<void> {
    auto handle = native::open_for_writing(path, WriteStart::truncate, mode);
    if (!handle) return std::unexpected(std::move(handle.error()));
    auto written = native::write(*handle, bytes);
    auto closed = native::close_written(*handle);
    if (!written) return written;
    return closed;
  });
}

OsResult<WriteFile> WriteFile::open(const fs::path& path, WriteStart start, FileMode mode) {
  return unless_injected(FileOp::open_write, path, [&]() -> OsResult<WriteFile> {
    auto handle = native::open_for_writing(path, start, mode);
    if (!handle) return std::unexpected(std::move(handle.error()));
    return WriteFile(*handle, path);
  });
}

WriteFile::WriteFile(WriteFile&& other) noexcept
    : handle_(std::exchange(other.handle_, native::kNoFile)), path_(std::move(other.path_)) {}

WriteFile& WriteFile::operator=(WriteFile&& other) noexcept {
  if (this != &other) {
    // Nothing to report here: a caller that cares closes first.
    if (handle_ != native::kNoFile) (void)native::close_written(handle_);
    handle_ = std::exchange(other.handle_, native::kNoFile);
    path_ = std::move(other.path_);
  }
  return *this;
}

WriteFile::~WriteFile() {
  // A caller that needs to know whether the bytes got out closes first.
  if (handle_ != native::kNoFile) (void)native::close_written(handle_);
}

OsResult<void> WriteFile::write(std::string_view bytes) {
  return unless_injected(FileOp::write_piece, path_, [&]() -> OsResult<void> {
    if (handle_ == native::kNoFile) return std::unexpected(OsError{0, "file is closed"});
    return native::write(handle_, bytes);
  });
}

OsResult<void> WriteFile::close() {
  if (handle_ == native::kNoFile) return {};
  // The seam is asked once the handle is gone, as it is after a close the
  // system fails: the file is closed either way, and only the report differs.
  auto closed = native::close_written(std::exchange(handle_, native::kNoFile));
  if (auto fault = fault_injection::injected_failure(FileOp::close_written, path_)) {
    return std::unexpected(std::move(*fault));
  }
  return closed;
}

OsResult<void> append_to_file(const fs::path& path, std::string_view bytes) {
  return unless_injected(FileOp::append, path, [&] { return native::append_to_file(path, bytes); });
}

namespace {

// The missing directories are found walking up from `path` and made walking
// down again, in a loop: the depth of the tree costs no stack. A name where
// a directory stands is done, whatever else the system said about making it
// (a drive's root cannot be made, but exists).
OsResult<void> make_directories(const fs::path& path) {
  if (path.empty()) return {};
  std::vector<fs::path> missing;
  fs::path current = path;
  for (;;) {
    auto made = native::create_directory(current);
    if (made) break;
    if (!native::parent_missing(made.error())) {
      if (native::is_directory(current)) break;
      return made;
    }
    fs::path parent = current.parent_path();
    if (parent.empty() || parent == current) return made;
    missing.push_back(std::move(current));
    current = std::move(parent);
  }
  for (auto next = missing.rbegin(); next != missing.rend(); ++next) {
    auto made = native::create_directory(*next);
    // A name that an earlier step could not make into a directory stays an error.
    if (!made && !native::is_directory(*next)) return made;
  }
  return {};
}

}  // namespace

OsResult<void> create_directories(const fs::path& path) {
  return unless_injected(FileOp::create_directories, path, [&] { return make_directories(path); });
}

OsResult<void> rename_replacing(const fs::path& from, const fs::path& to) {
  if (auto too_long = native::refuse_long_path(to)) return std::unexpected(std::move(*too_long));
  return unless_injected(FileOp::rename, from, [&] { return native::rename_replacing(from, to); });
}

OsResult<void> remove_file(const fs::path& path) {
  return unless_injected(FileOp::remove_file, path, [&] { return native::remove_file(path); });
}

OsResult<void> remove_directory_all(const fs::path& path) {
  return unless_injected(FileOp::remove_directory_all, path,
                         [&] { return native::remove_directory_all(path); });
}

OsResult<void> make_private_directory(const fs::path& path) {
  return unless_injected(FileOp::create_directories, path,
                         [&] { return native::make_private_directory(path); });
}

OsResult<void> remove_links_below(const fs::path& path) {
  return unless_injected(FileOp::remove_directory_all, path,
                         [&] { return native::remove_links_below(path); });
}

OsResult<std::vector<fs::path>> list_directory(const fs::path& path) {
  return unless_injected(FileOp::list_directory, path,
                         [&] { return native::list_directory(path); });
}

OsResult<fs::path> long_name(const fs::path& path) {
  return unless_injected(FileOp::file_info, path, [&] { return native::long_name(path); });
}

OsResult<bool> system_copy_file(const fs::path& from, const fs::path& to, FileMode mode) {
  if (auto too_long = native::refuse_long_path(to)) return std::unexpected(std::move(*too_long));
  return unless_injected(FileOp::system_copy, from,
                         [&] { return native::system_copy_file(from, to, mode); });
}

OsResult<std::optional<ReadFile>> clone_to_new_file(ReadFile& from, const fs::path& to,
                                                    FileMode mode) {
  auto handle = unless_injected(FileOp::system_copy, to, [&] {
    return native::clone_to_new_file(from.native_handle(), to, mode);
  });
  if (!handle) return std::unexpected(std::move(handle.error()));
  if (!*handle) return std::optional<ReadFile>();
  return std::optional<ReadFile>(ReadFile::adopt(**handle));
}

OsResult<std::uint64_t> free_space(const fs::path& path) {
  return unless_injected(FileOp::free_space, path, [&] { return native::free_space(path); });
}

FileLock::FileLock(FileLock&& other) noexcept
    : handle_(std::exchange(other.handle_, native::kNoLock)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (handle_ != native::kNoLock) native::unlock_file(handle_);
    handle_ = std::exchange(other.handle_, native::kNoLock);
  }
  return *this;
}

FileLock::~FileLock() {
  if (handle_ != native::kNoLock) native::unlock_file(handle_);
}

OsResult<std::optional<FileLock>> try_lock_file(const fs::path& path) {
  auto handle = unless_injected(FileOp::lock, path, [&] { return native::try_lock_file(path); });
  if (!handle) return std::unexpected(std::move(handle.error()));
  if (!*handle) return std::optional<FileLock>();
  return std::optional<FileLock>(FileLock(**handle));
}

}  // namespace qz::os
