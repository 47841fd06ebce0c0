// The safe-path rule for manifest paths, the one way to map them onto a
// directory, and the one way to tell whether two of them name the same file.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/name_case.h"
#include "update/update_error.h"

namespace qz {

// A manifest path that passed check_manifest_path, kept exactly as written.
// Only the check can make one, so a path that reaches the disk was checked.
class AcceptedPath {
 public:
  const std::string& text() const { return text_; }
  // The text as a relative file-system path, separators as written.
  const std::filesystem::path& relative() const { return relative_; }

 private:
  friend std::expected<AcceptedPath, UpdateError> check_manifest_path(std::string_view);
  AcceptedPath(std::string text, std::filesystem::path relative)
      : text_(std::move(text)), relative_(std::move(relative)) {}
  std::string text_;
  std::filesystem::path relative_;
};

// Accepts a relative '/'-separated path that cannot leave the directory it is
// joined onto: no root, no drive or stream colon, no backslash, no ".."
// segment, not "." or "./..." at the start, no NUL. Nothing is normalised.
[[nodiscard]] std::expected<AcceptedPath, UpdateError> check_manifest_path(std::string_view path);

// `directory`, a separator unless it is empty or ends in one, then the path's
// text with its own '/' separators as written.
[[nodiscard]] std::filesystem::path join_manifest_path(const std::filesystem::path& directory,
                                                       AcceptedPath path);

// Every '/'-separated segment of a manifest path, in order, the empty ones
// that repeated, leading or trailing separators leave included: "a//b/" gives
// "a", "", "b", "". Views into `path`.
[[nodiscard]] std::vector<std::string_view> split_manifest_path(std::string_view path);

// The segments that name something: without the empty and "." ones.
[[nodiscard]] std::vector<std::string_view> named_segments(std::string_view path);

// The key under which two manifest paths name the same file on a file system
// that folds letter case by `folding`: equal keys, same file. Segment by
// segment, so that repeated or trailing '/' and "." segments make no
// difference; each segment byte for byte after its letter case is folded.
// The launcher passes os::native_name_folding() (case makes a difference on
// Linux, none on Windows); the publisher asks for Windows' folding wherever
// it runs. The only place that decides path equality.
[[nodiscard]] std::string manifest_path_key(std::string_view path, NameFolding folding);

}  // namespace qz
