// The one error type of an update attempt.
#pragma once

#include <string>
#include <string_view>

#include "platform/os.h"

namespace qz {

class UpdateError {
 public:
  enum class Kind { UnsafePath, DownloadMismatch, FileError, NetworkError, BadManifest, NotSigned };

  // One constructor per kind; the carried text is kept exactly as given.
  static UpdateError UnsafePath(std::string manifest_path);
  static UpdateError DownloadMismatch(std::string entry_path);
  static UpdateError FileError(std::string description);
  static UpdateError NetworkError(std::string text);
  static UpdateError BadManifest(std::string reason);
  static UpdateError NotSigned();

  // A failed file-system operation, described by the platform (no file name).
  static UpdateError from_os(const os::OsError& error);
  // A failed request: "{url}: {description}".
  static UpdateError from_http(std::string_view url, std::string_view description);

  Kind kind() const { return kind_; }
  // The carried text (empty for NotSigned).
  const std::string& text() const { return text_; }
  // The text shown to the player, e.g. "bad manifest: ...".
  std::string message() const;

  friend bool operator==(const UpdateError&, const UpdateError&) = default;

 private:
  UpdateError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace qz
