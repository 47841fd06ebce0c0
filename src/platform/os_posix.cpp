// POSIX implementation of the platform layer (Linux).
#include "platform/os.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/fault_injection.h"
#include "platform/utf8.h"

extern char** environ;

namespace qz::os {
namespace fs = std::filesystem;

namespace {

OsError last_error() {
  return error_from_code(errno);
}

using fault_injection::FileOp;

// The failure a test asked for through the fault-injection seam; always
// nothing in the launcher, which installs no hook.
std::optional<OsError> injected(FileOp op, const fs::path& path) {
  return fault_injection::injected_failure(op, path);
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
  // Closes now so that a failing close can be reported.
  OsResult<void> close() {
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return std::unexpected(last_error());
    return {};
  }

 private:
  int fd_;
};

OsResult<int> open_retrying(const fs::path& path, int flags, mode_t mode = 0) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

// Large bodies are written in moderate pieces: one write() of hundreds of
// megabytes makes the kernel build large page-cache chunks, which measured
// about twice as slow in kernel time as 256 KiB pieces.
constexpr std::size_t kWritePiece = 256 * 1024;

OsResult<void> write_all(int fd, const char* data, std::size_t size) {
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

OsResult<void> remove_tree_at(int parent_fd, const char* name);

// Removes everything inside the directory open at `dir_fd`.
OsResult<void> remove_contents(int dir_fd) {
  int dup_fd = ::dup(dir_fd);
  if (dup_fd < 0) return std::unexpected(last_error());
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    OsError error = last_error();
    ::close(dup_fd);
    return std::unexpected(error);
  }
  OsResult<void> result;
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    auto removed = remove_tree_at(dir_fd, entry->d_name);
    if (!removed && result) result = removed;
  }
  ::closedir(dir);
  return result;
}

// Removes `name` below `parent_fd`: a file or link directly, a directory with
// its contents. Links are never followed.
OsResult<void> remove_tree_at(int parent_fd, const char* name) {
  if (::unlinkat(parent_fd, name, 0) == 0) return {};
  if (errno != EISDIR && errno != EPERM) return std::unexpected(last_error());
  int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  Fd dir(fd);
  auto contents = remove_contents(dir.get());
  if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0) return std::unexpected(last_error());
  return contents;
}

}  // namespace

OsError error_from_code(int code) {
  char buffer[256];
  // The GNU strerror_r returns the message, possibly not in `buffer`.
  const char* message = ::strerror_r(code, buffer, sizeof buffer);
  return OsError{code, std::string(message) + " (os error " + std::to_string(code) + ")"};
}

fs::path path_from_utf8(std::string_view text) {
  return fs::path(std::string(text));
}

std::string path_to_display(const fs::path& path) {
  return utf8::to_valid_utf8(path.native());
}

std::string fold_name_case(std::string_view text) {
  return std::string(text);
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
  auto cmdline = read_whole_file("/proc/self/cmdline");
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

OsResult<FileInfo> file_info(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::unexpected(last_error());
  return FileInfo{static_cast<std::uint64_t>(status.st_size), S_ISDIR(status.st_mode)};
}

OsResult<ReadFile> ReadFile::open(const fs::path& path) {
  if (auto fault = injected(FileOp::open_read, path)) return std::unexpected(std::move(*fault));
  auto fd = open_retrying(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return ReadFile(*fd);
}

ReadFile::ReadFile(ReadFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

ReadFile& ReadFile::operator=(ReadFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

ReadFile::~ReadFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

OsResult<std::size_t> ReadFile::read(std::span<std::byte> buffer) {
  if (auto fault = injected(FileOp::read, {})) return std::unexpected(std::move(*fault));
  for (;;) {
    ssize_t count = ::read(static_cast<int>(handle_), buffer.data(), buffer.size());
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno != EINTR) return std::unexpected(last_error());
  }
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

OsResult<void> write_file(const fs::path& path, std::span<const std::byte> bytes, FileMode mode) {
  if (auto fault = injected(FileOp::write, path)) return std::unexpected(std::move(*fault));
  mode_t permissions = mode == FileMode::executable ? 0755 : 0644;
  auto fd = open_retrying(path, O_WRONLY | O_CREAT | O_TRUNC, permissions);
  if (!fd) return std::unexpected(fd.error());
  Fd file(*fd);
  auto written = write_all(file.get(), reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!written) return written;
  return file.close();
}

OsResult<void> write_file(const fs::path& path, std::string_view bytes, FileMode mode) {
  return write_file(path, std::as_bytes(std::span(bytes.data(), bytes.size())), mode);
}

OsResult<void> append_to_file(const fs::path& path, std::string_view bytes) {
  auto fd = open_retrying(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (!fd) return std::unexpected(fd.error());
  Fd file(*fd);
  auto written = write_all(file.get(), bytes.data(), bytes.size());
  if (!written) return written;
  return file.close();
}

namespace {

OsResult<void> make_directories(const fs::path& path) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0755) == 0) return {};
  int code = errno;
  if (code == EEXIST) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return {};
    return std::unexpected(error_from_code(EEXIST));
  }
  if (code != ENOENT) return std::unexpected(error_from_code(code));
  fs::path parent = path.parent_path();
  if (parent.empty() || parent == path) return std::unexpected(error_from_code(code));
  if (auto made = make_directories(parent); !made) return made;
  if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) {
    // A name that an earlier step could not make into a directory stays an error.
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return {};
    return std::unexpected(error_from_code(EEXIST));
  }
  return std::unexpected(last_error());
}

}  // namespace

OsResult<void> create_directories(const fs::path& path) {
  if (auto fault = injected(FileOp::create_directories, path)) {
    return std::unexpected(std::move(*fault));
  }
  return make_directories(path);
}

OsResult<void> rename_replacing(const fs::path& from, const fs::path& to) {
  if (auto fault = injected(FileOp::rename, from)) return std::unexpected(std::move(*fault));
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

OsResult<void> remove_file(const fs::path& path) {
  if (auto fault = injected(FileOp::remove_file, path)) return std::unexpected(std::move(*fault));
  // Linux refuses to unlink a directory (EISDIR), which is what callers rely on.
  if (::unlink(path.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

OsResult<void> remove_directory_all(const fs::path& path) {
  if (auto fault = injected(FileOp::remove_directory_all, path)) {
    return std::unexpected(std::move(*fault));
  }
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::unexpected(last_error());
  if (!S_ISDIR(status.st_mode)) return std::unexpected(error_from_code(ENOTDIR));
  return remove_tree_at(AT_FDCWD, path.c_str());
}

OsResult<std::vector<fs::path>> list_directory(const fs::path& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::unexpected(last_error());
  std::vector<fs::path> names;
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

}  // namespace qz::os
