// Where a published release is read from: a release directory, its
// manifest file, or the manifest's URL.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/release_fetch.h"
#include "update/manifest.h"

namespace qz::release {

// True for the http:// and https:// forms the launcher fetches.
bool is_url(std::string_view location);

struct ReadBody {
  std::string bytes;
  // The body filled the launcher's byte cap, so the launcher would have cut
  // it there.
  bool at_cap = false;
};

// The manifest (`which` = manifest) or its signature of a release at
// `location`; read from disk for a directory or manifest file, fetched with
// the launcher's own fetch and caps for a URL. An error is one line of text.
enum class Part { manifest, signature };
std::expected<ReadBody, std::string> read_release_part(std::string_view location, Part which,
                                                       HttpAgent& agent);

// The manifest of a published release, read with the launcher's reader
// (its bytes must be UTF-8 as the launcher requires). No signature check.
std::expected<Manifest, std::string> read_published_manifest(std::string_view location,
                                                             HttpAgent& agent);

}  // namespace qz::release
