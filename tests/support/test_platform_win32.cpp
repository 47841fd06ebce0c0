// The test support's Windows side, for the tests run as Windows programs
// under Wine (or on Windows).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <winsock2.h>
// After windows.h, which it needs.
#include <aclapi.h>
#include <sddl.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "platform/windows_text.h"
#include "support/proxy_environment.h"
#include "support/test_platform.h"
#include "support/test_support.h"

namespace qz::test {
namespace fs = std::filesystem;

namespace {

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  int size =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// A test's text as UTF-16. Besides UTF-8 it takes the three-byte form of a
// lone surrogate (ED A0 80 to ED BF BF), so that a test can name text that is
// not valid Unicode on Windows; any other faulty byte becomes U+FFFD.
std::wstring windows_text(std::string_view text) {
  std::wstring out;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  for (std::size_t i = 0; i < text.size();) {
    unsigned char first = byte(i);
    std::size_t width = first < 0x80    ? 1
                        : first >= 0xF0 ? 4
                        : first >= 0xE0 ? 3
                        : first >= 0xC0 ? 2
                                        : 0;
    bool whole = width > 0 && i + width <= text.size();
    for (std::size_t k = 1; whole && k < width; ++k)
      whole = (byte(i + k) & 0xC0) == 0x80;
    if (!whole) {
      out.push_back(L'\xFFFD');
      ++i;
      continue;
    }
    char32_t value = width == 1 ? first : first & (0x7F >> width);
    for (std::size_t k = 1; k < width; ++k)
      value = (value << 6) | (byte(i + k) & 0x3F);
    if (value >= 0x10000) {
      value -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (value >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (value & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(value));
    }
    i += width;
  }
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                   0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
  return out;
}

// The launcher's quoting, not a copy of it (wchar_t and char16_t are both
// UTF-16 on Windows).
void append_quoted(std::wstring& line, std::wstring_view argument) {
  std::u16string quoted;
  windows_text::append_quoted(quoted, std::u16string(argument.begin(), argument.end()));
  line.append(quoted.begin(), quoted.end());
}

struct HandleCloser {
  HANDLE handle;
  ~HandleCloser() {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};

HANDLE inheritable_output(const fs::path& path) {
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
  return ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

fs::path make_temp_directory() {
  static std::atomic<unsigned> counter{0};
  wchar_t base[MAX_PATH + 1];
  DWORD length = ::GetTempPathW(MAX_PATH + 1, base);
  fs::path temp = length == 0 ? fs::temp_directory_path() : fs::path(std::wstring(base, length));
  for (int attempt = 0; attempt < 1000; ++attempt) {
    fs::path candidate =
        temp / ("qz-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
                std::to_string(::GetTickCount64()) + "-" + std::to_string(counter++));
    if (::CreateDirectoryW(candidate.c_str(), nullptr)) return candidate;
  }
  throw std::runtime_error("cannot make a temporary directory");
}

void set_env_var(const char* name, const std::optional<std::string>& value) {
  ::SetEnvironmentVariableW(windows_text(name).c_str(),
                            value ? windows_text(*value).c_str() : nullptr);
}

std::optional<std::string> short_name(const fs::path& path) {
  std::wstring short_form(MAX_PATH, L'\0');
  DWORD length =
      ::GetShortPathNameW(path.c_str(), short_form.data(), static_cast<DWORD>(short_form.size()));
  if (length == 0 || length >= short_form.size()) return std::nullopt;
  short_form.resize(length);
  const fs::path name = fs::path(short_form).filename();
  if (name == path.filename()) return std::nullopt;
  return narrow(name.native());
}

namespace {

// The TOKEN_USER of the test process (its SID at User.Sid); empty when the
// system does not say.
std::vector<char> token_user() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  (void)::GetTokenInformation(token, TokenUser, nullptr, 0, &size);  // asks for the size
  std::vector<char> user(size);
  BOOL got = size != 0 && ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
  (void)::CloseHandle(token);  // only read from
  if (!got) return {};
  return user;
}

PSID user_sid(std::vector<char>& user) {
  return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
}

}  // namespace

bool others_may_access(const fs::path& path) {
  std::vector<char> user = token_user();
  EXPECT_FALSE(user.empty()) << "the test's user is not known";
  if (user.empty()) return true;
  PSID own = user_sid(user);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::wstring name = path.native();
  DWORD code = ::GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                       nullptr, nullptr, &dacl, nullptr, &descriptor);
  EXPECT_EQ(code, static_cast<DWORD>(ERROR_SUCCESS)) << path;
  if (code != ERROR_SUCCESS) return true;
  bool others = dacl == nullptr;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Mask != 0 && !::EqualSid(&allowed->SidStart, own)) others = true;
  }
  ::LocalFree(descriptor);
  return others;
}

bool can_change_access_of_existing_files(const fs::path& dir) {
  const fs::path probe = dir / "access-probe";
  write_file(probe, "");
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // Only the system, which no test runs as, may access it.
  bool set = ::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:P(A;;FA;;;SY)", SDDL_REVISION_1, &descriptor, nullptr);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  set = set && ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) && present;
  std::wstring name = probe.native();
  set = set &&
        ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS;
  if (descriptor != nullptr) ::LocalFree(descriptor);
  PACL got = nullptr;
  PSECURITY_DESCRIPTOR got_descriptor = nullptr;
  bool taken =
      set &&
      ::GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &got, nullptr, &got_descriptor) == ERROR_SUCCESS &&
      got != nullptr && got->AceCount == 1;
  if (got_descriptor != nullptr) ::LocalFree(got_descriptor);
  // The probe is removed by its directory's owner, whatever its list says.
  std::error_code ignored;
  fs::remove(probe, ignored);
  return taken;
}

