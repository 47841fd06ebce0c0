// What a publisher leaves out of a release: --exclude patterns, globs on the
// path relative to the game folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qz::release {

// A pattern as given: '*' matches any run of characters but '/', '?' one
// character but '/', "**" any run including '/'; '\' is read as '/' (see
// with_forward_separators); everything else itself, letter case included. A
// pattern ending in '/' matches directories only. A pattern with a '/'
// elsewhere is matched against the whole relative path; one without is
// matched against the name alone, at any depth ("*.pdb", ".git/").
class ExcludePattern {
 public:
  explicit ExcludePattern(std::string pattern);
  [[nodiscard]] bool matches(std::string_view relative_path, bool is_directory) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string glob_;
  bool directories_only_ = false;
  bool anchored_ = false;
};

// Whether `glob` (the syntax above, without the trailing '/') matches all of
// `text`.
[[nodiscard]] bool glob_matches(std::string_view glob, std::string_view text);

}  // namespace qz::release
