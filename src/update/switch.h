// Switching a staged release into the install directory.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "update/manifest.h"
#include "update/plan.h"
#include "update/update_error.h"

namespace qz {

// Moves every file that the new release replaces or drops into the backup
// directory and every staged file of the plan onto its path, then makes
// `manifest_bytes` the installed manifest. Only renames: no file content is
// copied or read.
//
// While files move, the switch marker stands, so that a switch cut off by a
// crash is undone at the next start. A failure while files move undoes the
// moves made so far, last first, before the error is returned. A failure
// after the last move leaves the new files in place under the previous
// installed manifest.
[[nodiscard]] std::expected<void, UpdateError> switch_release(
    const std::filesystem::path& install_dir, const Manifest& manifest, const UpdatePlan& plan,
    const std::optional<Manifest>& installed, std::string_view manifest_bytes);

}  // namespace qz
