#include "update/manifest.h"

#include <algorithm>
#include <array>
#include <deque>
#include <limits>
#include <optional>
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

// The manifest's own fields, read alike whether its files are kept or only
// looked through for the game; `files` reads the list.
template <class Out, class Files>
Result<void> read_manifest_field(RecordSource& source, std::size_t index, std::string& version,
                                 std::uint32_t& protocol, std::string& game, Out& out,
                                 Files files) {
  switch (index) {
    case 0:
      return json::read_text(source, version);
    case 1: {
      auto read = json::read_unsigned(source, std::numeric_limits<std::uint32_t>::max(), "u32");
      if (!read) return std::unexpected(std::move(read.error()));
      protocol = static_cast<std::uint32_t>(*read);
      return {};
    }
    case 2:
      return json::read_text(source, game);
    default:
      return files(source, out);
  }
}

constexpr std::string_view kManifestName = "struct Manifest";
constexpr std::array<std::string_view, 4> kManifestFields = {"version", "protocol", "game",
                                                             "files"};

struct ManifestRecord {
  using Value = Manifest;
  static constexpr std::string_view kName = kManifestName;
  static constexpr auto kFields = kManifestFields;

  static Result<void> read_field(RecordSource& source, std::size_t index, Manifest& manifest) {
    return read_manifest_field(source, index, manifest.version, manifest.protocol, manifest.game,
                               manifest, [](RecordSource& files, Manifest& out) {
                                 return json::read_records<EntryRecord>(files, out.files);
                               });
  }
};

// Reads a whole manifest document as `Record`; a fault is named by its place.
template <class Record>
std::expected<void, UpdateError> read_manifest_document(std::string_view bytes,
                                                        typename Record::Value& out) {
  RecordSource source{json::Reader(bytes), {}};
  auto read = json::read_record<Record>(source, out);
  if (read) read = source.reader.end_document();
  if (!read) {
    return std::unexpected(UpdateError::BadManifest(read.error().message + " at " +
                                                    source.reader.position(read.error().stop)));
  }
  return {};
}

// A listed path that the launcher may fill: the launcher's own names are not
// the release's.
std::expected<void, UpdateError> check_listed_path(const std::string& path) {
  if (auto accepted = check_manifest_path(path); !accepted) {
    return std::unexpected(accepted.error());
  }
  if (install_layout::is_launcher_name(path, os::native_name_folding())) {
    return std::unexpected(UpdateError::UnsafePath(path));
  }
  return {};
}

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

// The game is a file of the list (byte for byte: no case folding, no
// separator normalisation) that Windows starts by that very name.
std::expected<void, UpdateError> check_game(const std::string& game, bool listed) {
  if (!listed) return std::unexpected(UpdateError::BadManifest(game + " is not among the files"));
  if (!windows_keeps_program_name(game)) {
    return std::unexpected(UpdateError::GameNameNotKept(game));
  }
  return {};
}

// The fields of a manifest read for its game alone: every entry is read into
// one reused Entry, never kept, so that a record of any length reads in a
// few bytes of memory beyond its text.
struct GameOnly {
  std::string scratch;  // version and sha256 texts, read and dropped
  std::uint32_t protocol = 0;
  std::string game;
  // Nothing on the first pass, which finds the game; then the game looked
  // for among the paths.
  const std::string* wanted = nullptr;
  bool listed = false;
  Entry entry;
};

struct GameOnlyRecord {
  using Value = GameOnly;
  static constexpr std::string_view kName = kManifestName;
  static constexpr auto kFields = kManifestFields;

  static Result<void> read_field(RecordSource& source, std::size_t index, GameOnly& out) {
    return read_manifest_field(source, index, out.scratch, out.protocol, out.game, out, read_paths);
  }

  static Result<void> read_paths(RecordSource& source, GameOnly& out) {
    if (out.wanted == nullptr) return source.reader.skip_value();
    return json::for_each_record<EntryRecord>(source, out.entry, [&out](const Entry& entry) {
      if (entry.path == *out.wanted) out.listed = true;
      return Result<void>();
    });
  }
};

// A manifest whose entries are checked one by one as they are read and
// dropped unless kept: the other entries never share the memory.
struct Filtered {
  Manifest manifest;
  const EntryFilter* keep = nullptr;
  Entry entry;
  // Two entries for one file are found by the hashes of their keys (the
  // keys themselves of 100,000 entries took 10 MB), then told from a mere
  // collision of hashes by a second reading: that one looks only at keys
  // whose hashes are in `collided`, and keeps those in `keys`.
  std::vector<std::size_t> key_hashes;
  const std::unordered_set<std::size_t>* collided = nullptr;
  std::unordered_set<std::string> keys;
  bool game_listed = false;
  // The check that stopped the reading, if one did.
  std::optional<UpdateError> failed;
};

// Each entry's own checks: a path the launcher may fill, a digest text.
std::expected<void, UpdateError> check_entry(const Entry& entry) {
  if (auto accepted = check_listed_path(entry.path); !accepted) {
    return std::unexpected(accepted.error());
  }
  if (!is_digest_text(entry.sha256)) {
    return std::unexpected(UpdateError::BadManifest("sha256 of " + entry.path));
  }
  return {};
}

// Two entries for one file would each be switched in, and the file would
// hold whichever came last.
std::expected<void, UpdateError> check_listed_once(const Entry& entry,
                                                   std::unordered_set<std::string>& keys) {
  if (!keys.insert(manifest_path_key(entry.path, os::native_name_folding())).second) {
    return std::unexpected(UpdateError::PathListedTwice(entry.path));
  }
  return {};
}

