// Undoing, at the next start, a switch that was cut off.
#pragma once

#include <filesystem>

namespace qz {

// If the switch marker stands, puts every file of the backup directory back
// onto its path; then removes the work directory, all but the partial bodies
// of downloads that were cut off, which later requests continue. Never
// completes a switch and never fails. A backup that cannot be put back keeps
// the work directory and its marker, so the next start tries again: then the
// result is false, and no update may run before a later start has put
// everything back (its switch would write the marker anew and, on a
// roll-back, remove it with the backup still inside).
[[nodiscard]] bool recover_interrupted_switch(const std::filesystem::path& install_dir);

}  // namespace qz
