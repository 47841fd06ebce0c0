/*
 * Decides whether a relative path falls under an exclude pattern: the constructor reduces the
 * pattern to a glob and two switches, which matches() uses to pick the whole path or its last
 * component for the recursive glob_matches().
 */
#include "release/exclude.h"

#include "release/published_names.h"

namespace qz::release {

bool glob_matches(std::string_view glob, std::string_view text) {
  if (glob.empty()) return text.empty();
  if (glob.starts_with("**")) {
    std::string_view rest = glob.substr(2);
    // "**/" also matches no directory at all: "**/x" matches "x".
    if (rest.starts_with('/') && glob_matches(rest.substr(1), text)) return true;
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (glob_matches(rest, text.substr(i))) return true;
    }
    return false;
  }
  if (glob.front() == '*') {
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (glob_matches(glob.substr(1), text.substr(i))) return true;
      if (i < text.size() && text[i] == '/') break;
    }
    return false;
  }
  if (text.empty()) return false;
  if (glob.front() == '?') {
    return text.front() != '/' && glob_matches(glob.substr(1), text.substr(1));
  }
  return glob.front() == text.front() && glob_matches(glob.substr(1), text.substr(1));
}

ExcludePattern::ExcludePattern(std::string pattern) : text_(std::move(pattern)) {
  glob_ = with_forward_separators(text_);
  while (glob_.ends_with('/')) {
    directories_only_ = true;
    glob_.pop_back();
  }
  if (glob_.starts_with('/')) glob_.erase(0, 1);
  // Trailing slashes are gone by now, so "build/" stays unanchored; text_ still shows the leading
  // one erased above, so "/a" is anchored.
  anchored_ = glob_.find('/') != std::string::npos || text_.starts_with('/');
}

bool ExcludePattern::matches(std::string_view relative_path, bool is_directory) const {
  if (directories_only_ && !is_directory) return false;
  if (anchored_) return glob_matches(glob_, relative_path);
  // Without a '/', rfind gives npos, and adding 1 wraps to 0: the whole path is the name.
  std::string_view name = relative_path.substr(relative_path.rfind('/') + 1);
  return glob_matches(glob_, name);
}

}  // namespace qz::release
