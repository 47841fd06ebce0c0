// Which entries of a manifest must be fetched: the update plan.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "update/manifest.h"
#include "update/update_error.h"

namespace qz {

// Entries of one manifest, in its order; they point into that manifest,
// which must outlive the plan.
using UpdatePlan = std::vector<const Entry*>;

// An installed file that the plan read whole and found to hold something
// else than its entry's body: the entry at whose path it stands, and the
// digest text of what it holds now.
struct HashedFile {
  const Entry* entry = nullptr;
  std::string digest;
};

// Plans every entry whose file in the install directory does not have exactly
// the entry's size and digest text, judged from the disk alone. A problem
// with a local file only plans its entry; the one error is UnsafePath, for
// the first entry whose path fails the check, and then no plan is returned.
// When `hashed` is given, every file whose digest was taken but differs from
// its entry's is added to it; with the entries the plan leaves out (read,
// and found to match) these are the copies of bodies found on the disk.
[[nodiscard]] std::expected<UpdatePlan, UpdateError> plan_update(
    const Manifest& manifest, const std::filesystem::path& install_dir,
    std::vector<HashedFile>* hashed = nullptr);

}  // namespace qz
