#include "update/release_format.h"

#include <cstdio>
#include <new>
#include <utility>

#include "platform/os.h"
#include "platform/utf8.h"
#include "update/hex.h"
#include "update/install_layout.h"
#include "update/manifest_path.h"
#include "update/signature.h"
#include "update/utf8_text.h"

namespace qz {

std::uint64_t file_body_cap(std::uint64_t entry_size) {
  return entry_size < kFileByteCap ? entry_size + 1 : kFileByteCap;
}

std::string signature_location(std::string_view manifest_location) {
  std::string location(manifest_location);
  location += kSignatureSuffix;
  return location;
}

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

std::expected<void, UpdateError> check_fetched_signature(std::string_view manifest_bytes,
                                                         std::string_view signature_bytes,
                                                         std::string_view release_key_text) {
  if (!validate_utf8(signature_bytes)) return std::unexpected(UpdateError::NotSigned());
  return verify_manifest_signature(manifest_bytes, signature_bytes, release_key_text);
}

std::expected<Manifest, UpdateError> read_manifest_bytes(std::string_view bytes) {
  // A manifest within the cap can hold a few hundred thousand entries, which
  // take more memory than its bytes: where the address space is tight, the
  // reader runs out. That is a manifest this launcher cannot take, like any
  // other, never a reason to stop before the game starts.
  try {
    if (auto text = validate_utf8(bytes); !text) {
      return std::unexpected(UpdateError::BadManifest(std::move(text.error())));
    }
    return parse_manifest(bytes);
  } catch (const std::bad_alloc&) {
    return std::unexpected(UpdateError::ManifestOutOfMemory());
  }
}

namespace {

std::optional<Manifest> read_installed(const std::filesystem::path& install_dir,
                                       const EntryFilter* keep) {
  try {
    // Only a regular file that a manifest fetch could have produced: a FIFO
    // would block the start, a link to a device would read without end.
    auto bytes =
        os::read_regular_file(install_layout::installed_manifest(install_dir), kManifestByteCap);
    if (!bytes) return std::nullopt;
    if (!validate_utf8(*bytes)) return std::nullopt;
    auto manifest = keep ? parse_manifest(*bytes, *keep) : parse_manifest(*bytes);
    if (!manifest) return std::nullopt;
    return std::move(*manifest);
  } catch (const std::bad_alloc&) {
    // Its bytes did not fit: unreadable, as far as this start can tell.
    return std::nullopt;
  }
}

}  // namespace

std::optional<Manifest> read_installed_manifest(const std::filesystem::path& install_dir) {
  return read_installed(install_dir, nullptr);
}

std::optional<Manifest> read_installed_manifest(const std::filesystem::path& install_dir,
                                                const EntryFilter& keep) {
  return read_installed(install_dir, &keep);
}

InstalledGame read_installed_game(const std::filesystem::path& install_dir) {
  InstalledGame installed;
  try {
    auto bytes =
        os::read_regular_file(install_layout::installed_manifest(install_dir), kManifestByteCap);
    if (!bytes) return installed;
    if (!validate_utf8(*bytes)) return installed;
    try {
      if (auto manifest = parse_manifest(*bytes)) installed.game = std::move(manifest->game);
      return installed;
    } catch (const std::bad_alloc&) {
      // The entries did not fit, the text did: the game it names is read
      // again alone, in the memory the entries gave back.
      installed.out_of_memory = true;
    }
    if (auto game = parse_manifest_game(*bytes)) installed.game = std::move(*game);
  } catch (const std::bad_alloc&) {
    installed.out_of_memory = true;
  }
  return installed;
}

namespace {

bool breaks_a_line(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x200E ||
         c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::optional<std::string> version_problem(std::string_view version) {
  if (!utf8::is_valid(version)) return "the version is not valid UTF-8";
  if (version.empty()) return "the version is empty";
  std::size_t characters = 0;
  for (std::size_t i = 0; i < version.size();) {
    utf8::Sequence sequence = utf8::decode_at(version, i);
    const char32_t c = sequence.code_point;
    if (breaks_a_line(c)) {
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
      return std::string("the version holds the control character ") + code +
             ", which would break or disguise the launcher's log line";
    }
    ++characters;
    i += sequence.length;
  }
  if (characters > kVersionCharLimit) {
    return "the version is " + std::to_string(characters) + " characters long, more than the " +
           std::to_string(kVersionCharLimit) + " that suit a log line";
  }
  if (version.front() == ' ' || version.back() == ' ') {
    return "the version begins or ends with a blank";
  }
  return std::nullopt;
}

}  // namespace qz
