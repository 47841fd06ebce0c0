// The block indexes a release publishes beside its files, so that a
// launcher fetches only the changed parts of a large file, and their check.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "release/problems.h"
#include "update/block_index.h"
#include "update/manifest.h"

namespace qz::release {

// Whether the release gives `entry` a block index.
[[nodiscard]] bool has_block_index(const Entry& entry);

// The index bytes of the file at `file`, which is `entry`'s; a problem when
// the file cannot be read or is not the entry's.
[[nodiscard]] Checked<std::string> make_block_index(const std::filesystem::path& file,
                                                    const Entry& entry);

// The index bytes a previous release published for a file of `entry`'s
// content, if it has that content and an index for it.
using PreviousIndex = std::function<std::optional<std::string>(const Entry& entry)>;

// Writes the index of every entry that has one below `release_dir`, at
// block_index_path. An index that would be longer than the cap a launcher
// reads is left out: that file is fetched whole. An index `previous` gives
// is written as it is, without reading the file, when it reads as the
// entry's index cut with today's figures; otherwise the file is indexed.
[[nodiscard]] Checked<void> write_block_indexes(const std::filesystem::path& release_dir,
                                                const std::vector<Entry>& entries,
                                                const PreviousIndex& previous = {});

// Why `index` (the bytes published for `entry`, nothing when missing) is not
// `expected`, the index made from the file itself, or nothing when it is.
[[nodiscard]] std::optional<std::string> block_index_problem(
    const Entry& entry, const std::optional<std::string>& index, const std::string& expected);

}  // namespace qz::release
