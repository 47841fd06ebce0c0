/*
 * Builds the errors of an update as a kind plus a text, and joins the two into one line when the
 * message is asked for. The specific cases word their own text and then pass through the
 * constructor of a general kind, so a caller that looks at the kind alone cannot tell them from
 * other errors of that kind.
 */
#include "update/update_error.h"

#include <utility>

namespace qz {

UpdateError UpdateError::UnsafePath(std::string manifest_path) {
  return {Kind::UnsafePath, std::move(manifest_path)};
}
UpdateError UpdateError::DownloadMismatch(std::string entry_path) {
  return {Kind::DownloadMismatch, std::move(entry_path)};
}
UpdateError UpdateError::FileError(std::string description) {
  return {Kind::FileError, std::move(description)};
}
UpdateError UpdateError::NetworkError(std::string text) {
  return {Kind::NetworkError, std::move(text)};
}
UpdateError UpdateError::BadManifest(std::string reason) {
  return {Kind::BadManifest, std::move(reason)};
}
// The text stays empty because message() has a whole sentence for this kind.
UpdateError UpdateError::NotSigned() {
  return {Kind::NotSigned, {}};
}

UpdateError UpdateError::PathListedTwice(std::string_view manifest_path) {
  return BadManifest(std::string(manifest_path) + " names the same file as an earlier entry");
}

// A FileError by kind; only the text sets it apart.
UpdateError UpdateError::RecoveryPending() {
  return FileError(
      "an earlier update that was cut off could not be undone yet; the next start tries again");
}

UpdateError UpdateError::NotOwnDirectory(std::string_view name, std::string_view reason) {
  return FileError(std::string(name) + " is not the launcher's own: " + std::string(reason));
}

UpdateError UpdateError::LockRefused(std::string_view name, std::string_view reason) {
  return FileError("cannot take the lock " + std::string(name) + ": " + std::string(reason));
}

UpdateError UpdateError::GameNameNotKept(std::string_view game) {
  return BadManifest(std::string(game) + " is not a name Windows starts as written");
}

UpdateError UpdateError::ManifestOutOfMemory() {
  return BadManifest("not enough memory to read it");
}

// Unlike running out of memory on the manifest, which counts as BadManifest, this is a FileError.
UpdateError UpdateError::UpdateOutOfMemory() {
  return FileError("not enough memory for the update");
}

// With 500 needed and 200 free the text ends in "500 bytes needed, 200 free".
UpdateError UpdateError::NotEnoughDiskSpace(std::uint64_t needed, std::uint64_t free) {
  return FileError("not enough disk space for the update: " + std::to_string(needed) +
                   " bytes needed, " + std::to_string(free) + " free");
}

// Only the text is carried over. A caller that depends on the error's code, as open_work_dir does,
// must look at it before converting.
UpdateError UpdateError::from_os(const os::OsError& error) {
  return FileError(error.text);
}

UpdateError UpdateError::from_http(std::string_view url, std::string_view description) {
  std::string text;
  // The 2 is for the ": " between the parts.
  text.reserve(url.size() + 2 + description.size());
  text.append(url).append(": ").append(description);
  return NetworkError(std::move(text));
}

std::string UpdateError::message() const {
  std::string_view prefix;
  // Without a default, a kind added to the enum but not here would get its text with no prefix.
  switch (kind_) {
    case Kind::UnsafePath:
      prefix = "unsafe path in manifest: ";
      break;
    case Kind::DownloadMismatch:
      prefix = "download does not match the manifest: ";
      break;
    case Kind::FileError:
      prefix = "file error: ";
      break;
    case Kind::NetworkError:
      prefix = "network error: ";
      break;
    case Kind::BadManifest:
      prefix = "bad manifest: ";
      break;
    case Kind::NotSigned:
      return "the manifest is not signed with the release key";
  }
  return std::string(prefix) + text_;
}

}  // namespace qz
