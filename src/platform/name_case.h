// How file systems compare names for letter case, as tables of our own, so
// that a program can ask for another system's rule than the one it runs on
// (the publisher, on Linux, refuses names that would be one file on
// Windows).
#pragma once

#include <string>
#include <string_view>

namespace qz {

enum class NameFolding {
  // Byte for byte: Linux file systems tell names apart by case.
  exact,
  // As NTFS compares names: each UTF-16 unit by its upper-case table, one unit
  // for one, nothing normalised. Surrogates are left alone, so letters beyond
  // the Basic Multilingual Plane keep their case.
  windows,
};

// The UTF-8 text with letter case folded by `folding`: two names are one
// file, as far as case goes, exactly when their folded forms are equal.
// Bytes that are not valid UTF-8 are kept as they are.
[[nodiscard]] std::string fold_name_case(std::string_view text, NameFolding folding);

// The upper case of one UTF-16 unit in the table of NameFolding::windows.
[[nodiscard]] char16_t windows_upcase(char16_t unit);

}  // namespace qz
