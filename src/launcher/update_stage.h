#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qz {

// Brings the install directory up to the release at `release_url` and names
// the game to start, or nothing when no manifest names one.
std::optional<std::string> update_stage(const std::filesystem::path& install_dir,
                                        const std::string& release_url);

}  // namespace qz
