// Win32 implementation of the platform layer.
//
// Every path handed to a file call is an extended-length path ("\\?\C:\..."):
// it lifts the 260-character limit and makes the system take each name as
// written (no stripping of trailing dots and spaces, no device names such as
// CON). Such a path is passed to the system verbatim, so the conversion makes
// it absolute, turns '/' into '\' and drops empty and "." segments itself.
#include "platform/os_native.h"
#include "platform/win32_handle.h"
// After windows.h (from win32_handle.h), which it needs.
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "platform/windows_text.h"

namespace qz::os::native {
namespace fs = std::filesystem;

namespace {

using win32::Handle;
using win32::last_error;

// ---- UTF-16 at the system's edge -------------------------------------------

// The system's UTF-16 unit is wchar_t; the text rules of windows_text.h take
// char16_t, which is the same 16 bits here.
std::wstring wide(std::u16string_view text) {
  return std::wstring(text.begin(), text.end());
}
std::u16string units(std::wstring_view text) {
  return std::u16string(text.begin(), text.end());
}

std::wstring utf8_to_utf16(std::string_view text) {
  return wide(windows_text::utf8_to_utf16(text));
}
std::string utf16_to_utf8(std::wstring_view text) {
  return windows_text::utf16_to_utf8(units(text));
}
bool is_well_formed_utf16(std::wstring_view text) {
  return windows_text::is_well_formed_utf16(units(text));
}

// ---- extended-length paths --------------------------------------------------

bool is_separator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

bool is_drive_letter(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

std::wstring current_directory() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = ::GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length == 0) return L".";
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    buffer.resize(length);
  }
}

// The full path of a drive-relative path ("C:name") by the system's rules;
// such a path names the current directory of that drive.
std::wstring full_path_name(const std::wstring& path) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD length =
        ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    if (length == 0) return path;
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    buffer.resize(length);
  }
}

// `root` followed by the segments of `rest`, with '/' and '\' alike as
// separators, empty and "." segments dropped and ".." taking away the
// segment before it (as the system's own path rules do).
std::wstring join_clean(std::wstring_view root, std::wstring_view rest) {
  std::vector<std::wstring_view> segments;
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = start;
    while (end < rest.size() && !is_separator(rest[end]))
      ++end;
    std::wstring_view segment = rest.substr(start, end - start);
    if (segment == L"..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != L".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::wstring out(root);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out.push_back(L'\\');
    out.append(segments[i]);
  }
  return out;
}

// The length of the root of an extended-length path, "\\?\C:\" or
// "\\?\UNC\server\share\".
std::size_t root_length(const std::wstring& path) {
  if (path.starts_with(L"\\\\?\\UNC\\")) {
    std::size_t server_end = path.find(L'\\', 8);
    if (server_end == std::wstring::npos) return path.size();
    std::size_t share_end = path.find(L'\\', server_end + 1);
    return share_end == std::wstring::npos ? path.size() : share_end + 1;
  }
  return std::min<std::size_t>(path.size(), 7);
}

// `text` as an absolute path in the extended-length form.
std::wstring extended_from(std::wstring text) {
  constexpr std::wstring_view kVerbatim = L"\\\\?\\";
  constexpr std::wstring_view kDevice = L"\\\\.\\";
  // Already verbatim: the caller spelled out exactly what it means.
  if (text.starts_with(kVerbatim) || text.starts_with(kDevice)) return text;
  // A UNC path: \\server\share\rest.
  if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) {
    std::wstring_view rest = std::wstring_view(text).substr(2);
    std::size_t server_end = rest.find_first_of(L"\\/");
    if (server_end == std::wstring_view::npos) return L"\\\\?\\UNC\\" + std::wstring(rest);
    std::size_t share_end = rest.find_first_of(L"\\/", server_end + 1);
    std::wstring root =
        L"\\\\?\\UNC\\" + std::wstring(rest.substr(0, server_end)) + L"\\" +
        std::wstring(rest.substr(server_end + 1, share_end == std::wstring_view::npos
                                                     ? std::wstring_view::npos
                                                     : share_end - server_end - 1));
    if (share_end == std::wstring_view::npos) return root;
    return join_clean(root + L"\\", rest.substr(share_end + 1));
  }
  // An absolute path with a drive: C:\rest.
  if (text.size() >= 3 && is_drive_letter(text[0]) && text[1] == L':' && is_separator(text[2])) {
    std::wstring root = std::wstring(kVerbatim) + text.substr(0, 2) + L"\\";
    return join_clean(root, std::wstring_view(text).substr(3));
  }
  // A drive-relative path: C:rest, relative to that drive's directory.
  if (text.size() >= 2 && is_drive_letter(text[0]) && text[1] == L':') {
    std::wstring base = full_path_name(text.substr(0, 2));
    if (base.size() < 3) return text;
    return extended_from(base + L"\\" + text.substr(2));
  }
  std::wstring cwd = current_directory();
  // Rooted on the current drive: \rest.
  if (!text.empty() && is_separator(text[0])) {
    std::wstring base = extended_from(cwd);
    std::wstring root = base.substr(0, root_length(base));
    if (!root.ends_with(L'\\')) root.push_back(L'\\');
    return join_clean(root, std::wstring_view(text).substr(1));
  }
  // Relative to the current directory.
  if (cwd.starts_with(kVerbatim)) return extended_from(cwd + L"\\" + text);
  if (cwd.empty() || cwd == L".") return text;
  return extended_from(cwd + L"\\" + text);
}

std::wstring extended(const fs::path& path) {
  return extended_from(path.native());
}

// The same path for a call that cannot take the extended-length form (a
// working directory, a program's name in a command line): the prefix off
// again when what is left means the same to the system.
std::wstring plain_from_extended(const std::wstring& path) {
  if (path.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + path.substr(8);
  if (path.starts_with(L"\\\\?\\")) return path.substr(4);
  return path;
}

// ---- handles ----------------------------------------------------------------

// A directory search; FindClose on every path out.
class FindHandle {
 public:
  explicit FindHandle(HANDLE handle) : handle_(handle) {}
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  ~FindHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) ::FindClose(handle_);
  }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// Other processes may read, write, rename and delete a file while the
