#include "update/manifest.h"

#include <algorithm>
#include <array>
#include <limits>

#include "update/digest.h"
#include "update/json_record.h"
#include "update/manifest_path.h"

namespace qz {
namespace {

using json::RecordSource;
template <class T>
using Result = json::Result<T>;

struct EntryRecord {
  using Value = Entry;
  static constexpr std::string_view kName = "struct Entry";
  static constexpr std::array<std::string_view, 3> kFields = {"path", "sha256", "size"};

  static Result<void> read_field(RecordSource& source, std::size_t index, Entry& entry) {
    switch (index) {
      case 0:
        return json::read_text(source, entry.path);
      case 1:
        return json::read_text(source, entry.sha256);
      default: {
        auto size = json::read_unsigned(source, std::numeric_limits<std::uint64_t>::max(), "u64");
        if (!size) return std::unexpected(std::move(size.error()));
        entry.size = *size;
        return {};
      }
    }
  }
};

struct ManifestRecord {
  using Value = Manifest;
  static constexpr std::string_view kName = "struct Manifest";
  static constexpr std::array<std::string_view, 4> kFields = {"version", "protocol", "game",
                                                              "files"};

  static Result<void> read_field(RecordSource& source, std::size_t index, Manifest& manifest) {
    switch (index) {
      case 0:
        return json::read_text(source, manifest.version);
      case 1: {
        auto protocol =
            json::read_unsigned(source, std::numeric_limits<std::uint32_t>::max(), "u32");
        if (!protocol) return std::unexpected(std::move(protocol.error()));
        manifest.protocol = static_cast<std::uint32_t>(*protocol);
        return {};
      }
      case 2:
        return json::read_text(source, manifest.game);
      default:
        return json::read_records<EntryRecord>(source, manifest.files);
    }
  }
};

}  // namespace

std::expected<Manifest, UpdateError> parse_manifest(std::string_view bytes) {
  RecordSource source{json::Reader(bytes), {}};
  Manifest manifest;
  auto read = json::read_record<ManifestRecord>(source, manifest);
  if (read) read = source.reader.end_document();
  if (!read) {
    return std::unexpected(UpdateError::BadManifest(read.error().message + " at " +
                                                    source.reader.position(read.error().stop)));
  }

  for (const Entry& entry : manifest.files) {
    if (auto accepted = check_manifest_path(entry.path); !accepted) {
      return std::unexpected(accepted.error());
    }
    if (!is_digest_text(entry.sha256)) {
      return std::unexpected(UpdateError::BadManifest("sha256 of " + entry.path));
    }
  }
  // Byte for byte: no case folding, no separator normalisation.
  bool game_listed = std::any_of(manifest.files.begin(), manifest.files.end(),
                                 [&](const Entry& entry) { return entry.path == manifest.game; });
  if (!game_listed) {
    return std::unexpected(UpdateError::BadManifest(manifest.game + " is not among the files"));
  }
  return manifest;
}

}  // namespace qz
