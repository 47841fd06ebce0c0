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

// An installed file that the plan read whole: the entry at whose path it
// stands, and the digest text of what it holds now, empty when that is the
// entry's own (most files of a large install are: no copy of each text).
struct HashedFile {
  const Entry* entry = nullptr;
  std::string digest;

  [[nodiscard]] std::string_view held() const {
    return digest.empty() ? std::string_view(entry->sha256) : std::string_view(digest);
  }
};

// Plans every entry whose file in the install directory does not have exactly
// the entry's size and digest text, judged from the disk alone. A problem
// with a local file only plans its entry; the one error is UnsafePath, for
// the first entry whose path fails the check, and then no plan is returned.
// When `hashed` is given, every file whose digest was taken is added to it,
// matching or not: the copies of a body found on the disk.
[[nodiscard]] std::expected<UpdatePlan, UpdateError> plan_update(
    const Manifest& manifest, const std::filesystem::path& install_dir,
    std::vector<HashedFile>* hashed = nullptr);

}  // namespace qz
