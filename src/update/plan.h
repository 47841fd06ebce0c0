// Which entries of a manifest must be fetched: the update plan.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "update/manifest.h"
#include "update/update_error.h"

namespace qz {

// Entries of one manifest, in its order; they point into that manifest,
// which must outlive the plan.
using UpdatePlan = std::vector<const Entry*>;

// Plans every entry whose file in the install directory does not have exactly
// the entry's size and digest text, judged from the disk alone. A problem
// with a local file only plans its entry; the one error is UnsafePath, for
// the first entry whose path fails the check, and then no plan is returned.
std::expected<UpdatePlan, UpdateError> plan_update(const Manifest& manifest,
                                                   const std::filesystem::path& install_dir);

// The digest text of the file's contents, or nothing when it cannot be opened
// or read. Reads through one 64 KiB buffer; never holds the file whole.
std::optional<std::string> sha256_file(const std::filesystem::path& path);

// 64 lowercase hexadecimal digits, high nibble first.
std::string digest_to_text(std::span<const std::byte, 32> digest);

}  // namespace qz
