#include "release/published_release.h"

#include <span>
#include <system_error>

#include "fetch/patch.h"
#include "platform/os.h"
#include "release/published_names.h"
#include "update/block_index.h"
#include "update/release_format.h"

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
  fs::path path = os::path_from_utf8(location).value_or(fs::path());
  std::error_code error;
  if (fs::is_directory(path, error)) return path / kManifestName;
  return path;
}

}  // namespace

fs::path release_directory(std::string_view location) {
  fs::path manifest = manifest_file(location);
  return manifest.has_parent_path() ? manifest.parent_path() : fs::path(".");
}

Checked<std::optional<std::string>> read_published_index(std::string_view location,
                                                         const Entry& entry, HttpAgent& agent) {
  if (is_url(location)) {
    auto bytes =
        fetch_bytes(agent, block_index_url(file_url(std::string(location), entry.path), entry),
                    kBlockIndexByteCap + 1);
    if (bytes) return std::optional<std::string>(std::move(*bytes));
    if (bytes.error().text().ends_with("http status: 404")) return std::nullopt;
    return problem(entry.path + ": its block index cannot be fetched: " + bytes.error().message());
  }
  fs::path path = release_directory(location) / fs::path(block_index_path(entry));
  if (!os::file_info(path)) return std::nullopt;
  auto bytes = os::read_regular_file(path, kBlockIndexByteCap + 1);
  if (!bytes)
    return problem("cannot read the block index of " + entry.path + ": " + bytes.error().text);
  return std::optional<std::string>(std::move(*bytes));
}

Checked<ReadBody> read_release_file(const fs::path& path) {
  auto failed = [&](const os::OsError& error) {
    return problem("cannot read " + os::path_to_display(path) + ": " + error.text);
  };
  auto file = os::ReadFile::open_regular(path);
  if (!file) return failed(file.error());
  // One byte beyond the launcher's cap tells a file the launcher would cut
  // from one that it reads whole, the cap's own size included.
  std::string bytes(kManifestByteCap + 1, '\0');
  auto used = file->read_full(std::as_writable_bytes(std::span(bytes)));
  if (!used) return failed(used.error());
  bytes.resize(*used);
  bool over_cap = *used > kManifestByteCap;
  return ReadBody{std::move(bytes), over_cap};
}

Checked<ReadBody> read_published_part(std::string_view location, Part which, HttpAgent& agent) {
  if (is_url(location)) {
    std::string url(location);
    if (which == Part::signature) url = signature_location(url);
    // One byte beyond the launcher's cap tells a body the launcher would cut
    // from one that it reads whole, the cap's own size included.
    auto body = fetch_bytes(agent, url, kManifestByteCap + 1);
    if (!body) return problem(body.error().message());
    bool over_cap = body->size() > kManifestByteCap;
    return ReadBody{std::move(*body), over_cap};
  }
  fs::path path = manifest_file(location);
  if (which == Part::signature) path += kSignatureSuffix;
  return read_release_file(path);
}

Checked<Manifest> read_published_manifest(std::string_view location, HttpAgent& agent) {
  auto body = read_published_part(location, Part::manifest, agent);
  if (!body) return std::unexpected(std::move(body.error()));
  auto manifest = read_manifest_bytes(body->bytes);
  if (!manifest) return problem(std::string(location) + ": " + manifest.error().message());
  return std::move(*manifest);
}

}  // namespace qz::release
