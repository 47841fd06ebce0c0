#include "update/manifest.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <unordered_set>

#include "platform/os.h"
#include "update/digest.h"
#include "update/install_layout.h"
#include "update/json_record.h"
#include "update/manifest_path.h"
#include "update/windows_names.h"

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

// Whether a game path names the same file when Windows starts it: a program
// is started by a path in the usual form, whose segments Windows trims of
// trailing dots and blanks and reads as devices where they have a device's
// name, while every file call of the launcher takes each name as written.
// "game.exe." would start an older "game.exe" beside the verified file.
bool windows_keeps_program_name(std::string_view game) {
  for (std::string_view segment : named_segments(game)) {
    if (segment.ends_with('.') || segment.ends_with(' ') || is_windows_device_name(segment))
      return false;
  }
  return true;
}

// The fields of a manifest read for its game alone: every entry is read into
// one reused Entry, never kept, so that a record of any length reads in a
// few bytes of memory beyond its text.
struct GameOnly {
  std::string scratch;  // version and sha256 texts, read and dropped
  std::string game;
  // Nothing on the first pass, which finds the game; then the game looked
  // for among the paths.
  const std::string* wanted = nullptr;
  bool listed = false;
  Entry entry;
};

struct GameOnlyRecord {
  using Value = GameOnly;
  static constexpr std::string_view kName = "struct Manifest";
  static constexpr std::array<std::string_view, 4> kFields = {"version", "protocol", "game",
                                                              "files"};

  static Result<void> read_field(RecordSource& source, std::size_t index, GameOnly& out) {
    switch (index) {
      case 0:
        return json::read_text(source, out.scratch);
      case 1: {
        auto protocol =
            json::read_unsigned(source, std::numeric_limits<std::uint32_t>::max(), "u32");
        if (!protocol) return std::unexpected(std::move(protocol.error()));
        return {};
      }
      case 2:
        return json::read_text(source, out.game);
      default:
        return read_paths(source, out);
    }
  }

  static Result<void> read_paths(RecordSource& source, GameOnly& out) {
    json::Reader& reader = source.reader;
    if (out.wanted == nullptr) return reader.skip_value();
    int c = reader.peek_token();
    if (c < 0) return std::unexpected(json::eof_in_value(reader));
    if (c != '[') return std::unexpected(reader.invalid_type("a sequence"));
    reader.take();
    for (bool first = true;; first = false) {
      auto more = reader.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      if (auto read = json::read_record<EntryRecord>(source, out.entry); !read) return read;
      if (out.entry.path == *out.wanted) out.listed = true;
    }
  }
};

}  // namespace

std::expected<std::string, UpdateError> parse_manifest_game(std::string_view bytes) {
  GameOnly found;
  for (int pass = 0; pass < 2; ++pass) {
    RecordSource source{json::Reader(bytes), {}};
    GameOnly read_now;
    if (pass == 1) read_now.wanted = &found.game;
    auto read = json::read_record<GameOnlyRecord>(source, read_now);
    if (read) read = source.reader.end_document();
    if (!read) {
      return std::unexpected(UpdateError::BadManifest(read.error().message + " at " +
                                                      source.reader.position(read.error().stop)));
    }
    if (pass == 0)
      found.game = std::move(read_now.game);
    else
      found.listed = read_now.listed;
  }
  if (auto accepted = check_manifest_path(found.game); !accepted) {
    return std::unexpected(accepted.error());
  }
  if (install_layout::is_launcher_name(found.game, os::native_name_folding())) {
    return std::unexpected(UpdateError::UnsafePath(found.game));
  }
  if (!found.listed) {
    return std::unexpected(UpdateError::BadManifest(found.game + " is not among the files"));
  }
  if (!windows_keeps_program_name(found.game)) {
    return std::unexpected(UpdateError::GameNameNotKept(found.game));
  }
  return std::move(found.game);
}

std::expected<Manifest, UpdateError> parse_manifest(std::string_view bytes) {
  RecordSource source{json::Reader(bytes), {}};
  Manifest manifest;
  auto read = json::read_record<ManifestRecord>(source, manifest);
  if (read) read = source.reader.end_document();
  if (!read) {
    return std::unexpected(UpdateError::BadManifest(read.error().message + " at " +
                                                    source.reader.position(read.error().stop)));
  }

  // Keys of the paths read so far: two entries for one file would each be
  // switched in, and the file would hold whichever came last.
  std::unordered_set<std::string> listed;
  for (const Entry& entry : manifest.files) {
    if (auto accepted = check_manifest_path(entry.path); !accepted) {
      return std::unexpected(accepted.error());
    }
    // The launcher's own names are not the release's to fill.
    if (install_layout::is_launcher_name(entry.path, os::native_name_folding())) {
      return std::unexpected(UpdateError::UnsafePath(entry.path));
    }
    if (!is_digest_text(entry.sha256)) {
      return std::unexpected(UpdateError::BadManifest("sha256 of " + entry.path));
    }
    if (!listed.insert(manifest_path_key(entry.path, os::native_name_folding())).second) {
      return std::unexpected(UpdateError::PathListedTwice(entry.path));
    }
  }
  // Byte for byte: no case folding, no separator normalisation.
  bool game_listed = std::any_of(manifest.files.begin(), manifest.files.end(),
                                 [&](const Entry& entry) { return entry.path == manifest.game; });
  if (!game_listed) {
    return std::unexpected(UpdateError::BadManifest(manifest.game + " is not among the files"));
  }
  if (!windows_keeps_program_name(manifest.game)) {
    return std::unexpected(UpdateError::GameNameNotKept(manifest.game));
  }
  return manifest;
}

}  // namespace qz
