// What a published release is, as both the launcher and the publisher tool
// read it: the byte caps, where the signature lies, the acceptance of
// fetched manifest bytes, and the installed record. What a launcher accepts
// is decided here once; the publisher's checks call the same functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "update/manifest.h"
#include "update/update_error.h"

namespace qz {

// The most bytes of a manifest, and of its signature, that a launcher reads
// (16 MiB). A longer body is cut at the cap.
inline constexpr std::uint64_t kManifestByteCap = 16777216;
// The most bytes of one release file that a launcher reads (2 GiB).
inline constexpr std::uint64_t kFileByteCap = 2147483648;

// How many body bytes are read for an entry of `entry_size`: one byte beyond
// the signed size shows a longer body as longer, and nothing is reserved for
// what a server merely announces. Never more than kFileByteCap.
[[nodiscard]] std::uint64_t file_body_cap(std::uint64_t entry_size);

// The signature lies beside the manifest: its URL (or file name) is the
// manifest's with this suffix appended as plain text, after any query or
// fragment.
inline constexpr std::string_view kSignatureSuffix = ".sig";
[[nodiscard]] std::string signature_location(std::string_view manifest_location);

// A release file lies beside the manifest too: its URL is the release URL up
// to its last '/' (the whole URL when it has none), then '/', then the
// entry's path with each '/'-separated segment percent-encoded. Pure text
// work: the URL is never parsed, so a '/' in a query counts too.
[[nodiscard]] std::string file_url(std::string_view release_url, std::string_view path);

// Keeps RFC 3986's unreserved bytes and writes every other byte as "%XX"
// with uppercase hex digits; nothing is decoded first.
[[nodiscard]] std::string encode_segment(std::string_view segment);

// The most characters (code points) of a release's version text: it stands
// in the launcher's log line "release {version} ready" and in the publisher's
// reports, where a few dozen characters name any release ("2.14.3-beta.2+
// build.20261216" is 27).
inline constexpr std::size_t kVersionCharLimit = 64;

// Why `version` is no fit name for a release, or nothing: it must be UTF-8,
// not empty, at most kVersionCharLimit characters, without blanks at its
// ends, and printable: no control characters (C0, DEL, C1), no line or
// paragraph separators and no bidirectional controls, any of which would
// break or disguise a line of the log. The text names "the version".
[[nodiscard]] std::optional<std::string> version_problem(std::string_view version);

// Checks a fetched signature over the fetched manifest bytes, exactly as
// fetched: a signature that is not UTF-8 text, or that does not verify
// under `release_key_text`, is NotSigned.
[[nodiscard]] std::expected<void, UpdateError> check_fetched_signature(
    std::string_view manifest_bytes, std::string_view signature_bytes,
    std::string_view release_key_text);

// Reads verified manifest bytes: first the UTF-8 check (a fault is
// BadManifest with the decoder's message), then the manifest reader.
[[nodiscard]] std::expected<Manifest, UpdateError> read_manifest_bytes(std::string_view bytes);

// The installed release recorded in `installed.json`, or nothing when that
// cannot be read, is not a regular file of at most kManifestByteCap bytes,
// or is not a manifest read_manifest_bytes accepts.
[[nodiscard]] std::optional<Manifest> read_installed_manifest(
    const std::filesystem::path& install_dir);
// The same, keeping only the entries `keep` accepts (parse_manifest with a
// filter).
[[nodiscard]] std::optional<Manifest> read_installed_manifest(
    const std::filesystem::path& install_dir, const EntryFilter& keep);

// The game the installed record names, for a start without an update. A
// record read whole names it as read_installed_manifest does; one whose
// entries do not fit in memory is read again for its game alone
// (parse_manifest_game), and says so.
struct InstalledGame {
  std::optional<std::string> game;  // nothing: no game could be read
  bool out_of_memory = false;       // the record was too large for the memory there is
};
[[nodiscard]] InstalledGame read_installed_game(const std::filesystem::path& install_dir);

}  // namespace qz
