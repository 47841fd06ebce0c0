// Windows implementation of host_files.h: key files' access by their access
// control lists, renames and creations that never replace, the console.
#include "platform/win32_handle.h"
// After windows.h, which they need.
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "release/host_files.h"

namespace qz::release::host {
namespace fs = std::filesystem;

namespace {

using os::win32::extended;
using os::win32::Handle;
using os::win32::last_error;

struct LocalFree_ {
  void operator()(void* memory) const { (void)::LocalFree(memory); }
};

// A disk file that is not a directory: what POSIX calls a regular file.
bool is_regular(HANDLE handle) {
  if (::GetFileType(handle) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) return false;
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The user this process runs as, from its token.
struct User {
  std::vector<std::byte> token_user;
  PSID sid() const { return reinterpret_cast<const TOKEN_USER*>(token_user.data())->User.Sid; }
};

OsResult<User> current_user() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return std::unexpected(last_error());
  }
  Handle token(raw);
  DWORD size = 0;
  (void)::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);  // asks for the size
  User user;
  user.token_user.resize(size);
  if (size == 0 ||
      !::GetTokenInformation(token.get(), TokenUser, user.token_user.data(), size, &size)) {
    return std::unexpected(last_error());
  }
  return user;
}

std::string sid_name(PSID sid) {
  wchar_t name[256];
  wchar_t domain[256];
  DWORD name_size = 256;
  DWORD domain_size = 256;
  SID_NAME_USE use{};
  if (::LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
    std::wstring text = domain_size > 0 ? std::wstring(domain) + L"\\" + name : name;
    return os::path_to_display(fs::path(text));
  }
  wchar_t* string_sid = nullptr;
  if (::ConvertSidToStringSidW(sid, &string_sid)) {
    std::unique_ptr<void, LocalFree_> owned(string_sid);
    return os::path_to_display(fs::path(string_sid));
  }
  return "an unknown account";
}

// Whom the access list of the open file grants access to besides `owner`,
// the system itself and the administrators (who can take any file anyway).
OsResult<std::optional<std::string>> others_with_access(HANDLE handle, PSID owner) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  DWORD status = ::GetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, &dacl, nullptr, &raw);
  if (status != ERROR_SUCCESS)
    return std::unexpected(os::error_from_code(static_cast<int>(status)));
  std::unique_ptr<void, LocalFree_> descriptor(raw);
  if (dacl == nullptr) return std::optional<std::string>("no access list: everybody may use it");

  std::vector<std::byte> system_sid(SECURITY_MAX_SID_SIZE);
  std::vector<std::byte> administrators_sid(SECURITY_MAX_SID_SIZE);
  DWORD size = SECURITY_MAX_SID_SIZE;
  (void)::CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid.data(), &size);  // fits
  size = SECURITY_MAX_SID_SIZE;
  (void)::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators_sid.data(),
                             &size);  // fits

  std::vector<std::string> others;
  for (DWORD index = 0; index < dacl->AceCount; ++index) {
    void* ace = nullptr;
    if (!::GetAce(dacl, index, &ace)) return std::unexpected(last_error());
    auto* header = static_cast<ACE_HEADER*>(ace);
    // An entry only passed on to files made inside grants nothing here.
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if (::EqualSid(sid, owner) || ::EqualSid(sid, system_sid.data()) ||
        ::EqualSid(sid, administrators_sid.data())) {
      continue;
    }
    std::string name = sid_name(sid);
    if (std::find(others.begin(), others.end(), name) == others.end()) others.push_back(name);
  }
  if (others.empty()) return std::optional<std::string>();
  std::string text = "its access list grants ";
  for (std::size_t i = 0; i < others.size(); ++i)
    text += (i == 0 ? "" : ", ") + others[i];
  return std::optional<std::string>(text);
}

}  // namespace

bool already_exists(const OsError& error) {
  return error.code == ERROR_FILE_EXISTS || error.code == ERROR_ALREADY_EXISTS;
}

