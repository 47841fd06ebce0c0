#include "update/staging.h"

#include "update/digest.h"
#include "update/hex.h"
#include "update/install_layout.h"
#include "update/manifest_path.h"
#include "update/work_dir.h"

namespace qz {

namespace {

bool unreserved(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

}  // namespace

std::string file_url(std::string_view release_url, std::string_view path) {
  std::size_t slash = release_url.rfind('/');
  std::string url(slash == std::string_view::npos ? release_url : release_url.substr(0, slash));
  url.push_back('/');
  // Empty segments stay, so "a//b" keeps both separators.
  bool first = true;
  for (std::string_view segment : split_manifest_path(path)) {
    if (!first) url.push_back('/');
    first = false;
    url += encode_segment(segment);
  }
  return url;
}

std::string encode_segment(std::string_view segment) {
  std::string encoded;
  encoded.reserve(segment.size());
  for (char c : segment) {
    auto byte = static_cast<unsigned char>(c);
    if (unreserved(byte)) {
      encoded.push_back(c);
    } else {
      encoded.push_back('%');
      hex::append_byte(encoded, byte, hex::Case::upper);
    }
  }
  return encoded;
}

std::expected<std::filesystem::path, UpdateError> prepare_staged_path(
    const std::filesystem::path& install_dir, const Entry& entry) {
  auto accepted = check_manifest_path(entry.path);
  if (!accepted) return std::unexpected(accepted.error());
  std::filesystem::path staged = install_layout::staged(install_dir, *accepted);
  if (auto work_dir = open_work_dir(install_dir); !work_dir) {
    return std::unexpected(work_dir.error());
  }
  if (staged.has_parent_path()) {
    if (auto made = os::create_directories(staged.parent_path()); !made) {
      return std::unexpected(UpdateError::from_os(made.error()));
    }
  }
  return staged;
}

std::expected<void, UpdateError> stage_file(const std::filesystem::path& install_dir,
                                            const Entry& entry, std::string_view body,
                                            os::FileMode mode) {
  // Size first: a body of the wrong length is not even hashed.
  if (body.size() != entry.size) return std::unexpected(UpdateError::DownloadMismatch(entry.path));
  return stage_file(install_dir, entry, body, sha256_text(body), mode);
}

std::expected<void, UpdateError> stage_file(const std::filesystem::path& install_dir,
                                            const Entry& entry, std::string_view body,
                                            std::string_view body_digest, os::FileMode mode) {
  if (body.size() != entry.size || !digest_matches(body_digest, entry.sha256)) {
    return std::unexpected(UpdateError::DownloadMismatch(entry.path));
  }
  auto staged = prepare_staged_path(install_dir, entry);
  if (!staged) return std::unexpected(staged.error());
  if (auto written = os::write_file(*staged, body, mode); !written) {
    return std::unexpected(UpdateError::from_os(written.error()));
  }
  return {};
}

}  // namespace qz
