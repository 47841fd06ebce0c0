// POSIX implementation of the platform layer (Linux): the native functions
// that os.cpp calls once the fault-injection seam has let an operation pass.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os_native.h"
#include "platform/utf8.h"

extern char** environ;

namespace qz::os::native {
namespace fs = std::filesystem;

namespace {

OsError last_error() {
  return error_from_code(errno);
}

// Closes a descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives the descriptor to a new owner.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held so far and holds `fd` instead.
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now so that a failing close can be reported.
  [[nodiscard]] OsResult<void> close() {
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return std::unexpected(last_error());
    return {};
  }

 private:
  int fd_;
};

// A directory stream, closed on every path out of a function.
struct DirCloser {
  void operator()(DIR* dir) const noexcept {
    // Nothing to report: the stream was only read.
    (void)::closedir(dir);
  }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// The next name in the stream other than "." and "..", or null at the end.
const char* next_name(DIR* dir) {
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      return entry->d_name;
    }
  }
  return nullptr;
}

[[nodiscard]] OsResult<int> open_retrying(const fs::path& path, int flags, mode_t mode = 0) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

// Large bodies are written in small pieces. Linux sizes the page-cache chunks
// it allocates after the length of each write(): up to 32 KiB it serves them
// from its per-CPU lists of recently freed pages, larger ones from free memory
// at large, which on a virtual machine may first have to be brought in from
// the host. CPU time per GiB written, measured on such a machine: 0.23-0.30 s
// in 32 KiB pieces, 0.32-0.35 s in 16 KiB, 0.42-0.75 s in 256 KiB and
// 1.3-1.7 s in 1 MiB pieces.
constexpr std::size_t kWritePiece = 32 * 1024;

[[nodiscard]] OsResult<void> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, std::min(size, kWritePiece));
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

// The directory open at `fd`, recognised again when the walk comes back to it
// through "..".
struct TreeLevel {
  std::string name;  // in its parent
  dev_t device = 0;
  ino_t inode = 0;
  // Entries that could not be removed, passed over when it is read again.
  std::set<std::string, std::less<>> kept;
};

// Removes the directory at `path` with everything in it, never following a
// link (a link is removed itself). Holds at most three descriptors whatever
// the depth: the walk keeps only the directory it is in and comes back up
// through "..", checking that it is the directory it came from. A directory
// is read again from its start after each subdirectory, which only finds what
// is still there.
[[nodiscard]] OsResult<void> remove_tree(const fs::path& path) {
  OsResult<void> result;
  auto note = [&](OsError error) {
    if (result) result = std::unexpected(std::move(error));
  };
  auto top = open_retrying(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!top) return std::unexpected(top.error());
  Fd dir(*top);
  struct stat status {};
  if (::fstat(dir.get(), &status) != 0) return std::unexpected(last_error());
  std::vector<TreeLevel> levels;
  levels.push_back({{}, status.st_dev, status.st_ino, {}});

  for (;;) {
    TreeLevel& level = levels.back();
    std::optional<std::string> subdir;
    {
      // The stream reads through a duplicate, which closing the stream closes.
      Fd duplicate(::dup(dir.get()));
      DirStream stream(duplicate.get() < 0 ? nullptr : ::fdopendir(duplicate.get()));
      if (stream) {
        duplicate.release();
      } else {
        note(last_error());
      }
      while (const char* name = stream ? next_name(stream.get()) : nullptr) {
        if (level.kept.contains(std::string_view(name))) continue;
        if (::unlinkat(dir.get(), name, 0) == 0 || errno == ENOENT) continue;
        if (errno == EISDIR || errno == EPERM) {
          subdir = name;
          break;
        }
        note(last_error());
        level.kept.emplace(name);
      }
    }

    if (subdir) {
      Fd child(
          ::openat(dir.get(), subdir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.get() < 0 || ::fstat(child.get(), &status) != 0) {
        note(last_error());
        level.kept.insert(std::move(*subdir));
        continue;
      }
      levels.push_back({std::move(*subdir), status.st_dev, status.st_ino, {}});
      dir.reset(child.release());  // the parent is found again through ".."
      continue;
    }

    // Nothing left here but what could not be removed: back up one level.
    if (levels.size() == 1) break;
    std::string name = std::move(levels.back().name);
    levels.pop_back();
    int parent = ::openat(dir.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) {
      note(last_error());
      return result;
    }
    dir.reset(parent);
    if (::fstat(parent, &status) != 0 || status.st_dev != levels.back().device ||
        status.st_ino != levels.back().inode) {
      // Moved meanwhile: nothing is removed where the walk did not come from.
      note(error_from_code(ENOTEMPTY));
      return result;
    }
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) {
      note(last_error());
      levels.back().kept.insert(std::move(name));
    }
  }
  dir.reset(-1);
  if (::rmdir(path.c_str()) != 0) note(last_error());
  return result;
}

}  // namespace