OsResult<SecretFile> read_secret_file(const fs::path& path, std::size_t limit) {
  const std::wstring name = extended(path);
  // Backup semantics open a directory too, so that it is named as what it
  // is; a pipe or a device is never waited on, and refused below.
  Handle file(::CreateFileW(name.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return std::unexpected(last_error());
  SecretFile secret;
  secret.regular = is_regular(file.get());
  if (!secret.regular) return secret;
  auto user = current_user();
  if (!user) return std::unexpected(user.error());
  auto others = others_with_access(file.get(), user->sid());
  if (!others) return std::unexpected(others.error());
  secret.shared_access = std::move(*others);

  os::ReadFile opened = os::ReadFile::adopt(reinterpret_cast<std::intptr_t>(file.release()));
  auto bytes = read_secret_bytes(opened, limit);
  if (!bytes) return std::unexpected(bytes.error());
  secret.bytes = std::move(*bytes);
  return secret;
}

OsResult<void> rename_no_replace(const fs::path& from, const fs::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target is an error.
  if (!::MoveFileExW(extended(from).c_str(), extended(to).c_str(), 0)) {
    return std::unexpected(last_error());
  }
  return {};
}

OsResult<void> create_new_directory(const fs::path& path) {
  if (!::CreateDirectoryW(extended(path).c_str(), nullptr)) return std::unexpected(last_error());
  return {};
}

std::string owner_only_command(const std::string& name) {
  return "icacls \"" + name + "\" /inheritance:r /grant:r \"%USERNAME%\":F";
}

namespace {
bool is_console(DWORD which) {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(which), &mode) != 0;
}
}  // namespace

bool stderr_is_terminal() {
  return is_console(STD_ERROR_HANDLE);
}

bool stdin_is_terminal() {
  return is_console(STD_INPUT_HANDLE);
}

namespace {

// The console's input mode belongs to the console, not to the process: a
// Ctrl-C, Ctrl-Break or closed window at the prompt would leave the shell
// without echo. Set before the handler is added, read only by it.
HANDLE prompt_input = nullptr;
DWORD prompt_saved_mode = 0;

BOOL WINAPI restore_console_echo(DWORD /*event*/) {
  (void)::SetConsoleMode(prompt_input, prompt_saved_mode);  // nothing better to do
  return FALSE;  // the next handler (a build's clean-up) or the default ends the process
}

}  // namespace

OsResult<SecretBytes> read_terminal_line_unechoed(const std::string& prompt) {
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  if (!::GetConsoleMode(input, &saved)) return std::unexpected(last_error());
  DWORD quiet = (saved | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~DWORD{ENABLE_ECHO_INPUT};
  prompt_input = input;
  prompt_saved_mode = saved;
  // Without the handler a stop at the prompt leaves echo off, as before.
  (void)::SetConsoleCtrlHandler(restore_console_echo, TRUE);
  if (!::SetConsoleMode(input, quiet)) {
    OsError error = last_error();
    (void)::SetConsoleCtrlHandler(restore_console_echo, FALSE);  // nothing was changed
    return std::unexpected(error);
  }
  std::fputs(prompt.c_str(), stderr);
  std::fflush(stderr);

  constexpr std::size_t kLimit = 4096;
  std::vector<wchar_t> typed(kLimit + 1);
  std::size_t size = 0;
  OsResult<void> result;
  for (;;) {
    wchar_t unit = 0;
    DWORD got = 0;
    if (!::ReadConsoleW(input, &unit, 1, &got, nullptr)) {
      result = std::unexpected(last_error());
      break;
    }
    if (got == 0 || unit == L'\n') break;
    if (unit != L'\r' && size < typed.size()) typed[size++] = unit;
  }
  (void)::SetConsoleMode(input, saved);                        // nothing better to do if this fails
  (void)::SetConsoleCtrlHandler(restore_console_echo, FALSE);  // restoring again does no harm
  std::fputs("\n", stderr);
  if (result) {
    int length = size == 0 ? 0
                           : ::WideCharToMultiByte(CP_UTF8, 0, typed.data(), static_cast<int>(size),
                                                   nullptr, 0, nullptr, nullptr);
    SecretBytes line(static_cast<std::size_t>(length));
    if (length > 0) {
      (void)::WideCharToMultiByte(CP_UTF8, 0, typed.data(), static_cast<int>(size),
                                  reinterpret_cast<char*>(line.span().data()), length, nullptr,
                                  nullptr);  // sized above
    }
    ::SecureZeroMemory(typed.data(), typed.size() * sizeof(wchar_t));
    return line;
  }
  ::SecureZeroMemory(typed.data(), typed.size() * sizeof(wchar_t));
  return std::unexpected(result.error());
}

std::vector<std::string> arguments(int /*argc*/, char** /*argv*/) {
  // The C runtime's argv is in the ANSI code page; the wide command line
  // holds every name as typed. Output is UTF-8 with plain line feeds, as on
  // Linux, whatever reads it.
  (void)::_setmode(_fileno(stdout), _O_BINARY);  // a console or a pipe: both take bytes
  (void)::_setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args;
  auto native = os::command_line_arguments();
  for (std::size_t i = 1; i < native.size(); ++i)
    args.push_back(os::path_to_display(fs::path(native[i])));
  return args;
}

namespace {

// Windows runs a console control handler on a thread of its own, so the
// directory is removed with ordinary code; returning FALSE lets the default
// handler end the process as Ctrl-C or closing the console would.
BOOL WINAPI on_console_stop(DWORD /*event*/) {
  remove_stopped_build();
  return FALSE;
}

}  // namespace

void start_watching_stops() {
  // Without the handler a stop leaves the directory for the next build.
  (void)::SetConsoleCtrlHandler(on_console_stop, TRUE);
}

std::uint64_t current_process_id() {
  return ::GetCurrentProcessId();
}

bool process_is_running(std::uint64_t id) {
  if (id == 0 || id > 0xFFFFFFFFu) return false;
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id)));
  // Access denied: it runs, under another user.
  if (!process.valid()) return ::GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  return ::GetExitCodeProcess(process.get(), &code) && code == STILL_ACTIVE;
}

std::string process_place() {
  // Process ids are the machine's: the user and the computer tell the rest.
  auto user = current_user();
  if (!user) return "";
  wchar_t* string_sid = nullptr;
  if (!::ConvertSidToStringSidW(user->sid(), &string_sid)) return "";
  std::unique_ptr<void, LocalFree_> owned(string_sid);
  wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!::GetComputerNameW(computer, &size)) return "";
  return "user " + os::path_to_display(fs::path(string_sid)) + ", host " +
         os::path_to_display(fs::path(std::wstring(computer, size)));
}

}  // namespace qz::release::host
