/*
 * Judges release paths by the naming rules of Windows using text alone. Single paths are split
 * into names, each name is tested, and the first problem found is returned as a phrase for a
 * message. Sets of paths are compared by their folded keys, so spellings that differ only in what
 * the key ignores meet in one map slot.
 */
#include "update/windows_names.h"

#include <algorithm>
#include <array>
#include <map>

#include "update/manifest_path.h"

namespace qz {

namespace {

char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equal_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_upper(x) == ascii_upper(y);
         });
}

// UTF-16 units of valid UTF-8 text: one per code point, two for those past
// U+FFFF (a four-byte sequence).
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    // Continuation bytes (10xxxxxx) add nothing, so C3 A9 counts one unit. A lead byte from F0 up
    // adds a second, so F0 9F 98 80 counts two.
    if ((byte & 0xC0) != 0x80) ++units;
    if (byte >= 0xF0) ++units;
  }
  return units;
}

std::optional<std::string> name_problem(std::string_view name) {
  for (char c : name) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // without the cast.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20) {
      return "a control character, which Windows does not allow in a name";
    }
    if (std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) {
      return std::string("the character ") + c + ", which Windows does not allow in a name";
    }
  }
  if (name.ends_with('.') || name.ends_with(' ')) {
    return "a name ending in a " + std::string(name.ends_with('.') ? "dot" : "blank") +
           ", which Windows drops, so the game would not find the file";
  }
  if (is_windows_device_name(name)) {
    return std::string(name) + " is a device name on Windows, where opening it reaches the device";
  }
  if (utf16_units(name) > kWindowsNameUnits) {
    return "a name longer than the " + std::to_string(kWindowsNameUnits) +
           " UTF-16 units Windows allows";
  }
  return std::nullopt;
}

}  // namespace

bool is_windows_device_name(std::string_view name) {
  // "Com1 .log" is cut to "Com1 " and then to "Com1". With no dot, find returns npos and the whole
  // name is kept.
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ')
    base.remove_suffix(1);
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (equal_ascii_case(base, device)) return true;
  }
  // Leaves at least one byte after the stem: "COM" alone is no device, and "COM10" leaves "10",
  // which matches no form below.
  if (base.size() < 4) return false;
  std::string_view stem = base.substr(0, 3);
  if (!equal_ascii_case(stem, "COM") && !equal_ascii_case(stem, "LPT")) return false;
  std::string_view digit = base.substr(3);
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  // Superscript one, two and three: U+00B9, U+00B2, U+00B3.
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

std::optional<std::string> windows_name_problem(std::string_view path) {
  for (std::string_view name : named_segments(path)) {
    if (auto problem = name_problem(name)) return problem;
  }
  // The limit works out as 32767 - 4 - 260 - 12 = 32491 units. Names are judged first, so a bad
  // name is reported even when the path is also too long.
  if (utf16_units(path) > kManifestPathUnits) {
    return "longer than the " + std::to_string(kManifestPathUnits) +
           " UTF-16 units a path of a release may have on Windows";
  }
  return std::nullopt;
}

std::string windows_path_key(std::string_view path) {
  return manifest_path_key(path, NameFolding::windows);
}

std::vector<WindowsNameClash> windows_name_clashes(std::span<const std::string> paths) {
  // Windows keeps one file per name whatever its letter case, and a file and
  // a directory cannot share a name either.
  std::map<std::string, std::string> directories;
  // All directories are gathered before any file is compared, so a file clashes with a directory
  // even when it is listed ahead of that directory's contents. "Data/a/x.bin" adds "Data" and
  // "Data/a"; the last name is left out as the file itself.
  for (const std::string& path : paths) {
    std::vector<std::string_view> names = named_segments(path);
    std::string directory;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
      if (i > 0) directory += '/';
      directory += names[i];
      // emplace keeps the first spelling of a directory, and clashes report that one.
      directories.emplace(windows_path_key(directory), directory);
    }
  }
  std::vector<WindowsNameClash> clashes;
  std::map<std::string, std::string> files;
  for (const std::string& path : paths) {
    std::string key = windows_path_key(path);
    auto [it, fresh] = files.emplace(key, path);
    // Later paths are paired with the first of their key: three spellings of one name give two
    // clashes. An exact repeat counts too, and a path may also clash with a directory below.
    if (!fresh) clashes.push_back({it->second, path, false});
    if (auto directory = directories.find(key); directory != directories.end()) {
      clashes.push_back({path, directory->second, true});
    }
  }
  return clashes;
}

}  // namespace qz