// launcher has it open: a player's log viewer or a virus scanner never
// blocks the launcher, and the launcher never blocks them.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The most one ReadFile or WriteFile call moves; its count is a DWORD.
constexpr std::size_t kMaxTransfer = 1u << 30;
// Large bodies are written in pieces: one WriteFile of a very large buffer
// locks all of it in memory at once and can fail with
// ERROR_NO_SYSTEM_RESOURCES on a busy system, while 256 KiB is a size every
// Windows file system takes in one call. Not measured on Windows (Wine's
// figures say nothing about it), so the Linux piece size, whose measurement
// is about the Linux page cache, is not carried over.
constexpr std::size_t kWritePiece = 256 * 1024;

// Creates or opens a file as CreateFileW does; one that this call creates
// gets the rights of `mode` (defined with the access lists below).
[[nodiscard]] OsResult<HANDLE> create_file(const fs::path& path, DWORD access, DWORD share,
                                           DWORD disposition, DWORD flags, FileMode mode);

OsResult<void> write_all(HANDLE handle, const std::byte* data, std::size_t size) {
  while (size > 0) {
    DWORD piece = static_cast<DWORD>(std::min(size, kWritePiece));
    DWORD written = 0;
    if (!::WriteFile(handle, data, piece, &written, nullptr)) return std::unexpected(last_error());
    data += written;
    size -= written;
  }
  return {};
}

bool is_directory_name(const std::wstring& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool is_dot_name(const wchar_t* name) {
  return (name[0] == L'.' && name[1] == L'\0') ||
         (name[0] == L'.' && name[1] == L'.' && name[2] == L'\0');
}

// Whether a reparse point stands for another name (a symbolic link, a
// junction): such an entry is the link itself, never the directory it leads
// to. Other reparse points (files kept in the cloud, deduplicated files) are
// what they hold. A tag that cannot be learnt counts as a link.
bool is_name_surrogate(DWORD tag) {
  return tag == 0 || (tag & 0x20000000u) != 0;
}

bool is_link(DWORD attributes, DWORD tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && is_name_surrogate(tag);
}

// The attributes of `path` itself and, for a reparse point, its tag; links
// are never followed.
struct OwnAttributes {
  DWORD attributes = 0;
  DWORD tag = 0;
  std::uint64_t size = 0;
};

OsResult<OwnAttributes> own_attributes(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    return std::unexpected(last_error());
  }
  OwnAttributes own{data.dwFileAttributes, 0,
                    (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow};
  if ((own.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // A search for the name itself reports the tag of what stands there.
    WIN32_FIND_DATAW entry;
    FindHandle search(::FindFirstFileExW(path.c_str(), FindExInfoBasic, &entry,
                                         FindExSearchNameMatch, nullptr, 0));
    if (search.get() != INVALID_HANDLE_VALUE) own.tag = entry.dwReserved0;
  }
  return own;
}

bool is_directory_of_its_own(const OwnAttributes& own) {
  return (own.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !is_link(own.attributes, own.tag);
}

// Removes one entry that is not a directory of its own: a file or a link
// (never followed; a link to a directory is removed as a directory). A
// read-only file is removed as on POSIX, where the file's own permissions do
// not protect it from unlinking.
OsResult<void> remove_entry(const std::wstring& path, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    if (!::RemoveDirectoryW(path.c_str())) return std::unexpected(last_error());
    return {};
  }
  if (::DeleteFileW(path.c_str())) return {};
  DWORD code = ::GetLastError();
  if (code == ERROR_ACCESS_DENIED && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
      ::SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY}) &&
      ::DeleteFileW(path.c_str())) {
    return {};
  }
  return std::unexpected(error_from_code(static_cast<int>(code)));
}

// Walks the tree below the directory `top`, going on past a failure and
// reporting the first one: `on_entry` gets every entry that is not a
// directory of its own (a file, a link), and with `remove_directories` each
// directory, `top` included, is removed once it has been walked. The walk
// keeps a list of directories still to read instead of recursing, and holds
// one search handle at a time, so the depth of the tree costs neither stack
// nor handles. A directory is checked again just before it is read: one that
// was replaced by a link meanwhile is removed as the link, never entered.
template <class OnEntry>
OsResult<void> walk_below(const std::wstring& top, bool remove_directories, OnEntry&& on_entry) {
  OsResult<void> result;
  auto note = [&](OsError error) {
    if (result) result = std::unexpected(std::move(error));
  };
  struct Pending {
    std::wstring path;
    bool listed = false;
  };
  std::vector<Pending> pending;
  pending.push_back({top, false});
  while (!pending.empty()) {
    if (pending.back().listed) {
      if (remove_directories && !::RemoveDirectoryW(pending.back().path.c_str())) {
        note(last_error());
      }
      pending.pop_back();
      continue;
    }
    pending.back().listed = true;
    const std::wstring dir = pending.back().path;
    auto own = own_attributes(dir);
    if (!own) {
      note(std::move(own.error()));
      pending.pop_back();
      continue;
    }
    if (!is_directory_of_its_own(*own)) {
      // Only a subdirectory can have changed; the top was checked by the caller.
      if (auto removed = remove_entry(dir, own->attributes); !removed) note(removed.error());
      pending.pop_back();
      continue;
    }
    WIN32_FIND_DATAW entry;
    FindHandle search(::FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &entry,
                                         FindExSearchNameMatch, nullptr, 0));
    if (search.get() == INVALID_HANDLE_VALUE) {
      DWORD code = ::GetLastError();
      if (code != ERROR_FILE_NOT_FOUND) note(error_from_code(static_cast<int>(code)));
      continue;
    }
    do {
      if (is_dot_name(entry.cFileName)) continue;
      std::wstring path = dir + L"\\" + entry.cFileName;
      bool directory = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      if (directory && !is_link(entry.dwFileAttributes, entry.dwReserved0)) {
        pending.push_back({std::move(path), false});
      } else if (auto done = on_entry(path, entry); !done) {
        note(done.error());
      }
    } while (::FindNextFileW(search.get(), &entry));
  }
  return result;
}

