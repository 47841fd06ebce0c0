// The one update attempt of a launcher run.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "launcher/release_fetch.h"
#include "update/manifest.h"
#include "update/update_error.h"

namespace qz {

// Brings the install directory to the release that `release_url` describes:
// fetches and verifies the manifest, stages every file that differs on disk
// and switches the release in. Returns the new manifest or the first error.
std::expected<Manifest, UpdateError> run_update(HttpAgent& agent,
                                                const std::filesystem::path& install_dir,
                                                std::string_view release_url);

// The installed manifest, or nothing when installed.json cannot be read, is
// not UTF-8 or is not a valid manifest.
std::optional<Manifest> read_installed_manifest(const std::filesystem::path& install_dir);

}  // namespace qz
