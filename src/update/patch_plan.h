// The plan of a patch: from the block index of a new file and where its
// chunks lie in the old copy, which runs of the new file are copied from the
// old copy and which are fetched, in which ranges. The launcher's patch
// follows it, and the publisher's diff predicts the bytes a patch fetches
// with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "update/block_index.h"
#include "update/manifest.h"

namespace qz {

// One run of the new file: bytes copied from the old copy, or fetched.
struct PatchSegment {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  // Where the bytes lie in the old copy; nothing: fetched.
  std::optional<std::uint64_t> old_offset;
};

// How a patch fetches: ranges apart by less than `join_gap` local bytes are
// joined (the gap fetched too), and no more than `max_ranges` are asked for
// (the smallest gaps are fetched until they fit).
struct PatchShape {
  std::uint64_t join_gap = 0;
  std::size_t max_ranges = 0;
};
// A round trip costs about as much as 64 KiB at 10 Mbit/s; 64 requests
// keep the requests of a patch a small share of its time on any link.
inline constexpr PatchShape kPatchShape{64 * 1024, 64};

// The runs of the new file from byte `start` on, in order, neighbours of one
// kind joined, shaped by `shape`.
[[nodiscard]] std::vector<PatchSegment> plan_patch(
    const BlockIndex& index, const std::vector<std::optional<std::uint64_t>>& found,
    std::uint64_t start, const PatchShape& shape);

// The bytes a plan fetches.
[[nodiscard]] std::uint64_t fetched_bytes(const std::vector<PatchSegment>& plan);

// Whether a plan copies any byte of the old copy. One that does not fetches
// the same bytes as the whole download, in more requests.
[[nodiscard]] bool copies_old_bytes(const std::vector<PatchSegment>& plan);

// The old copy a patch of `entry` may read when no file stands at its own
// path: of `dropped` (the installed release's files that the new one no
// longer lists, which the switch removes), the first whose file name, the
// last part of its path, is the entry's byte for byte: a file moved to
// another folder. Nothing when none is.
[[nodiscard]] const Entry* dropped_old_copy(const Entry& entry,
                                            std::span<const Entry* const> dropped);

}  // namespace qz