struct FilteredRecord {
  using Value = Filtered;
  static constexpr std::string_view kName = kManifestName;
  static constexpr auto kFields = kManifestFields;

  static Result<void> read_field(RecordSource& source, std::size_t index, Filtered& out) {
    return read_manifest_field(source, index, out.manifest.version, out.manifest.protocol,
                               out.manifest.game, out, read_entries);
  }

  static Result<void> read_entries(RecordSource& source, Filtered& out) {
    return json::for_each_record<EntryRecord>(
        source, out.entry, [&](Entry& entry) { return take_entry(source.reader, entry, out); });
  }

  // Checks the entry just read, and keeps it if it is wanted.
  static Result<void> take_entry(json::Reader& reader, Entry& entry, Filtered& out) {
    if (out.collided != nullptr) {
      std::string key = manifest_path_key(entry.path, os::native_name_folding());
      if (!out.collided->contains(std::hash<std::string>{}(key))) return {};
      if (auto once = check_listed_once(entry, out.keys); !once) {
        out.failed = std::move(once.error());
        return std::unexpected(reader.fault_here("stopped"));
      }
      return {};
    }
    if (auto checked = check_entry(entry); !checked) {
      out.failed = std::move(checked.error());
      return std::unexpected(reader.fault_here("stopped"));
    }
    out.key_hashes.push_back(
        std::hash<std::string>{}(manifest_path_key(entry.path, os::native_name_folding())));
    // The game is usually written before the files; when it comes after
    // them, the list is looked through again below.
    const bool is_game = !out.manifest.game.empty() && entry.path == out.manifest.game;
    out.game_listed = out.game_listed || is_game;
    if (is_game || (*out.keep)(entry)) out.manifest.files.push_back(std::move(entry));
    return {};
  }
};

}  // namespace

std::expected<std::string, UpdateError> parse_manifest_game(std::string_view bytes) {
  GameOnly found;
  for (int pass = 0; pass < 2; ++pass) {
    GameOnly read_now;
    if (pass == 1) read_now.wanted = &found.game;
    if (auto read = read_manifest_document<GameOnlyRecord>(bytes, read_now); !read) {
      return std::unexpected(read.error());
    }
    if (pass == 0)
      found.game = std::move(read_now.game);
    else
      found.listed = read_now.listed;
  }
  if (auto accepted = check_listed_path(found.game); !accepted) {
    return std::unexpected(accepted.error());
  }
  if (auto game = check_game(found.game, found.listed); !game) {
    return std::unexpected(game.error());
  }
  return std::move(found.game);
}

std::expected<Manifest, UpdateError> parse_manifest(std::string_view bytes) {
  Manifest manifest;
  if (auto read = read_manifest_document<ManifestRecord>(bytes, manifest); !read) {
    return std::unexpected(read.error());
  }

  // The keys of the paths checked so far, as views: of a path that is its
  // own key (most are), else of a copy. Copies of every key of 100,000
  // entries took 10 MB beside the manifest being read.
  std::unordered_set<std::string_view> keys;
  std::deque<std::string> other_keys;
  for (const Entry& entry : manifest.files) {
    if (auto checked = check_entry(entry); !checked) return std::unexpected(checked.error());
    std::string key = manifest_path_key(entry.path, os::native_name_folding());
    std::string_view held = entry.path;
    if (key != entry.path) held = other_keys.emplace_back(std::move(key));
    if (!keys.insert(held).second) {
      return std::unexpected(UpdateError::PathListedTwice(entry.path));
    }
  }
  bool game_listed = std::any_of(manifest.files.begin(), manifest.files.end(),
                                 [&](const Entry& entry) { return entry.path == manifest.game; });
  if (auto game = check_game(manifest.game, game_listed); !game) {
    return std::unexpected(game.error());
  }
  return manifest;
}

std::expected<Manifest, UpdateError> parse_manifest(std::string_view bytes,
                                                    const EntryFilter& keep) {
  Filtered filtered;
  filtered.keep = &keep;
  auto read = read_manifest_document<FilteredRecord>(bytes, filtered);
  if (filtered.failed) return std::unexpected(std::move(*filtered.failed));
  if (!read) return std::unexpected(read.error());
  std::sort(filtered.key_hashes.begin(), filtered.key_hashes.end());
  std::unordered_set<std::size_t> collided;
  for (std::size_t i = 1; i < filtered.key_hashes.size(); ++i) {
    if (filtered.key_hashes[i] == filtered.key_hashes[i - 1])
      collided.insert(filtered.key_hashes[i]);
  }
  filtered.key_hashes = {};
  if (!collided.empty()) {
    Filtered again;
    again.keep = &keep;
    again.collided = &collided;
    (void)read_manifest_document<FilteredRecord>(bytes, again);  // read whole once already
    if (again.failed) return std::unexpected(std::move(*again.failed));
  }
  Manifest& manifest = filtered.manifest;
  bool game_listed = filtered.game_listed;
  if (!game_listed) {
    // The game was read after the files: looked for among them now.
    auto game = parse_manifest_game(bytes);
    game_listed = game.has_value() && *game == manifest.game;
  }
  if (auto game = check_game(manifest.game, game_listed); !game) {
    return std::unexpected(game.error());
  }
  return std::move(manifest);
}

}  // namespace qz
