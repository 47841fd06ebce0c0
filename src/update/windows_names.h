// What a Windows player's file system can hold as the files of a release:
// the name rules of Windows, the longest path the launcher can open, and
// which paths Windows takes for one name. Pure text work, so that the
// publisher (on any system) and the launcher judge a release alike.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qz {

// The most UTF-16 units of a whole extended-length path ("\\?\" and the
// install directory included) that Windows opens.
inline constexpr std::size_t kWindowsPathUnits = 32767;
// What a manifest path may take of that: the rest is kept for "\\?\", an
// install directory of up to 260 units (the classic MAX_PATH, which every
// install location we know of stays within), and the launcher's staging
// prefix ".update\new\".
inline constexpr std::size_t kInstallDirAllowance = 260;
inline constexpr std::size_t kManifestPathUnits = kWindowsPathUnits - 4 - kInstallDirAllowance - 12;
// The most UTF-16 units of one name (NTFS, exFAT and FAT alike).
inline constexpr std::size_t kWindowsNameUnits = 255;

// Why Windows cannot hold a file under the manifest path `path` (UTF-8), or
// nothing when it can. Each '/'-separated name is judged: characters Windows
// forbids (< > : " / \ | ? * and the control characters U+0001 to U+001F),
// a name ending in a dot or a blank (Windows drops them, so the file is not
// found by the name the game uses), device names (CON, PRN, AUX, NUL,
// CONIN$, CONOUT$, COM1 to COM9, LPT1 to LPT9 and the superscript-digit
// forms COM¹ COM² COM³ LPT¹ LPT² LPT³, in any letter case, with or without
// an extension: opening one reaches the device), and names or paths longer
// than Windows opens. Empty and "." segments are left to the path rule.
[[nodiscard]] std::optional<std::string> windows_name_problem(std::string_view path);

// Whether Windows opens a device under the name `name` (one segment, UTF-8):
// its part before the first dot, trailing blanks dropped, is CON, PRN, AUX,
// NUL, CONIN$, CONOUT$, COM1 to COM9, LPT1 to LPT9 or a superscript-digit
// form (COM¹ COM² COM³ LPT¹ LPT² LPT³), in any letter case: "nul.txt" and
// "Com1 .log" reach a device, not a file.
[[nodiscard]] bool is_windows_device_name(std::string_view name);

// The key under which Windows keeps a file: the path-equality key with the
// letters folded as the Windows launcher folds them.
[[nodiscard]] std::string windows_path_key(std::string_view path);

// Two paths of a release that Windows takes for one name: two files, or a
// file and a directory that holds another file (`directory` is true then,
// and `second` is that directory's path).
struct WindowsNameClash {
  std::string first;
  std::string second;
  bool directory = false;
};
// Every clash among the files `paths`, in the order of `paths`.
[[nodiscard]] std::vector<WindowsNameClash> windows_name_clashes(
    std::span<const std::string> paths);

}  // namespace qz