void make_owner_only(const fs::path& path) {
  // The file is made anew with an access list of one entry for the current
  // user and none inherited, as qz-release makes its key files (Wine keeps
  // such a list where it does not take one set on an existing file).
  std::string contents = read_file(path);
  std::vector<char> user = token_user();
  ASSERT_FALSE(user.empty()) << "the test's user is not known";
  PSID sid = user_sid(user);
  std::vector<char> acl(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid));
  SECURITY_DESCRIPTOR descriptor{};
  ASSERT_TRUE(::InitializeAcl(reinterpret_cast<ACL*>(acl.data()), static_cast<DWORD>(acl.size()),
                              ACL_REVISION));
  ASSERT_TRUE(::AddAccessAllowedAce(reinterpret_cast<ACL*>(acl.data()), ACL_REVISION,
                                    FILE_ALL_ACCESS, sid));
  ASSERT_TRUE(::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(
      ::SetSecurityDescriptorDacl(&descriptor, TRUE, reinterpret_cast<ACL*>(acl.data()), FALSE));
  ASSERT_TRUE(::SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED));
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), &descriptor, FALSE};
  ASSERT_TRUE(::DeleteFileW(path.c_str())) << path;
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
  DWORD written = 0;
  BOOL wrote =
      ::WriteFile(file, contents.data(), static_cast<DWORD>(contents.size()), &written, nullptr);
  EXPECT_TRUE(::CloseHandle(file));
  ASSERT_TRUE(wrote && written == contents.size()) << path;
}

std::FILE* open_file(const fs::path& path, const char* mode) {
  // With every sharing flag, delete included: a file that another process is
  // just renaming into place (the recording game) is still open there with
  // delete access, which the C library's own opening would collide with.
  bool writing = mode[0] != 'r';
  HANDLE handle =
      ::CreateFileW(path.c_str(), writing ? GENERIC_WRITE : GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    writing ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle),
                             (writing ? _O_WRONLY : _O_RDONLY) | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(handle);
    return nullptr;
  }
  std::FILE* file = ::_fdopen(fd, writing ? "wb" : "rb");
  if (file == nullptr) ::_close(fd);
  return file;
}

