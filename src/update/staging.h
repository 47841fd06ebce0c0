// The URL of a release file, and the check and staging of its download.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/os.h"
#include "update/manifest.h"
#include "update/update_error.h"

namespace qz {

// The release URL up to its last '/' (the whole URL when it has none), then
// '/', then the entry's path with each '/'-separated segment percent-encoded.
// Pure text work: the URL is never parsed, so a '/' in a query counts too.
[[nodiscard]] std::string file_url(std::string_view release_url, std::string_view path);

// Keeps RFC 3986's unreserved bytes and writes every other byte as "%XX"
// with uppercase hex digits; nothing is decoded first.
[[nodiscard]] std::string encode_segment(std::string_view segment);

// Where the staged file of `entry` goes in the staging directory, with the
// directories above it created: the one way a body, held or streamed,
// reaches its place. UnsafePath or FileError otherwise.
[[nodiscard]] std::expected<std::filesystem::path, UpdateError> prepare_staged_path(
    const std::filesystem::path& install_dir, const Entry& entry);

// Writes the body under the entry's path into the staging directory, if and
// only if it has the entry's size and digest; a body that does not match
// never reaches the disk. Creates the staging directory and the entry's
// subdirectories as needed. Removes nothing on failure.
[[nodiscard]] std::expected<void, UpdateError> stage_file(
    const std::filesystem::path& install_dir, const Entry& entry, std::string_view body,
    os::FileMode mode = os::FileMode::regular);

// As above, for a body whose digest text was taken piece by piece as it
// arrived: `body_digest` is the digest text of exactly `body` (empty when it
// could not be computed). The checks, their order and the outcome are the
// same; only the hashing has been done already.
[[nodiscard]] std::expected<void, UpdateError> stage_file(const std::filesystem::path& install_dir,
                                                          const Entry& entry, std::string_view body,
                                                          std::string_view body_digest,
                                                          os::FileMode mode);

}  // namespace qz
