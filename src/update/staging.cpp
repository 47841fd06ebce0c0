#include "update/staging.h"

#include "platform/sha256.h"
#include "update/install_layout.h"
#include "update/manifest_path.h"
#include "update/plan.h"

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
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find('/', start);
    url +=
        encode_segment(path.substr(start, end == std::string_view::npos ? path.npos : end - start));
    if (end == std::string_view::npos) break;
    url.push_back('/');
    start = end + 1;
  }
  return url;
}

std::string encode_segment(std::string_view segment) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(segment.size());
  for (char c : segment) {
    auto byte = static_cast<unsigned char>(c);
    if (unreserved(byte)) {
      encoded.push_back(c);
    } else {
      encoded.push_back('%');
      encoded.push_back(kDigits[byte >> 4]);
      encoded.push_back(kDigits[byte & 0xF]);
    }
  }
  return encoded;
}

std::string sha256_hex(std::string_view bytes) {
  auto digest = sha256::digest(std::as_bytes(std::span(bytes.data(), bytes.size())));
  // Without a digest the text stays empty, which equals no digest text, so a
  // failing library rejects the download rather than accepting it.
  if (!digest) return {};
  return digest_to_text(*digest);
}

std::expected<void, UpdateError> stage_file(const std::filesystem::path& install_dir,
                                            const Entry& entry, std::string_view body,
                                            os::FileMode mode) {
  // Size first: a body of the wrong length is not even hashed.
  if (body.size() != entry.size || sha256_hex(body) != entry.sha256) {
    return std::unexpected(UpdateError::DownloadMismatch(entry.path));
  }
  auto accepted = check_manifest_path(entry.path);
  if (!accepted) return std::unexpected(accepted.error());
  std::filesystem::path staged = install_layout::staged(install_dir, *accepted);
  if (staged.has_parent_path()) {
    if (auto made = os::create_directories(staged.parent_path()); !made) {
      return std::unexpected(UpdateError::from_os(made.error()));
    }
  }
  if (auto written = os::write_file(staged, body, mode); !written) {
    return std::unexpected(UpdateError::from_os(written.error()));
  }
  return {};
}

}  // namespace qz
