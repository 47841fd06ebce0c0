// The release record and its reader.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "update/update_error.h"

namespace qz {

struct Entry {
  std::string path;
  std::string sha256;
  std::uint64_t size = 0;

  friend bool operator==(const Entry&, const Entry&) = default;
};

struct Manifest {
  std::string version;
  std::uint32_t protocol = 0;
  std::string game;
  std::vector<Entry> files;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Reads and checks a manifest document. Every Manifest returned holds: each
// path passes check_manifest_path and names none of the launcher's own files
// (install_layout::is_launcher_name), no two paths name one file
// (manifest_path_key), each sha256 is 64 hex digits, and `game` equals the
// path of some entry, and names the file Windows starts by that path (no
// segment ends in a dot or a blank, none is a device name such as NUL).
[[nodiscard]] std::expected<Manifest, UpdateError> parse_manifest(std::string_view bytes);

// Decides, for each entry of a manifest being read, whether it is kept.
using EntryFilter = std::function<bool(const Entry&)>;

// Reads and checks a manifest document as parse_manifest does, every entry
// included, but keeps only the entries `keep` accepts (and the game's, when
// the document names the game before its files, as publishers write it): for
// a second manifest beside a large one, of which a few entries matter. When
// a document has several faults, the one reported may be another than
// parse_manifest's.
[[nodiscard]] std::expected<Manifest, UpdateError> parse_manifest(std::string_view bytes,
                                                                  const EntryFilter& keep);

// The `game` of a manifest document, read without keeping its entries: for
// a record that parse_manifest could not read in the memory there is. The
// document must be well formed and `game` pass the checks parse_manifest
// makes of it (an accepted path, none of the launcher's names, the path of
// an entry, a name Windows starts as written); the other entries are not
// checked.
[[nodiscard]] std::expected<std::string, UpdateError> parse_manifest_game(std::string_view bytes);

}  // namespace qz
