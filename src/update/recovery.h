// Undoing, at the next start, a switch that was cut off.
#pragma once

#include <expected>
#include <filesystem>

#include "update/update_error.h"

namespace qz {

// First makes sure the work directory is the launcher's own (see
// claim_work_dir): one that is not, and cannot be removed, is never used,
// and the result is its error. Then, if the switch marker stands, puts every
// file of the backup directory back onto its path; then removes the work
// directory, all but the partial bodies of downloads that were cut off,
// which later requests continue. Never completes a switch. A backup that
// cannot be put back keeps the work directory and its marker, so the next
// start tries again: then the result is RecoveryPending, and no update may
// run before a later start has put everything back (its switch would write
// the marker anew and, on a roll-back, remove it with the backup still
// inside).
[[nodiscard]] std::expected<void, UpdateError> recover_interrupted_switch(
    const std::filesystem::path& install_dir);

}  // namespace qz
