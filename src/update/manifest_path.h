// The safe-path rule for manifest paths and the one way to map them onto a
// directory.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "update/update_error.h"

namespace qz {

// A manifest path that passed check_manifest_path, kept exactly as written.
// Only the check can make one, so a path that reaches the disk was checked.
class AcceptedPath {
 public:
  const std::string& text() const { return text_; }

 private:
  friend std::expected<AcceptedPath, UpdateError> check_manifest_path(std::string_view);
  explicit AcceptedPath(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Accepts a relative '/'-separated path that cannot leave the directory it is
// joined onto: no root, no drive or stream colon, no backslash, no ".."
// segment, not "." or "./..." at the start. Nothing is normalised.
std::expected<AcceptedPath, UpdateError> check_manifest_path(std::string_view path);

// `directory`, a separator unless it is empty or ends in one, then the path's
// text with its own '/' separators as written.
std::filesystem::path join_manifest_path(const std::filesystem::path& directory, AcceptedPath path);

}  // namespace qz
