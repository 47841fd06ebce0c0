// Starting the game: the last step of a launcher run.
#pragma once

#include <filesystem>
#include <string_view>

namespace qz {

// Starts the game (install directory joined with `game_name`) with the
// launcher's own arguments after the first, in the install directory, without
// waiting. Logs "cannot start {program}: {reason}" and returns false when the
// process cannot be created.
[[nodiscard]] bool start_game(const std::filesystem::path& install_dir, std::string_view game_name);

}  // namespace qz
