// The clean-ups of the install directory once a manifest has been read:
// files that earlier launchers or downloads left behind. They report
// nothing and ignore every failure: what stays is met again at a later start.
#pragma once

#include <filesystem>
#include <span>

#include "update/manifest.h"

namespace qz {

// Removes the leftover siblings of every listed path: the path with its
// extension replaced by "old" and by "part", unless the manifest lists that
// sibling itself. Touches nothing else and removes no directory.
void remove_leftover_siblings(const std::filesystem::path& install_dir, const Manifest& manifest);

// Removes every file of the partial-body directory that is neither the body,
// the validator nor the kept body of a planned entry.
void remove_unneeded_partials(const std::filesystem::path& install_dir, const Manifest& manifest,
                              std::span<const Entry* const> plan);

}  // namespace qz