// Removes everything in `top` and then `top`.
OsResult<void> remove_tree(const std::wstring& top) {
  return walk_below(top, true, [](const std::wstring& path, const WIN32_FIND_DATAW& entry) {
    return remove_entry(path, entry.dwFileAttributes);
  });
}

}  // namespace

std::optional<OsError> refuse_long_path(const fs::path& path) {
  // The system keeps a path's length in 16 bits of bytes: a longer one wraps
  // around (measured under Wine) and names another file. Two units stay free
  // for the "\\*" that a directory listing appends.
  constexpr std::size_t kMostUnits = 32767 - 2;
  if (extended(path).size() > kMostUnits) return error_from_code(ERROR_FILENAME_EXCED_RANGE);
  return std::nullopt;
}

std::string error_message(int code) {
  wchar_t* buffer = nullptr;
  DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring message;
  if (length != 0 && buffer != nullptr) message.assign(buffer, length);
  if (buffer != nullptr) ::LocalFree(buffer);
  // System messages end in a line break; the log line must stay one line.
  while (!message.empty() &&
         (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ')) {
    message.pop_back();
  }
  return message.empty() ? std::string("unknown error") : utf16_to_utf8(message);
}

OsResult<fs::path> path_from_utf8(std::string_view text) {
  // The system reads a name only up to a NUL: "notes\0x" would name "notes".
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(error_from_code(ERROR_INVALID_NAME));
  }
  return fs::path(utf8_to_utf16(text));
}

std::string path_to_display(const fs::path& path) {
  return utf16_to_utf8(path.native());
}

NameFolding name_folding() {
  return NameFolding::windows;
}

SeekPenalty storage_seek_penalty(const fs::path& path) {
  // The volume that holds the path, by its GUID name, which names it
  // whether it has a drive letter or is mounted in a folder.
  std::wstring mount(32768, L'\0');
  if (!GetVolumePathNameW(path.c_str(), mount.data(), static_cast<DWORD>(mount.size()))) {
    return SeekPenalty::unknown;
  }
  wchar_t volume[64] = {};
  if (!GetVolumeNameForVolumeMountPointW(mount.c_str(), volume, 64)) return SeekPenalty::unknown;
  std::wstring device = volume;
  // Opened as a device without its trailing backslash; no access is asked
  // for, so no rights beyond a normal user's are needed.
  if (!device.empty() && device.back() == L'\\') device.pop_back();
  HANDLE handle = CreateFileW(device.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return SeekPenalty::unknown;
  STORAGE_PROPERTY_QUERY query{};
  query.PropertyId = StorageDeviceSeekPenaltyProperty;
  query.QueryType = PropertyStandardQuery;
  DEVICE_SEEK_PENALTY_DESCRIPTOR penalty{};
  DWORD returned = 0;
  BOOL asked = DeviceIoControl(handle, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query),
                               &penalty, sizeof(penalty), &returned, nullptr);
  CloseHandle(handle);
  if (!asked || returned < sizeof(penalty)) return SeekPenalty::unknown;
  return penalty.IncursSeekPenalty ? SeekPenalty::incurred : SeekPenalty::none;
}