std::optional<OsError> refuse_long_path(const fs::path& path) {
  // PATH_MAX counts the terminating NUL.
  if (path.native().size() >= PATH_MAX) return error_from_code(ENAMETOOLONG);
  return std::nullopt;
}

std::string error_message(int code) {
  char buffer[256];
  // The GNU strerror_r returns the message, possibly not in `buffer`.
  return ::strerror_r(code, buffer, sizeof buffer);
}

OsResult<fs::path> path_from_utf8(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::unexpected(error_from_code(EINVAL));
  return fs::path(std::string(text));
}

std::string path_to_display(const fs::path& path) {
  return utf8::to_valid_utf8(path.native());
}

NameFolding name_folding() {
  return NameFolding::exact;
}

SeekPenalty storage_seek_penalty(const fs::path& path) {
  struct statfs volume {};
  if (::statfs(path.c_str(), &volume) == 0 &&
      (volume.f_type == TMPFS_MAGIC || volume.f_type == RAMFS_MAGIC)) {
    return SeekPenalty::none;
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return SeekPenalty::unknown;
  // Major 0 is no block device (btrfs, overlay and network file systems give
  // such numbers): which disk lies below cannot be told from here.
  if (major(info.st_dev) == 0) return SeekPenalty::unknown;
  const std::string device = "/sys/dev/block/" + std::to_string(major(info.st_dev)) + ":" +
                             std::to_string(minor(info.st_dev));
  // A partition has no queue of its own; its disk's is one level up.
  for (const char* queue : {"/queue/rotational", "/../queue/rotational"}) {
    int fd = ::open((device + queue).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char flag = 0;
    ssize_t got = ::read(fd, &flag, 1);
    ::close(fd);
    if (got == 1 && flag == '0') return SeekPenalty::none;
    if (got == 1 && flag == '1') return SeekPenalty::incurred;
  }
  return SeekPenalty::unknown;
}

std::optional<fs::path> current_executable_path() {
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path;
}

std::optional<std::string> unicode_env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

std::vector<NativeString> command_line_arguments() {
  std::vector<NativeString> arguments;
  auto cmdline = os::read_whole_file("/proc/self/cmdline");
  if (!cmdline) return arguments;
  // Every argument, the last included, ends with a NUL byte.
  std::size_t start = 0;
  for (std::size_t i = 0; i < cmdline->size(); ++i) {
    if ((*cmdline)[i] == '\0') {
      arguments.emplace_back(*cmdline, start, i - start);
      start = i + 1;
    }
  }
  return arguments;
}

OsResult<void> start_process(const fs::path& program, std::span<const NativeString> arguments,
                             const fs::path& working_dir) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const NativeString& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int code = ::posix_spawn_file_actions_init(&actions); code != 0) {
    return std::unexpected(error_from_code(code));
  }
  int code = 0;
  // An empty install directory means the working directory already is it.
  if (!working_dir.empty()) {
    code = ::posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  }
  pid_t pid = 0;
  // glibc's posix_spawn reports a failed chdir or exec to the caller, so the
  // launcher learns synchronously whether the game could be started.
  if (code == 0)
    code = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (code != 0) return std::unexpected(error_from_code(code));
  return {};
}

namespace {

FileInfo info_of(const struct stat& status) {
  return FileInfo{static_cast<std::uint64_t>(status.st_size), S_ISDIR(status.st_mode),
                  S_ISREG(status.st_mode), static_cast<std::uint64_t>(status.st_nlink)};
}

mode_t permissions(FileMode mode) {
  switch (mode) {
    case FileMode::executable:
      return 0755;
    case FileMode::owner_only:
      return 0600;
    case FileMode::regular:
      break;
  }
  return 0644;
}

// A file that the launcher may write into as its own: a regular file with
// this one name. Opened with O_NOFOLLOW, a link at the name never gets here.
[[nodiscard]] OsResult<void> check_file_of_its_own(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::unexpected(last_error());
  if (!S_ISREG(status.st_mode)) return std::unexpected(OsError{0, "not a regular file"});
  if (status.st_nlink != 1) return std::unexpected(OsError{0, "the file has another name"});
  return {};
}

}  // namespace

