// Where a release file's checked body is staged before the switch.
#pragma once

#include <expected>
#include <filesystem>

#include "update/manifest.h"
#include "update/update_error.h"

namespace qz {

// Where the staged file of `entry` goes in the staging directory, with the
// directories above it created: the one way a body reaches its place.
// UnsafePath or FileError otherwise.
[[nodiscard]] std::expected<std::filesystem::path, UpdateError> prepare_staged_path(
    const std::filesystem::path& install_dir, const Entry& entry);

}  // namespace qz
