// Releases for patch tests: a game and one pack whose next version differs
// in a few places, installed as release 1 and served as release 2 from a
// test server under /rel/.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/http_server.h"
#include "update/manifest.h"

namespace qz::test {

// The game of these releases, at "game.sh": a script that ends at once.
inline constexpr std::string_view kPackGame = "#!/bin/sh\nexit 0\n";

// A pack just above the size the publisher indexes, and its next version
// with two changes far apart: a patch fetches two ranges and copies old
// bytes before, between and after them.
struct PackVersions {
  std::string old_pack;
  std::string new_pack;
};
[[nodiscard]] PackVersions pack_changed_twice(std::uint32_t seed);

// The manifest of release `version`: the game, and `pack` at `path`.
[[nodiscard]] std::string pack_release(std::string_view version, const std::string& pack,
                                       std::string_view path = "data/pack.bin");

// Writes release 1 with `pack` at data/pack.bin into `dir` as the launcher
// leaves it installed (its launcher is the caller's).
void install_pack_release(const std::filesystem::path& dir, const std::string& pack);

// Serves release 2 with `pack` at `path`: its signed manifest, and the pack
// with ranges as `file` says (an ETag of "v2" unless it names one). The
// pack's block index is the caller's to serve. Gives the pack's entry.
Entry publish_pack_release(HttpServer& server, const std::string& pack, RangedFile file = {},
                           std::string_view path = "data/pack.bin");

// Serves `index` as the block index of `entry`.
void serve_block_index(HttpServer& server, const Entry& entry, std::string index);

}  // namespace qz::test
