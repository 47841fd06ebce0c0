// The one error type of an update attempt.
#pragma once

#include <cstdint>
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
  // A manifest entry whose path names the same file as an earlier entry's.
  static UpdateError PathListedTwice(std::string_view manifest_path);
  // A switch cut off earlier could not be undone whole at this start.
  static UpdateError RecoveryPending();
  // A directory the launcher keeps for itself (`name`) that is not its own:
  // made or opened to others; `reason` says how.
  static UpdateError NotOwnDirectory(std::string_view name, std::string_view reason);
  // The lock file (`name`) could not be taken as the launcher's own.
  static UpdateError LockRefused(std::string_view name, std::string_view reason);
  // A game path that Windows would start as another file.
  static UpdateError GameNameNotKept(std::string_view game);
  // The memory to read a manifest, or to go on with the update, ran out.
  static UpdateError ManifestOutOfMemory();
  static UpdateError UpdateOutOfMemory();
  // The bodies to write do not fit on the install directory's volume.
  static UpdateError NotEnoughDiskSpace(std::uint64_t needed, std::uint64_t free);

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
