// The files of a release as found in the publisher's game folder, checked
// against everything that would keep a player's launcher from installing
// them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "release/problems.h"

namespace qz::release {

struct GameFile {
  // The manifest path: '/'-separated, relative to the folder, UTF-8.
  std::string path;
  std::filesystem::path source;
  std::uint64_t size = 0;
};

// Every regular file below `dir`, sorted by path (bytes, so the order is the
// same on every machine). Refused, one line each and all of them reported:
// names that are not UTF-8 or that the launcher's path rule refuses, pairs
// of names that differ only in letter case (one file on Windows), names
// that the launcher or the release itself use (`installed.json`,
// `launcher.log`, `.update`, `manifest.json`, `manifest.json.sig` at the
// top), files larger than the launcher fetches, and anything that is not a
// regular file.
[[nodiscard]] Checked<std::vector<GameFile>> gather_game_folder(const std::filesystem::path& dir);

}  // namespace qz::release
