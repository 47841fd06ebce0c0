// Switching a staged release into the install directory.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "update/manifest.h"
#include "update/plan.h"
#include "update/update_error.h"

namespace qz {

// The bytes of a new release's manifest, written into the work directory to
// become the installed manifest at the switch, so that they are not held in
// memory while the release's files arrive (a manifest may take 16 MiB).
struct StagedManifest {
  // Of the bytes as written: the switch checks the file against it.
  std::string sha256;
};

[[nodiscard]] std::expected<StagedManifest, UpdateError> stage_manifest(
    const std::filesystem::path& install_dir, std::string_view manifest_bytes);

// Moves every file that the new release replaces or drops into the backup
// directory and every staged file of the plan onto its path, then makes the
// staged manifest the installed manifest. Only renames: no file content is
// copied. A staged manifest that is gone or no longer holds its bytes ends
// the switch before anything moves.
//
// While files move, the switch marker stands, so that a switch cut off by a
// crash is undone at the next start. A failure while files move undoes the
// moves made so far, last first, and keeps the staged bodies for the next
// start (see return_staged_bodies) before the error is returned. A failure
// after the last move leaves the new files in place under the previous
// installed manifest.
[[nodiscard]] std::expected<void, UpdateError> switch_release(
    const std::filesystem::path& install_dir, const Manifest& manifest, const UpdatePlan& plan,
    const std::optional<Manifest>& installed, const StagedManifest& staged_manifest);

// Stages `manifest_bytes` and switches.
[[nodiscard]] std::expected<void, UpdateError> switch_release(
    const std::filesystem::path& install_dir, const Manifest& manifest, const UpdatePlan& plan,
    const std::optional<Manifest>& installed, std::string_view manifest_bytes);

}  // namespace qz
