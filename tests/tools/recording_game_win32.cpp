// The game of the Windows tests: a small program of the graphical subsystem
// that records how it was started, its working directory and then its
// arguments as the C runtime hands them to main, each as UTF-8 ending in a
// NUL byte, into the file named in its record slot. The record is written
// beside its place and renamed onto it, so a reader never sees half of it.
//
// The tests copy this executable and fill in the slot (see test_support), so
// one build serves every record path.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

// The marker, then the UTF-8 record path ending in a NUL byte. Volatile, so
// that the compiler keeps the bytes in the file and reads them at run time.
volatile char qz_record_slot[4096] = "QZ-RECORD-SLOT:";

namespace {

std::string utf8(const wchar_t* text) {
  int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.pop_back();  // the NUL the call wrote
  return out;
}

std::wstring utf16(const std::string& text) {
  int size = ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (size <= 0) return {};
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), size);
  out.pop_back();
  return out;
}

}  // namespace

// A program of the graphical subsystem, as games are: started by the
// launcher, which has no console, it opens none either. The C runtime has
// split the command line into __wargv as it does for main.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int argc = __argc;
  wchar_t** argv = __wargv;
  constexpr std::size_t kMarkerSize = sizeof "QZ-RECORD-SLOT:" - 1;
  std::string record_path;
  for (std::size_t i = kMarkerSize; i < sizeof qz_record_slot && qz_record_slot[i] != '\0'; ++i) {
    record_path.push_back(qz_record_slot[i]);
  }
  if (record_path.empty()) return 2;

  wchar_t cwd[32768];
  DWORD length = ::GetCurrentDirectoryW(32768, cwd);
  if (length == 0 || length >= 32768) return 3;
  std::string record = utf8(cwd);
  record.push_back('\0');
  for (int i = 1; i < argc; ++i) {
    record += utf8(argv[i]);
    record.push_back('\0');
  }

  std::wstring target = utf16(record_path);
  std::wstring temporary = target + L".tmp";
  HANDLE file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 4;
  DWORD written = 0;
  BOOL ok = ::WriteFile(file, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
  ::CloseHandle(file);
  if (!ok || written != record.size()) return 5;
  if (!::MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return 6;
  return 0;
}
