/*
 * Reads a release's manifest or signature from disk or over HTTP and gives both callers the same
 * body or one-line error. The form of the location alone picks the route. read_published_manifest
 * takes its bytes from read_release_part, then checks them as UTF-8 before parsing, and stops at
 * the first step that fails.
 */
#include "release/release_source.h"

#include <system_error>

#include "platform/os.h"
#include "release/published_names.h"
#include "update/utf8_text.h"

namespace qz::release {
namespace fs = std::filesystem;

bool is_url(std::string_view location) {
  return location.starts_with("http://") || location.starts_with("https://");
}

namespace {

// A directory holds manifest.json; anything else is the manifest file.
fs::path manifest_file(std::string_view location) {
  // The location is a command-line argument, which holds no NUL: the
  // conversion refuses nothing else.
  fs::path path = qz::os::path_from_utf8(location).value_or(fs::path());
  // With an error code the test does not throw: a missing path is simply no directory, and the
  // read that follows reports it.
  std::error_code error;
  if (fs::is_directory(path, error)) return path / kManifestName;
  return path;
}

}  // namespace

std::expected<ReadBody, std::string> read_release_part(std::string_view location, Part which,
                                                       HttpAgent& agent) {
  if (is_url(location)) {
    // As the launcher does: ".sig" after the URL as written.
    std::string url(location);
    if (which == Part::signature) url += ".sig";
    auto body = fetch_bytes(agent, url, kManifestByteCap);
    if (!body) return std::unexpected(body.error().message());
    bool at_cap = body->size() >= kManifestByteCap;
    return ReadBody{std::move(*body), at_cap};
  }
  fs::path path = manifest_file(location);
  // Appends to the file name itself, so directory "out" gives out/manifest.json.sig; the /
  // operator would look for a file inside manifest.json.
  if (which == Part::signature) path += ".sig";
  auto bytes = qz::os::read_whole_file(path);
  if (!bytes) {
    return std::unexpected("cannot read " + qz::os::path_to_display(path) + ": " +
                           bytes.error().text);
  }
  bool at_cap = bytes->size() > kManifestByteCap;
  return ReadBody{std::move(*bytes), at_cap};
}

std::expected<Manifest, std::string> read_published_manifest(std::string_view location,
                                                             HttpAgent& agent) {
  auto body = read_release_part(location, Part::manifest, agent);
  if (!body) return std::unexpected(body.error());
  // The location is put before the message here because neither the UTF-8 check nor the parser is
  // given it.
  if (auto text = validate_utf8(body->bytes); !text) {
    return std::unexpected(std::string(location) + ": " +
                           UpdateError::BadManifest(text.error()).message());
  }
  auto manifest = parse_manifest(body->bytes);
  if (!manifest) return std::unexpected(std::string(location) + ": " + manifest.error().message());
  return std::move(*manifest);
}

}  // namespace qz::release
