// Where a release file's checked body is staged before the switch.
#pragma once

#include <expected>
#include <filesystem>

#include "update/manifest.h"
#include "update/plan.h"
#include "update/update_error.h"

namespace qz {

// Where the staged file of `entry` goes in the staging directory, with the
// directories above it created: the one way a body reaches its place.
// UnsafePath or FileError otherwise.
[[nodiscard]] std::expected<std::filesystem::path, UpdateError> prepare_staged_path(
    const std::filesystem::path& install_dir, const Entry& entry);

// Puts the staged file of each entry of `plan` back as the kept body of its
// entry, for a switch that did not happen: the next start takes the bodies up
// again (after reading them whole once more) instead of fetching them. A body
// that already stands kept is not moved again; a later entry of it is only a
// copy. Clean-up: what cannot go back goes with the staging directory, and is
// fetched again.
void return_staged_bodies(const std::filesystem::path& install_dir, const Manifest& manifest,
                          const UpdatePlan& plan);

}  // namespace qz
