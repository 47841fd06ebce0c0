// Where a published release is read from: a release directory, its
// manifest file, or the manifest's URL.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fetch/http_agent.h"
#include "release/problems.h"
#include "update/manifest.h"

namespace qz::release {

// True for the http:// and https:// forms the launcher fetches.
[[nodiscard]] bool is_url(std::string_view location);

struct ReadBody {
  std::string bytes;
  // The body is longer than the launcher's byte cap, so the launcher would
  // cut it there.
  bool over_cap = false;
};

// Reads at most kManifestByteCap + 1 bytes of a manifest or signature file
// on disk, as a launcher would fetch it: a regular file only, opened without
// waiting. `over_cap` tells a file that the launcher would cut.
[[nodiscard]] Checked<ReadBody> read_release_file(const std::filesystem::path& path);

// The manifest (`which` = manifest) or its signature of a release at
// `location`; read from disk for a directory or manifest file, fetched with
// the launcher's own fetch and caps for a URL. An error is one line of text.
enum class Part { manifest, signature };
[[nodiscard]] Checked<ReadBody> read_published_part(std::string_view location, Part which,
                                                    HttpAgent& agent);

// The directory of a release on disk given as a directory or its manifest
// file (not a URL).
[[nodiscard]] std::filesystem::path release_directory(std::string_view location);

// The published block index of `entry` in the release at `location`, as a
// launcher fetches it (at most kBlockIndexByteCap and one byte); nothing
// when there is none.
[[nodiscard]] Checked<std::optional<std::string>> read_published_index(std::string_view location,
                                                                       const Entry& entry,
                                                                       HttpAgent& agent);

// The manifest of a published release, read with the launcher's reader
// (its bytes must be UTF-8 as the launcher requires). No signature check.
[[nodiscard]] Checked<Manifest> read_published_manifest(std::string_view location,
                                                        HttpAgent& agent);

}  // namespace qz::release