RunResult run_program(const fs::path& program, const RunOptions& options) {
  RunResult result;
  if (options.run_as) {
    ADD_FAILURE() << "running as another user is not supported on Windows";
    return result;
  }
  TempDir capture;
  fs::path out_path = capture / "out";
  fs::path err_path = capture / "err";

  std::wstring line;
  append_quoted(line, program.native());
  for (const std::string& argument : options.args) {
    line.push_back(L' ');
    append_quoted(line, widen(argument));
  }

  // The environment block: the test's own variables with the changes asked
  // for, names compared without regard to case as Windows does.
  struct NoCase {
    bool operator()(const std::wstring& a, const std::wstring& b) const {
      return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                    static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
    }
  };
  std::map<std::wstring, std::wstring, NoCase> variables;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      std::wstring_view text(entry);
      // Entries such as "=C:=C:\dir" keep the drives' directories.
      std::size_t equals = text.find(L'=', 1);
      if (equals == std::wstring_view::npos) continue;
      variables[std::wstring(text.substr(0, equals))] = std::wstring(text.substr(equals + 1));
    }
    ::FreeEnvironmentStringsW(block);
  }
  // Test servers listen on loopback: no proxy from the caller's environment.
  for (const char* proxy : kProxyVariables)
    variables.erase(widen(proxy));
  for (const auto& [name, value] : options.env) {
    if (value) {
      variables[widen(name)] = windows_text(*value);
    } else {
      variables.erase(widen(name));
    }
  }
  std::wstring environment;
  for (const auto& [name, value] : variables) {
    environment += name + L"=" + value;
    environment.push_back(L'\0');
  }
  environment.push_back(L'\0');

  HandleCloser out{inheritable_output(out_path)};
  HandleCloser err{inheritable_output(err_path)};
  if (out.handle == INVALID_HANDLE_VALUE || err.handle == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "cannot make the capture files";
    return result;
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = out.handle;
  startup.hStdError = err.handle;
  PROCESS_INFORMATION process{};
  std::wstring cwd = options.cwd.native();
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT, environment.data(),
                        cwd.empty() ? nullptr : cwd.c_str(), &startup, &process)) {
    ADD_FAILURE() << "cannot start " << program << ": error " << ::GetLastError();
    return result;
  }
  HandleCloser process_handle{process.hProcess};
  HandleCloser thread_handle{process.hThread};
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  if (::GetExitCodeProcess(process.hProcess, &code)) result.exit_code = static_cast<int>(code);
  // The child's copies are closed with it; these are the last ones.
  ::CloseHandle(std::exchange(out.handle, nullptr));
  ::CloseHandle(std::exchange(err.handle, nullptr));
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

std::string recording_game_script(const fs::path& record) {
  // The game is a copy of the recording program with the record's path in
  // its slot (see tools/recording_game_win32.cpp).
  constexpr std::string_view kMarker = "QZ-RECORD-SLOT:";
  std::string program = read_file(QZ_RECORDING_GAME);
  std::size_t slot = program.find(kMarker);
  std::string path = narrow(record.native());
  if (slot == std::string::npos || path.size() >= 4096 - kMarker.size()) {
    ADD_FAILURE() << "the recording game has no room for " << record;
    return program;
  }
  program.replace(slot + kMarker.size(), path.size() + 1, path + '\0');
  return program;
}

LoopbackSocket::LoopbackSocket(bool listening) {
  // Winsock counts its users: one start per socket, one cleanup at its end.
  WSADATA data;
  EXPECT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  SOCKET handle =
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  EXPECT_NE(handle, INVALID_SOCKET);
  socket_ = static_cast<std::intptr_t>(handle);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof address;
  EXPECT_EQ(::bind(handle, reinterpret_cast<sockaddr*>(&address), size), 0);
  EXPECT_EQ(::getsockname(handle, reinterpret_cast<sockaddr*>(&address), &size), 0);
  if (listening) {
    EXPECT_EQ(::listen(handle, 8), 0);
  }
  port_ = ntohs(address.sin_port);
}

LoopbackSocket::~LoopbackSocket() {
  if (static_cast<SOCKET>(socket_) != INVALID_SOCKET) ::closesocket(static_cast<SOCKET>(socket_));
  ::WSACleanup();
}

std::string LoopbackSocket::url(std::string_view target) const {
  std::string url = "http://127.0.0.1:";
  url += std::to_string(port_);
  url += target;
  return url;
}

}  // namespace qz::test
