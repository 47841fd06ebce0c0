// INTERIM: stand-ins for update-library vocabulary that is being moved into
// shared files (hex texts, the path-equality key for letter case, the
// directory walk). Each is to be replaced by the shared one and this file
// removed; nothing here may grow.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qz::release::interim {

// Lowercase hexadecimal, high nibble first.
std::string to_hex(std::span<const std::byte> bytes);

// The key under which two manifest paths name the same file on a file
// system that ignores letter case (ASCII letters only).
std::string case_insensitive_key(std::string_view manifest_path);

struct FoundFile {
  // '/'-separated, relative to the walked directory, the name bytes as the
  // system gave them.
  std::string relative;
  std::filesystem::path path;
};

struct WalkProblem {
  std::string relative;
  std::string reason;
};

struct Walk {
  std::vector<FoundFile> files;
  std::vector<WalkProblem> problems;
};

// Every regular file below `root` (links to files count as files; links to
// directories are not followed and are reported, like anything that is
// neither a file nor a directory).
std::expected<Walk, std::string> collect_files(const std::filesystem::path& root);

}  // namespace qz::release::interim
