// What the Win32 side of the platform layer shares with the publisher's own
// Windows adapter (release/host_files_win32.cpp): a handle closed on every
// path out, the path form every file call takes, and the last error as an
// OsError. Windows only; never included by the update library.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <string>
#include <utility>

#include "platform/os_error.h"

namespace qz::os::win32 {

// GetLastError() as an OsError.
[[nodiscard]] OsError last_error();

// `path` as an absolute extended-length path ("\\?\C:\..."): no 260-character
// limit, and each name taken as written (no stripping of trailing dots and
// spaces, no device names such as CON).
[[nodiscard]] std::wstring extended(const std::filesystem::path& path);

// Closes a handle on every path out of a function.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle& operator=(Handle&&) = delete;
  ~Handle() {
    if (valid()) (void)::CloseHandle(handle_);  // nothing to report from a destructor
  }
  [[nodiscard]] bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  [[nodiscard]] HANDLE get() const { return handle_; }
  // Gives the handle to a new owner.
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
  // Closes now so that a failing close can be reported.
  [[nodiscard]] OsResult<void> close() {
    HANDLE handle = std::exchange(handle_, INVALID_HANDLE_VALUE);
    if (!::CloseHandle(handle)) return std::unexpected(last_error());
    return {};
  }

 private:
  HANDLE handle_;
};

}  // namespace qz::os::win32