OsResult<FileInfo> file_info(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::unexpected(last_error());
  return info_of(status);
}

OsResult<FileInfo> link_info(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::unexpected(last_error());
  return info_of(status);
}

OsResult<fs::path> long_name(const fs::path& path) {
  // One name per entry: a path reaches an entry by that name alone.
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::unexpected(last_error());
  return path.filename();
}

OsResult<FileHandle> open_for_reading(const fs::path& path) {
  auto fd = open_retrying(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return FileHandle{*fd};
}

OsResult<std::size_t> read(FileHandle file, std::span<std::byte> buffer) {
  for (;;) {
    ssize_t count = ::read(static_cast<int>(file), buffer.data(), buffer.size());
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

OsResult<std::size_t> read_at(FileHandle file, std::uint64_t offset, std::span<std::byte> buffer) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;
  for (;;) {
    ssize_t count =
        ::pread(static_cast<int>(file), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

namespace {

// File systems whose files the kernel makes up as they are read. procfs
// alone holds every process's environment, memory maps and open files.
bool made_by_kernel(int fd) {
  struct statfs fs_status {};
  if (::fstatfs(fd, &fs_status) != 0) return false;
  switch (static_cast<unsigned long>(fs_status.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case EFIVARFS_MAGIC:
    case BPF_FS_MAGIC:
    case PSTOREFS_MAGIC:
      return true;
    default:
      return false;
  }
}

}  // namespace

OsResult<OpenFileInfo> open_file_info(FileHandle file) {
  int fd = static_cast<int>(file);
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::unexpected(last_error());
  OpenFileInfo info;
  info.identity = {static_cast<std::uint64_t>(status.st_dev),
                   static_cast<std::uint64_t>(status.st_ino)};
  info.size = static_cast<std::uint64_t>(status.st_size);
  info.modified =
      static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
  info.links = static_cast<std::uint64_t>(status.st_nlink);
  info.made_by_system = made_by_kernel(fd);
  info.executable = (status.st_mode & S_IXUSR) != 0;
  return info;
}

void close(FileHandle file) noexcept {
  // Nothing to report: the file was only read.
  (void)::close(static_cast<int>(file));
}

OsResult<FileHandle> open_regular_for_reading(const fs::path& path, std::uint64_t max_bytes) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer that never comes.
  auto fd = open_retrying(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error());
  Fd file(*fd);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return std::unexpected(last_error());
  if (!S_ISREG(status.st_mode)) return std::unexpected(OsError{0, "not a regular file"});
  if (static_cast<std::uint64_t>(status.st_size) > max_bytes) {
    return std::unexpected(OsError{0, "file too large"});
  }
  return FileHandle{file.release()};
}

OsResult<FileHandle> open_own_for_reading(const fs::path& path) {
  auto fd = open_retrying(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error());
  Fd file(*fd);
  if (auto own = check_file_of_its_own(file.get()); !own) return std::unexpected(own.error());
  return FileHandle{file.release()};
}

OsResult<void> write_file(const fs::path& path, std::span<const std::byte> bytes, FileMode mode) {
  auto fd = open_retrying(path, O_WRONLY | O_CREAT | O_TRUNC, permissions(mode));
  if (!fd) return std::unexpected(fd.error());
  Fd file(*fd);
  auto written = write_all(file.get(), reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!written) return written;
  return file.close();
}

OsResult<FileHandle> open_for_writing(const fs::path& path, WriteStart start, FileMode mode) {
  // Truncated only once it is known to be a file of its own: O_TRUNC at the
  // open would cut a hard-linked file before the check could refuse it.
  // O_EXCL with O_CREAT refuses a link at the name too, one to nothing
  // included: nothing is followed.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK;
  if (start == WriteStart::append) flags |= O_APPEND;
  if (start == WriteStart::create_new) flags |= O_EXCL;
  auto fd = open_retrying(path, flags, permissions(mode));
  if (!fd) return std::unexpected(fd.error());
  Fd file(*fd);
  if (auto own = check_file_of_its_own(file.get()); !own) return std::unexpected(own.error());
  if (start == WriteStart::truncate && ::ftruncate(file.get(), 0) != 0) {
    return std::unexpected(last_error());
  }
  return FileHandle{file.release()};
}

OsResult<void> write(FileHandle file, std::string_view bytes) {
  return write_all(static_cast<int>(file), bytes.data(), bytes.size());
}

OsResult<void> close_written(FileHandle file) {
  Fd owned(static_cast<int>(file));
  return owned.close();
}

OsResult<void> append_to_file(const fs::path& path, std::string_view bytes) {
  auto fd = open_retrying(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (!fd) return std::unexpected(fd.error());
  Fd file(*fd);
  if (auto own = check_file_of_its_own(file.get()); !own) return std::unexpected(own.error());
  auto written = write_all(file.get(), bytes.data(), bytes.size());
  if (!written) return written;
  return file.close();
}

OsResult<void> create_directory(const fs::path& path) {
  if (::mkdir(path.c_str(), 0755) != 0) return std::unexpected(last_error());
  return {};
}

bool is_directory(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool parent_missing(const OsError& error) {
  return error.code == ENOENT;
}

OsResult<void> rename_replacing(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

OsResult<void> remove_file(const fs::path& path) {
  // Linux refuses to unlink a directory (EISDIR), which is what callers rely on.
  if (::unlink(path.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

OsResult<void> remove_directory_all(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::unexpected(last_error());
  if (!S_ISDIR(status.st_mode)) return std::unexpected(error_from_code(ENOTDIR));
  return remove_tree(path);
}

OsResult<void> make_private_directory(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
  auto fd = open_retrying(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) {
    if (fd.error().code == ELOOP || fd.error().code == ENOTDIR) {
      return std::unexpected(OsError{0, "it is not a directory of its own"});
    }
    return std::unexpected(fd.error());
  }
  Fd dir(*fd);
  struct stat status {};
  if (::fstat(dir.get(), &status) != 0) return std::unexpected(last_error());
  if (status.st_uid != ::geteuid())
    return std::unexpected(OsError{0, "it belongs to another user"});
  if ((status.st_mode & 022) != 0) return std::unexpected(OsError{0, "others may write into it"});
  if ((status.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

OsResult<void> remove_links_below(const fs::path& path) {
  OsResult<void> result;
  auto note = [&](OsError error) {
    if (result) result = std::unexpected(std::move(error));
  };
  auto top = open_retrying(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!top) return std::unexpected(top.error());
  Fd top_dir(*top);
  // Directories still to walk, relative to the top. Each is opened one name
  // at a time from the top, none of them followed if it is a link, so the
  // walk holds two descriptors whatever the depth.
  std::vector<std::vector<std::string>> pending{{}};
  while (!pending.empty()) {
    std::vector<std::string> names = std::move(pending.back());
    pending.pop_back();
    Fd dir(::dup(top_dir.get()));
    for (const std::string& name : names) {
      if (dir.get() < 0) break;
      dir.reset(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (dir.get() < 0) {
      note(last_error());
      continue;
    }
    Fd duplicate(::dup(dir.get()));
    DirStream stream(duplicate.get() < 0 ? nullptr : ::fdopendir(duplicate.get()));
    if (!stream) {
      note(last_error());
      continue;
    }
    duplicate.release();
    std::vector<std::string> subdirs;
    while (const char* name = next_name(stream.get())) {
      struct stat status {};
      if (::fstatat(dir.get(), name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) note(last_error());
        continue;
      }
      if (S_ISDIR(status.st_mode)) {
        subdirs.emplace_back(name);
      } else if (!S_ISREG(status.st_mode) && ::unlinkat(dir.get(), name, 0) != 0 &&
                 errno != ENOENT) {
        note(last_error());
      }
    }
    for (std::string& subdir : subdirs) {
      std::vector<std::string> below = names;
      below.push_back(std::move(subdir));
      pending.push_back(std::move(below));
    }
  }
  return result;
}

OsResult<std::vector<fs::path>> list_directory(const fs::path& path) {
  DirStream dir(::opendir(path.c_str()));
  if (!dir) return std::unexpected(last_error());
  std::vector<fs::path> names;
  while (const char* name = next_name(dir.get()))
    names.emplace_back(name);
  return names;
}

namespace {

// Errors that say the system makes no such copy of this pair of files (no
// shared blocks on ext4 or tmpfs, two file systems, an old kernel), as
// opposed to a failure of the files themselves.
bool copy_unsupported(int code) {
  return code == EOPNOTSUPP || code == ENOTTY || code == EXDEV || code == EINVAL ||
         code == ENOSYS || code == EPERM;
}

// Copies the first `size` bytes of `source` into `target` inside the kernel.
// False when the kernel copies nothing of this pair.
OsResult<bool> copy_in_kernel(int source, int target, std::uint64_t size) {
  std::uint64_t copied = 0;
  while (copied < size) {
    const std::size_t piece =
        static_cast<std::size_t>(std::min<std::uint64_t>(size - copied, std::uint64_t{1} << 30));
    ssize_t count = ::copy_file_range(source, nullptr, target, nullptr, piece, 0);
    if (count < 0) {
      if (errno == EINTR) continue;
      if (copied == 0 && copy_unsupported(errno)) return false;
      return std::unexpected(last_error());
    }
    // The source became shorter: what was copied is all there is, and the
    // caller's check of the size finds it.
    if (count == 0) break;
    copied += static_cast<std::uint64_t>(count);
  }
  return true;
}

}  // namespace

OsResult<bool> system_copy_file(const fs::path& from, const fs::path& to, FileMode mode) {
  auto source = open_retrying(from, O_RDONLY | O_NONBLOCK);
  if (!source) return std::unexpected(source.error());
  Fd source_file(*source);
  struct stat status {};
  if (::fstat(source_file.get(), &status) != 0) return std::unexpected(last_error());
  if (!S_ISREG(status.st_mode)) return std::unexpected(OsError{0, "not a regular file"});
  auto target = open_for_writing(to, WriteStart::truncate, mode);
  if (!target) return std::unexpected(target.error());
  Fd target_file(static_cast<int>(*target));
  // Whatever happens, a target that is not the whole copy goes, so that the
  // caller's own copy never meets an older or partial file there.
  auto no_copy = [&](OsResult<bool> result) -> OsResult<bool> {
    (void)target_file.close();  // about to go
    (void)::unlink(to.c_str());
    return result;
  };
  OsResult<bool> copied = true;
  if (::ioctl(target_file.get(), FICLONE, source_file.get()) != 0) {
    if (!copy_unsupported(errno)) return no_copy(std::unexpected(last_error()));
    // No shared blocks: the kernel copies the bytes. Written from a buffer
    // of this process, 1 GiB took 2 s of system time on ext4 where
    // copy_file_range took 0.2 s, as cp does.
    copied = copy_in_kernel(source_file.get(), target_file.get(),
                            static_cast<std::uint64_t>(status.st_size));
  }
  if (!copied || !*copied) return no_copy(copied);
  if (auto closed = target_file.close(); !closed) {
    return no_copy(std::unexpected(closed.error()));  // a copy that may be incomplete
  }
  return true;
}

OsResult<std::optional<FileHandle>> clone_to_new_file(FileHandle source, const fs::path& to,
                                                      FileMode mode) {
  // Opened for reading too: the clone is read back through the descriptor
  // that made it, so what is read is the file this call created.
  auto target = open_retrying(to, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, permissions(mode));
  if (!target) return std::unexpected(target.error());
  Fd target_file(*target);
  if (::ioctl(target_file.get(), FICLONE, static_cast<int>(source)) != 0) {
    const int code = errno;
    (void)target_file.close();  // empty and about to go
    (void)::unlink(to.c_str());
    if (copy_unsupported(code)) return std::optional<FileHandle>();
    return std::unexpected(error_from_code(code));
  }
  return std::optional<FileHandle>(target_file.release());
}

OsResult<std::uint64_t> free_space(const fs::path& path) {
  struct statvfs info {};
  while (::statvfs(path.c_str(), &info) != 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

OsResult<std::optional<LockHandle>> try_lock_file(const fs::path& path) {
  // Never through a link, never waiting on a FIFO; owner-only when made.
  auto fd = open_retrying(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (!fd) return std::unexpected(fd.error());
  Fd file(*fd);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return std::unexpected(last_error());
  if (!S_ISREG(status.st_mode)) return std::unexpected(OsError{0, "not a regular file"});
  // A second name would let the mode fix-up below change another file, and
  // another user's file may be held by that user for ever.
  if (status.st_nlink != 1) return std::unexpected(OsError{0, "the file has another name"});
  if (status.st_uid != ::geteuid()) {
    return std::unexpected(OsError{0, "the file belongs to another user"});
  }
  // Anyone who can open the file can flock it, also for reading only.
  if ((status.st_mode & 077) != 0) {
    (void)::fchmod(file.get(), 0600);  // a file that stays readable still locks for its owner
  }
  while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<LockHandle>();
    if (errno != EINTR) return std::unexpected(last_error());
  }
  return std::optional<LockHandle>(file.release());
}

void unlock_file(LockHandle lock) noexcept {
  // Closing the descriptor releases the lock; nothing to report.
  (void)::close(static_cast<int>(lock));
}

}  // namespace qz::os::native