std::optional<fs::path> current_executable_path() {
  // Long paths: the buffer grows until the whole name fits.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::nullopt;
    if (length < buffer.size()) {
      buffer.resize(length);
      return fs::path(std::move(buffer));
    }
    if (buffer.size() >= 65536) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::string> unicode_env_var(const char* name) {
  std::wstring wide_name = utf8_to_utf16(name);
  std::wstring value;
  for (;;) {
    // The size with the terminating NUL; the variable may change between
    // two calls, so the loop runs until the value fits.
    ::SetLastError(ERROR_SUCCESS);
    DWORD needed = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                             static_cast<DWORD>(value.size()));
    if (needed == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (needed < value.size()) {
      value.resize(needed);
      break;
    }
    value.resize(needed);
  }
  if (!is_well_formed_utf16(value)) return std::nullopt;
  return utf16_to_utf8(value);
}

std::vector<NativeString> command_line_arguments() {
  std::vector<NativeString> arguments;
  for (const std::u16string& argument :
       windows_text::split_command_line(units(::GetCommandLineW())))
    arguments.push_back(wide(argument));
  return arguments;
}

OsResult<void> start_process(const fs::path& program, std::span<const NativeString> arguments,
                             const fs::path& working_dir) {
  // The program as an ordinary full path: the form every Windows program
  // expects to find as its own name. It names the file the update checked:
  // the manifest reader refuses game names that the system's trimming of
  // dots and blanks or its device names would change.
  const std::wstring full = extended(program);
  std::wstring application = plain_from_extended(full);
  // Past MAX_PATH only the extended form names the program, and only where
  // the system lets long paths through (the launcher's manifest says it is
  // aware of them).
  const bool long_path = application.size() >= MAX_PATH;
  std::u16string line;
  windows_text::append_quoted(line, units(application));
  for (const NativeString& argument : arguments) {
    line.push_back(u' ');
    windows_text::append_quoted(line, units(argument));
  }
  std::wstring command_line = wide(line);
  // An empty install directory means the working directory already is it.
  std::wstring directory;
  if (!working_dir.empty()) directory = plain_from_extended(extended(working_dir));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // The launcher's standard handles go to the game unchanged. A program of
  // the graphical subsystem usually has none; then there is nothing to pass.
  HANDLE standard[] = {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                       ::GetStdHandle(STD_ERROR_HANDLE)};
  bool any_standard = false;
  for (HANDLE& handle : standard) {
    if (handle == INVALID_HANDLE_VALUE) handle = nullptr;
    // Inheritable, so the child receives it; only these handles are made so.
    if (handle != nullptr &&
        ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
      any_standard = true;
    }
  }
  if (any_standard) {
    startup.dwFlags |= STARTF_USESTDHANDLES;
    startup.hStdInput = standard[0];
    startup.hStdOutput = standard[1];
    startup.hStdError = standard[2];
  }

  PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line buffer.
  if (!::CreateProcessW(long_path ? full.c_str() : application.c_str(), command_line.data(),
                        nullptr, nullptr, any_standard ? TRUE : FALSE, 0, nullptr,
                        directory.empty() ? nullptr : directory.c_str(), &startup, &process)) {
    OsError error = last_error();
    if (long_path || directory.size() >= MAX_PATH) {
      error.text +=
          "; the path is longer than 259 characters, which Windows starts only where "
          "long paths are enabled";
    }
    return std::unexpected(std::move(error));
  }
  // Not waited for: the game outlives the launcher.
  Handle process_handle(process.hProcess);
  Handle thread_handle(process.hThread);
  return {};
}

OsResult<FileInfo> file_info(const fs::path& path) {
  // Opening the file itself (not its link) gives the metadata with links
  // followed; backup semantics let a directory be opened too.
  Handle file(::CreateFileW(extended(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return std::unexpected(last_error());
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(file.get(), &information)) {
    return std::unexpected(last_error());
  }
  std::uint64_t size =
      (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
  bool is_directory = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  bool is_regular = !is_directory && ::GetFileType(file.get()) == FILE_TYPE_DISK;
  return FileInfo{is_directory ? 0 : size, is_directory, is_regular, information.nNumberOfLinks};
}

OsResult<FileInfo> link_info(const fs::path& path) {
  const std::wstring name = extended(path);
  auto own = own_attributes(name);
  if (!own) return std::unexpected(std::move(own.error()));
  bool is_directory = is_directory_of_its_own(*own);
  FileInfo info{is_directory ? 0 : own->size, is_directory, false, 1};
  if (is_directory || (own->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      is_link(own->attributes, own->tag)) {
    return info;
  }
  // The entry itself, opened without following it, for its count of names.
  Handle file(::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION information{};
  if (file.valid() && ::GetFileType(file.get()) == FILE_TYPE_DISK &&
      ::GetFileInformationByHandle(file.get(), &information)) {
    info.is_regular = true;
    info.links = information.nNumberOfLinks;
  }
  return info;
}

OsResult<FileHandle> open_for_reading(const fs::path& path) {
  HANDLE handle = ::CreateFileW(extended(path).c_str(), GENERIC_READ, kShareAll, nullptr,
                                OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  return reinterpret_cast<FileHandle>(handle);
}

OsResult<FileHandle> open_regular_for_reading(const fs::path& path, std::uint64_t max_bytes) {
  // Links are followed; a directory cannot be opened without backup
  // semantics, and a pipe or a device given by its \\.\ name is refused
  // by its type below. Opening a pipe never waits for its server.
  Handle file(::CreateFileW(extended(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file.valid()) return std::unexpected(last_error());
  BY_HANDLE_FILE_INFORMATION information{};
  if (::GetFileType(file.get()) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandle(file.get(), &information) ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::unexpected(OsError{0, "not a regular file"});
  }
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) return std::unexpected(last_error());
  if (size.QuadPart < 0 || static_cast<std::uint64_t>(size.QuadPart) > max_bytes) {
    return std::unexpected(OsError{0, "file too large"});
  }
  HANDLE handle = file.get();
  file.release();
  return reinterpret_cast<FileHandle>(handle);
}

OsResult<OpenFileInfo> open_file_info(FileHandle file) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(reinterpret_cast<HANDLE>(file), &information)) {
    return std::unexpected(last_error());
  }
  OpenFileInfo info;
  // The 64-bit file index is unique on an NTFS or FAT volume; ReFS's 128-bit
  // identifiers may not be (the publisher compares bytes as well, so a file
  // it must refuse is still found).
  info.identity = {
      information.dwVolumeSerialNumber,
      (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow};
  info.size =
      (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
  info.modified = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(information.ftLastWriteTime.dwHighDateTime) << 32) |
      information.ftLastWriteTime.dwLowDateTime);
  info.links = information.nNumberOfLinks;
  return info;
}

OsResult<std::size_t> read(FileHandle file, std::span<std::byte> buffer) {
  DWORD count = 0;
  DWORD wanted = static_cast<DWORD>(std::min(buffer.size(), kMaxTransfer));
  if (!::ReadFile(reinterpret_cast<HANDLE>(file), buffer.data(), wanted, &count, nullptr)) {
    return std::unexpected(last_error());
  }
  return static_cast<std::size_t>(count);
}

OsResult<std::size_t> read_at(FileHandle file, std::uint64_t offset, std::span<std::byte> buffer) {
  // On a handle opened without FILE_FLAG_OVERLAPPED the offset in an
  // OVERLAPPED positions a plain synchronous read.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD count = 0;
  DWORD wanted = static_cast<DWORD>(std::min(buffer.size(), kMaxTransfer));
  if (!::ReadFile(reinterpret_cast<HANDLE>(file), buffer.data(), wanted, &count, &at)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
    return std::unexpected(last_error());
  }
  return static_cast<std::size_t>(count);
}

void close(FileHandle file) noexcept {
  // Nothing to report: the file was only read.
  (void)::CloseHandle(reinterpret_cast<HANDLE>(file));
}

namespace {

// A file that the launcher may write into as its own: a regular file with
// this one name. Opened with FILE_FLAG_OPEN_REPARSE_POINT, a link at the name
// is the link itself, which is refused here.
OsResult<void> check_file_of_its_own(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (::GetFileType(file) != FILE_TYPE_DISK)
    return std::unexpected(OsError{0, "not a regular file"});
  if (!::GetFileInformationByHandle(file, &information)) return std::unexpected(last_error());
  if ((information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) !=
      0) {
    return std::unexpected(OsError{0, "not a regular file"});
  }
  if (information.nNumberOfLinks != 1) {
    return std::unexpected(OsError{0, "the file has another name"});
  }
  return {};
}

}  // namespace

OsResult<FileHandle> open_own_for_reading(const fs::path& path) {
  Handle file(::CreateFileW(extended(path).c_str(), GENERIC_READ | FILE_READ_ATTRIBUTES, kShareAll,
                            nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return std::unexpected(last_error());
  if (auto own = check_file_of_its_own(file.get()); !own) return std::unexpected(own.error());
  HANDLE handle = file.get();
  file.release();
  return reinterpret_cast<FileHandle>(handle);
}

OsResult<void> write_file(const fs::path& path, std::span<const std::byte> bytes, FileMode mode) {
  auto created =
      create_file(path, GENERIC_WRITE, kShareAll, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, mode);
  if (!created) return std::unexpected(std::move(created.error()));
  Handle file(*created);
  auto written = write_all(file.get(), bytes.data(), bytes.size());
  if (!written) return written;
  return file.close();
}

OsResult<FileHandle> open_for_writing(const fs::path& path, WriteStart start, FileMode mode) {
  // Append-only access for a continued file: every write goes to its end.
  // Cut to nothing only once it is known to be a file of its own. CREATE_NEW
  // fails on anything at the name, a link included: nothing is followed.
  DWORD access = start == WriteStart::append ? FILE_APPEND_DATA : GENERIC_WRITE;
  DWORD disposition = start == WriteStart::create_new ? CREATE_NEW : OPEN_ALWAYS;
  auto created = create_file(
      path, access | FILE_READ_ATTRIBUTES, kShareAll, disposition,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, mode);
  if (!created) return std::unexpected(std::move(created.error()));
  Handle file(*created);
  if (auto own = check_file_of_its_own(file.get()); !own) return std::unexpected(own.error());
  if (start == WriteStart::truncate) {
    LARGE_INTEGER zero{};
    if (!::SetFilePointerEx(file.get(), zero, nullptr, FILE_BEGIN) || !::SetEndOfFile(file.get())) {
      return std::unexpected(last_error());
    }
  }
  HANDLE handle = file.get();
  file.release();
  return reinterpret_cast<FileHandle>(handle);
}

OsResult<void> write(FileHandle file, std::string_view bytes) {
  return write_all(reinterpret_cast<HANDLE>(file), reinterpret_cast<const std::byte*>(bytes.data()),
                   bytes.size());
}

OsResult<void> close_written(FileHandle file) {
  Handle owned(reinterpret_cast<HANDLE>(file));
  return owned.close();
}

OsResult<void> append_to_file(const fs::path& path, std::string_view bytes) {
  // Append-only access: every write goes to the end of the file as it is at
  // that moment, also when another process appends as well.
  Handle file(::CreateFileW(extended(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                            kShareAll, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return std::unexpected(last_error());
  if (auto own = check_file_of_its_own(file.get()); !own) return std::unexpected(own.error());
  auto written =
      write_all(file.get(), reinterpret_cast<const std::byte*>(bytes.data()), bytes.size());
  if (!written) return written;
  return file.close();
}

OsResult<void> create_directory(const fs::path& path) {
  if (!::CreateDirectoryW(extended(path).c_str(), nullptr)) return std::unexpected(last_error());
  return {};
}

bool is_directory(const fs::path& path) {
  return is_directory_name(extended(path));
}

bool parent_missing(const OsError& error) {
  return error.code == static_cast<int>(ERROR_PATH_NOT_FOUND);
}

OsResult<void> rename_replacing(const fs::path& from, const fs::path& to) {
  std::wstring source = extended(from);
  std::wstring target = extended(to);
  // A scanner or indexer that opens a file without delete sharing holds it
  // for a few milliseconds to a few hundred: a rename of it meanwhile fails
  // with a sharing violation, so it is tried again for up to 2 s (40 tries
  // 50 ms apart). Access denied (a running program, a directory in the way)
  // does not pass by itself and is not waited for.
  constexpr int kSharingTries = 40;
  constexpr DWORD kSharingWaitMs = 50;
  for (int tries = 1;; ++tries) {
    // A rename only: without MOVEFILE_COPY_ALLOWED the system never falls
    // back to copying, so the target is replaced whole or not at all.
    if (::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
    DWORD code = ::GetLastError();
    if (code != ERROR_SHARING_VIOLATION || tries == kSharingTries) {
      return std::unexpected(error_from_code(static_cast<int>(code)));
    }
    ::Sleep(kSharingWaitMs);
  }
  return {};
}

OsResult<void> remove_file(const fs::path& path) {
  // DeleteFileW refuses a directory (access denied), which callers rely on.
  // A link to a directory (a directory symbolic link, a junction) is a
  // directory entry of its own: RemoveDirectoryW removes the link and never
  // what it leads to.
  std::wstring name = extended(path);
  if (::DeleteFileW(name.c_str())) return {};
  DWORD code = ::GetLastError();
  if (code == ERROR_ACCESS_DENIED) {
    auto own = own_attributes(name);
    if (own && (own->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        is_link(own->attributes, own->tag)) {
      if (::RemoveDirectoryW(name.c_str())) return {};
      return std::unexpected(last_error());
    }
  }
  return std::unexpected(error_from_code(static_cast<int>(code)));
}

OsResult<void> remove_directory_all(const fs::path& path) {
  std::wstring dir = extended(path);
  auto own = own_attributes(dir);
  if (!own) return std::unexpected(std::move(own.error()));
  // A link to a directory is not a directory of its own: never followed.
  if (!is_directory_of_its_own(*own)) return std::unexpected(error_from_code(ERROR_DIRECTORY));
  return remove_tree(dir);
}

OsResult<fs::path> long_name(const fs::path& path) {
  // A search for the exact name reports the entry by its long name, also
  // when the name given is its short one; it never follows a link. (Wine's
  // GetLongPathNameW gives a path with the \\?\ prefix back unchanged, and
  // the prefix itself holds a '?', which is no pattern.) Only the last
  // component is the search's: a pattern there would find another entry.
  const std::wstring last = path.filename().native();
  if (last.empty() || last.find_first_of(L"*?<>\"") != std::wstring::npos) {
    return std::unexpected(error_from_code(ERROR_INVALID_NAME));
  }
  WIN32_FIND_DATAW entry;
  FindHandle search(::FindFirstFileExW(extended(path).c_str(), FindExInfoBasic, &entry,
                                       FindExSearchNameMatch, nullptr, 0));
  if (search.get() == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  return fs::path(std::wstring(entry.cFileName));
}

OsResult<std::vector<fs::path>> list_directory(const fs::path& path) {
  std::wstring dir = extended(path);
  WIN32_FIND_DATAW entry;
  FindHandle search(::FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &entry,
                                       FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH));
  std::vector<fs::path> names;
  if (search.get() == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    // A directory without even "." and ".." (a drive's root) is empty.
    if (code == ERROR_FILE_NOT_FOUND && is_directory_name(dir)) return names;
    return std::unexpected(error_from_code(static_cast<int>(code)));
  }
  do {
    if (is_dot_name(entry.cFileName)) continue;
    names.emplace_back(std::wstring(entry.cFileName));
  } while (::FindNextFileW(search.get(), &entry));
  return names;
}

namespace {

// Block cloning's requests and flags as the Windows SDK names them; the
// MinGW headers of the cross build do not carry them yet.
constexpr DWORD kSupportsBlockRefcounting = 0x08000000;  // FILE_SUPPORTS_BLOCK_REFCOUNTING
constexpr DWORD kBlockTooManyReferences = 347;           // ERROR_BLOCK_TOO_MANY_REFERENCES
constexpr DWORD kDuplicateExtentsToFile =
    CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 209, METHOD_BUFFERED, FILE_WRITE_DATA);
constexpr DWORD kGetIntegrityInformation =
    CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 159, METHOD_BUFFERED, FILE_ANY_ACCESS);
struct DuplicateExtentsData {
  HANDLE FileHandle;
  LARGE_INTEGER SourceFileOffset;
  LARGE_INTEGER TargetFileOffset;
  LARGE_INTEGER ByteCount;
};
struct IntegrityInformation {
  WORD ChecksumAlgorithm;
  WORD Reserved;
  DWORD Flags;
  DWORD ChecksumChunkSizeInBytes;
  DWORD ClusterSizeInBytes;
};

// A clone asks for whole clusters: the last one past the end of the file
// counts as whole, since the target's end is set first. One request moves
// less than 4 GiB.
constexpr std::uint64_t kCloneStep = std::uint64_t{1} << 31;

// The bytes of the volume's clusters, or nothing when the volume cannot say.
std::optional<std::uint64_t> cluster_size(HANDLE file) {
  IntegrityInformation integrity{};
  DWORD returned = 0;
  if (!::DeviceIoControl(file, kGetIntegrityInformation, nullptr, 0, &integrity, sizeof integrity,
                         &returned, nullptr) ||
      integrity.ClusterSizeInBytes == 0) {
    return std::nullopt;
  }
  return integrity.ClusterSizeInBytes;
}

// Shares the source's clusters with the target, whose end is already set.
OsResult<bool> duplicate_extents(HANDLE source, HANDLE target, std::uint64_t size,
                                 std::uint64_t cluster) {
  for (std::uint64_t offset = 0; offset < size; offset += kCloneStep) {
    std::uint64_t count = std::min(kCloneStep, size - offset);
    count = (count + cluster - 1) / cluster * cluster;
    DuplicateExtentsData extents{};
    extents.FileHandle = source;
    extents.SourceFileOffset.QuadPart = static_cast<LONGLONG>(offset);
    extents.TargetFileOffset.QuadPart = static_cast<LONGLONG>(offset);
    extents.ByteCount.QuadPart = static_cast<LONGLONG>(count);
    DWORD returned = 0;
    if (!::DeviceIoControl(target, kDuplicateExtentsToFile, &extents, sizeof extents, nullptr, 0,
                           &returned, nullptr)) {
      DWORD code = ::GetLastError();
      // A pair of files this volume will not share (integrity streams that
      // differ, too many references to a block): the bytes are copied.
      if (code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_PARAMETER ||
          code == ERROR_INVALID_FUNCTION || code == kBlockTooManyReferences) {
        return false;
      }
      return std::unexpected(error_from_code(static_cast<int>(code)));
    }
  }
  return true;
}

// Creates `to` with `disposition` (and the rights of `mode`) as a clone of
// the open file `source`, and gives it open for reading and writing, at its
// start. INVALID_HANDLE_VALUE when the volume or this pair of files cannot
// clone: then nothing that this call made is left at `to`.
OsResult<HANDLE> clone_open_file(HANDLE source, const fs::path& to, DWORD disposition,
                                 FileMode mode) {
  DWORD volume_flags = 0;
  if (!::GetVolumeInformationByHandleW(source, nullptr, 0, nullptr, nullptr, &volume_flags, nullptr,
                                       0) ||
      (volume_flags & kSupportsBlockRefcounting) == 0) {
    return INVALID_HANDLE_VALUE;  // NTFS and FAT share no blocks; ReFS and Dev Drives do
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(source, &info)) return std::unexpected(last_error());
  // A sparse source needs a sparse target; such files are copied.
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return INVALID_HANDLE_VALUE;
  }
  auto cluster = cluster_size(source);
  if (!cluster) return INVALID_HANDLE_VALUE;
  const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;

  auto created = create_file(to, GENERIC_READ | GENERIC_WRITE, kShareAll, disposition,
                             FILE_ATTRIBUTE_NORMAL, mode);
  if (!created) return std::unexpected(std::move(created.error()));
  Handle target(*created);
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  OsResult<bool> cloned =
      ::SetFileInformationByHandle(target.get(), FileEndOfFileInfo, &end, sizeof end)
          ? duplicate_extents(source, target.get(), size, *cluster)
          : OsResult<bool>(std::unexpected(last_error()));
  if (!cloned || !*cloned) {
    (void)target.close();                       // about to go
    (void)::DeleteFileW(extended(to).c_str());  // a target that is not the clone is no copy
    if (!cloned) return std::unexpected(std::move(cloned.error()));
    return INVALID_HANDLE_VALUE;
  }
  return target.release();
}

}  // namespace

OsResult<bool> system_copy_file(const fs::path& from, const fs::path& to, FileMode mode) {
  Handle source(::CreateFileW(extended(from).c_str(), GENERIC_READ, kShareAll, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!source.valid()) return std::unexpected(last_error());
  auto target = clone_open_file(source.get(), to, CREATE_ALWAYS, mode);
  if (!target) return std::unexpected(std::move(target.error()));
  if (*target == INVALID_HANDLE_VALUE) {
    // Not cloned: whatever stood at the target goes, as on other systems, so
    // that the caller's copy never meets an older file there.
    (void)::DeleteFileW(extended(to).c_str());  // clean-up: usually nothing stands there
    return false;
  }
  Handle clone(*target);
  if (auto closed = clone.close(); !closed) {
    (void)::DeleteFileW(extended(to).c_str());  // a clone that may be incomplete is no copy
    return std::unexpected(closed.error());
  }
  return true;
}

OsResult<std::optional<FileHandle>> clone_to_new_file(FileHandle source, const fs::path& to,
                                                      FileMode mode) {
  auto target = clone_open_file(reinterpret_cast<HANDLE>(source), to, CREATE_NEW, mode);
  if (!target) return std::unexpected(std::move(target.error()));
  if (*target == INVALID_HANDLE_VALUE) return std::optional<FileHandle>();
  return std::optional<FileHandle>(reinterpret_cast<FileHandle>(*target));
}

OsResult<std::uint64_t> free_space(const fs::path& path) {
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(extended(path).c_str(), &available, nullptr, nullptr)) {
    return std::unexpected(last_error());
  }
  return available.QuadPart;
}

namespace {

// A security identifier of the running process's token as text
// ("S-1-5-21-..."): TokenUser for the user, TokenOwner for the owner that
// the objects it makes are given. Nothing when the system cannot say.
std::optional<std::wstring> token_sid_text(TOKEN_INFORMATION_CLASS which) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::nullopt;
  Handle token(raw);
  DWORD needed = 0;
  (void)::GetTokenInformation(token.get(), which, nullptr, 0, &needed);  // only sizes
  std::vector<unsigned char> buffer(needed);
  if (needed == 0 || !::GetTokenInformation(token.get(), which, buffer.data(), needed, &needed)) {
    return std::nullopt;
  }
  // Both structures begin with the identifier's address.
  PSID sid = which == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                                : reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return std::nullopt;
  std::wstring sid_text(text);
  ::LocalFree(text);
  return sid_text;
}

std::optional<std::wstring> user_sid_text() {
  return token_sid_text(TokenUser);
}

// Rights for the running user alone: a protected access list with one entry,
// for the user by name. (The "owner rights" entry that stands for whoever
// owns the object gives the owner nothing under Wine, which maps it to mode
// 000.) For a directory the entry is inherited by what is made inside.
// Nothing when the system cannot make it; the object then gets the
// directory's defaults.
struct OwnerOnly {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  explicit OwnerOnly(bool inherited) {
    auto sid = user_sid_text();
    if (!sid) return;
    std::wstring sddl =
        std::wstring(L"D:P(A;") + (inherited ? L"OICI" : L"") + L";FA;;;" + *sid + L")";
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                &descriptor, nullptr)) {
      descriptor = nullptr;
    }
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  // Puts the list on an object that stands, open with WRITE_DAC, where it
  // can; what the object had before is what stays where it cannot.
  void apply_to(HANDLE object) const {
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL list = nullptr;
    if (descriptor == nullptr ||
        !::GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted) || !present) {
      return;
    }
    (void)::SetSecurityInfo(object, SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, list, nullptr);  // the callers say why it may fail
  }
  ~OwnerOnly() {
    if (descriptor != nullptr) ::LocalFree(descriptor);
  }
};

OsResult<HANDLE> create_file(const fs::path& path, DWORD access, DWORD share, DWORD disposition,
                             DWORD flags, FileMode mode) {
  // Whether a file may run is not a file permission on Windows.
  std::optional<OwnerOnly> rights;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
  if (mode == FileMode::owner_only) {
    rights.emplace(false);
    if (rights->descriptor == nullptr) {
      return std::unexpected(OsError{0, "no access list for the running user alone"});
    }
    attributes.lpSecurityDescriptor = rights->descriptor;
  }
  HANDLE handle = ::CreateFileW(extended(path).c_str(), access, share,
                                rights ? &attributes : nullptr, disposition, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  return handle;
}

// Rights that let a holder put something into a directory or change it.
constexpr DWORD kWriteRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD |
                               FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER |
                               GENERIC_WRITE | GENERIC_ALL;

bool is_sid_text(PSID sid, const std::wstring& text) {
  wchar_t* own = nullptr;
  if (!::ConvertSidToStringSidW(sid, &own)) return false;
  bool equal = text == own;
  ::LocalFree(own);
  return equal;
}

// The system itself and the machine's administrators may write anywhere.
bool is_system_or_administrators(PSID sid) {
  return ::IsWellKnownSid(sid, WinLocalSystemSid) ||
         ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

// Whether `owner` owns what the running process makes: its user, or the
// owner its token gives new objects (the administrators' group for an
// elevated administrator). The administrators' group counts even when this
// start is not elevated: what an elevated start of the same player made
// belongs to it (a lock file, a work directory left by a failed update), and
// only an administrator can make the group an owner, so it is never planted
// by another user; refused, no later start without elevation would ever
// update. Another user's object, and the system's, are not the launcher's
// own: what they hold was put there by someone else.
bool is_own_owner(PSID owner) {
  if (::IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) return true;
  auto user = user_sid_text();
  if (user && is_sid_text(owner, *user)) return true;
  auto default_owner = token_sid_text(TokenOwner);
  return default_owner && is_sid_text(owner, *default_owner);
}

// Whether the object open as `handle` (with READ_CONTROL) is owned as
// is_own_owner says.
OsResult<bool> owned_by_own(HANDLE handle) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (DWORD code = ::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                     nullptr, nullptr, nullptr, &descriptor);
      code != ERROR_SUCCESS) {
    return std::unexpected(error_from_code(static_cast<int>(code)));
  }
  std::unique_ptr<void, decltype(&::LocalFree)> held(descriptor, &::LocalFree);
  return is_own_owner(owner);
}

}  // namespace

OsResult<void> make_private_directory(const fs::path& path) {
  const std::wstring name = extended(path);
  OwnerOnly rights(true);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, rights.descriptor, FALSE};
  if (!::CreateDirectoryW(name.c_str(), rights.descriptor ? &attributes : nullptr) &&
      ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return std::unexpected(last_error());
  }
  auto own = own_attributes(name);
  if (!own) return std::unexpected(std::move(own.error()));
  if (!is_directory_of_its_own(*own)) {
    return std::unexpected(OsError{0, "it is not a directory of its own"});
  }
  auto user = user_sid_text();
  if (!user) return std::unexpected(OsError{0, "the running user is not known"});
  Handle dir(::CreateFileW(name.c_str(), READ_CONTROL | WRITE_DAC, kShareAll, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr));
  if (!dir.valid()) return std::unexpected(last_error());
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (DWORD code = ::GetSecurityInfo(dir.get(), SE_FILE_OBJECT,
                                     OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                     nullptr, &dacl, nullptr, &descriptor);
      code != ERROR_SUCCESS) {
    return std::unexpected(error_from_code(static_cast<int>(code)));
  }
  std::unique_ptr<void, decltype(&::LocalFree)> held(descriptor, &::LocalFree);
  if (!is_own_owner(owner)) {
    return std::unexpected(OsError{0, "it belongs to another user"});
  }
  if (dacl == nullptr) return std::unexpected(OsError{0, "others may write into it"});
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) {
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = &allowed->SidStart;
    if ((allowed->Mask & kWriteRights) != 0 && !is_sid_text(sid, *user) &&
        !is_system_or_administrators(sid)) {
      return std::unexpected(OsError{0, "others may write into it"});
    }
  }
  // What others could only read is taken from them; nothing to report, as
  // they could only read.
  rights.apply_to(dir.get());
  return {};
}

OsResult<void> remove_links_below(const fs::path& path) {
  const std::wstring top = extended(path);
  auto own = own_attributes(top);
  if (!own) return std::unexpected(std::move(own.error()));
  if (!is_directory_of_its_own(*own)) return std::unexpected(error_from_code(ERROR_DIRECTORY));
  return walk_below(top, false, [](const std::wstring& entry_path, const WIN32_FIND_DATAW& entry) {
    if (!is_link(entry.dwFileAttributes, entry.dwReserved0)) {
      return OsResult<void>();
    }
    return remove_entry(entry_path, entry.dwFileAttributes);
  });
}

OsResult<std::optional<LockHandle>> try_lock_file(const fs::path& path) {
  OwnerOnly rights(false);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, rights.descriptor, FALSE};
  // Opened for reading alone, with full sharing: a backup tool or a scanner
  // that has the file open for reading (sharing reading only) must not look
  // like a launcher. The lock is a byte-range lock on the file itself, which
  // every name of it (drive letter, subst, junction, short name) meets, and
  // which the system drops when the process ends, however it ends.
  // WRITE_DAC, which the owner has, lets a lock file made before it was made
  // owner-only become so, as fchmod does on POSIX; a file the running user
  // does not own is opened without it, to be refused below as another's.
  auto open_lock = [&](DWORD access) {
    return ::CreateFileW(extended(path).c_str(), access, kShareAll,
                         rights.descriptor ? &attributes : nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  };
  HANDLE opened = open_lock(GENERIC_READ | WRITE_DAC);
  bool may_set_rights = opened != INVALID_HANDLE_VALUE;
  if (!may_set_rights && ::GetLastError() == ERROR_ACCESS_DENIED) opened = open_lock(GENERIC_READ);
  Handle lock(opened);
  if (!lock.valid()) return std::unexpected(last_error());
  if (auto own = check_file_of_its_own(lock.get()); !own) return std::unexpected(own.error());
  // Another user's lock file may be held by that user for ever: it is not
  // the launchers' lock, and never counts as a launcher holding it.
  auto owned = owned_by_own(lock.get());
  if (!owned) return std::unexpected(std::move(owned.error()));
  if (!*owned) return std::unexpected(OsError{0, "the file belongs to another user"});
  OVERLAPPED whole{};
  if (!::LockFileEx(lock.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                    &whole)) {
    DWORD code = ::GetLastError();
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
      return std::optional<LockHandle>();
    }
    return std::unexpected(error_from_code(static_cast<int>(code)));
  }
  // The lock holds without it; others may read an empty file meanwhile.
  if (may_set_rights) rights.apply_to(lock.get());
  return std::optional<LockHandle>(reinterpret_cast<LockHandle>(lock.release()));
}

void unlock_file(LockHandle lock) noexcept {
  // Closing the handle ends the lock; nothing to report.
  (void)::CloseHandle(reinterpret_cast<HANDLE>(lock));
}

}  // namespace qz::os::native

namespace qz::os::win32 {

OsError last_error() {
  return error_from_code(static_cast<int>(::GetLastError()));
}

std::wstring extended(const std::filesystem::path& path) {
  return native::extended(path);
}

}  // namespace qz::os::win32
