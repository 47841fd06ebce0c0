/*
 * Turns bytes into hexadecimal text, folds the letter case of manifest paths, and lists the files
 * below a directory. The three functions share no state. The walk keeps two kinds of trouble
 * apart: an odd entry is noted in the result and the walk goes on, while a walk that cannot start
 * or continue gives an error and no partial list.
 */
#include "release/interim_vocabulary.h"

#include <algorithm>
#include <system_error>

#include "platform/os.h"

namespace qz::release::interim {
namespace fs = std::filesystem;

std::string to_hex(std::span<const std::byte> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes.size());
  for (std::byte b : bytes) {
    text.push_back(kDigits[std::to_integer<unsigned>(b) >> 4]);
    text.push_back(kDigits[std::to_integer<unsigned>(b) & 0xF]);
  }
  return text;
}

std::string case_insensitive_key(std::string_view manifest_path) {
  std::string key(manifest_path);
  std::transform(key.begin(), key.end(), key.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return key;
}

std::expected<Walk, std::string> collect_files(const fs::path& root) {
  std::error_code error;
  if (!fs::is_directory(root, error)) {
    return std::unexpected(qz::os::path_to_display(root) + " is not a directory");
  }
  Walk walk;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, error);
  if (error) return std::unexpected(qz::os::path_to_display(root) + ": " + error.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    const fs::directory_entry& item = *it;
    std::string relative = item.path().lexically_relative(root).generic_string();
    std::error_code status_error;
    // is_directory follows the link, so both tests together pick out links to directories; a
    // dangling link falls through to "not a regular file".
    if (item.is_symlink(status_error) && item.is_directory(status_error)) {
      walk.problems.push_back({relative, "a link to a directory, which is not followed"});
    } else if (item.is_regular_file(status_error)) {
      walk.files.push_back({relative, item.path()});
    } else if (!item.is_directory(status_error)) {
      walk.problems.push_back({relative, "not a regular file"});
    }
  }
  // A failed increment leaves the iterator at the end, so the loop stops as if finished; only this
  // check tells a broken walk from a complete one.
  if (error) return std::unexpected(qz::os::path_to_display(root) + ": " + error.message());
  return walk;
}

}  // namespace qz::release::interim
