/*
 * Plans how the bytes of a file from `start` on are put together: each segment is copied from an
 * old file when it has an `old_offset` and fetched otherwise. plan_patch turns the index's chunks
 * into segments, then trades short local runs for fetched bytes to get fewer ranges, and merges
 * neighbours after each round. The remaining functions total what a plan fetches, tell whether it
 * copies anything, and pick an old file by name.
 */
#include "update/patch_plan.h"

#include <algorithm>
#include <string_view>

namespace qz {

namespace {

// Local segments must also touch in the old file: 100 bytes from old offset 500 join a next
// segment at 600, not one at 700.
bool joins(const PatchSegment& last, const PatchSegment& next) {
  if (last.offset + last.length != next.offset) return false;
  if (!last.old_offset || !next.old_offset) return !last.old_offset && !next.old_offset;
  return *last.old_offset + last.length == *next.old_offset;
}

void append_segment(std::vector<PatchSegment>& plan, const PatchSegment& segment) {
  if (!plan.empty() && joins(plan.back(), segment)) {
    plan.back().length += segment.length;
  } else {
    plan.push_back(segment);
  }
}

std::vector<PatchSegment> merged(const std::vector<PatchSegment>& plan) {
  std::vector<PatchSegment> out;
  for (const PatchSegment& segment : plan)
    append_segment(out, segment);
  return out;
}

// A run of local segments between two fetched ones: [first, last).
struct Gap {
  std::size_t first = 0;
  std::size_t last = 0;
  std::uint64_t bytes = 0;
};

// A local run at either end of the plan is left out, since fetching it would join no two ranges.
std::vector<Gap> gaps_between_ranges(const std::vector<PatchSegment>& plan) {
  std::vector<Gap> gaps;
  std::size_t i = 0;
  while (i < plan.size()) {
    if (!plan[i].old_offset) {
      ++i;
      continue;
    }
    Gap gap{i, i, 0};
    while (gap.last < plan.size() && plan[gap.last].old_offset) {
      gap.bytes += plan[gap.last].length;
      ++gap.last;
    }
    if (gap.first > 0 && gap.last < plan.size()) gaps.push_back(gap);
    i = gap.last;
  }
  return gaps;
}

// Leaves the segments unmerged, so the indices in other gaps stay valid until merged() runs.
void fetch_gap(std::vector<PatchSegment>& plan, const Gap& gap) {
  for (std::size_t i = gap.first; i < gap.last; ++i)
    plan[i].old_offset.reset();
}

}  // namespace

std::vector<PatchSegment> plan_patch(const BlockIndex& index,
                                     const std::vector<std::optional<std::uint64_t>>& found,
                                     std::uint64_t start, const PatchShape& shape) {
  std::vector<PatchSegment> plan;
  for (std::size_t i = 0; i < index.chunks.size(); ++i) {
    const Chunk& chunk = index.chunks[i];
    const std::uint64_t end = chunk.offset + chunk.length;
    if (end <= start) continue;
    const std::uint64_t begin = std::max(chunk.offset, start);
    PatchSegment segment{begin, end - begin, std::nullopt};
    // A chunk cut by `start` shifts its old offset equally: chunk 100 to 150 found at 1000, with
    // `start` 120, copies 30 bytes from 1020. Chunks past the end of `found` are fetched.
    if (i < found.size() && found[i]) segment.old_offset = *found[i] + (begin - chunk.offset);
    append_segment(plan, segment);
  }

  for (const Gap& gap : gaps_between_ranges(plan)) {
    if (gap.bytes < shape.join_gap) fetch_gap(plan, gap);
  }
  // Must come before the count, or one range still in pieces would count several times.
  plan = merged(plan);

  std::size_t ranges = static_cast<std::size_t>(
      std::count_if(plan.begin(), plan.end(), [](const auto& s) { return !s.old_offset; }));
  if (ranges > shape.max_ranges) {
    // Each gap fetched joins two ranges into one.
    std::vector<Gap> gaps = gaps_between_ranges(plan);
    std::sort(gaps.begin(), gaps.end(),
              [](const Gap& a, const Gap& b) { return a.bytes < b.bytes; });
    // Five ranges with a limit of 3 give up the two smallest gaps. A limit of 0 counts as 1, as
    // joining cannot go lower.
    std::size_t excess = ranges - std::max<std::size_t>(shape.max_ranges, 1);
    for (std::size_t i = 0; i < excess && i < gaps.size(); ++i)
      fetch_gap(plan, gaps[i]);
    plan = merged(plan);
  }
  return plan;
}

std::uint64_t fetched_bytes(const std::vector<PatchSegment>& plan) {
  std::uint64_t bytes = 0;
  for (const PatchSegment& segment : plan) {
    if (!segment.old_offset) bytes += segment.length;
  }
  return bytes;
}

namespace {

std::string_view file_name(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Directories are ignored, and the first match in `dropped` wins.
const Entry* dropped_old_copy(const Entry& entry, std::span<const Entry* const> dropped) {
  const std::string_view name = file_name(entry.path);
  if (name.empty()) return nullptr;
  for (const Entry* old : dropped) {
    if (file_name(old->path) == name) return old;
  }
  return nullptr;
}

bool copies_old_bytes(const std::vector<PatchSegment>& plan) {
  return std::any_of(plan.begin(), plan.end(),
                     [](const PatchSegment& segment) { return segment.old_offset.has_value(); });
}

}  // namespace qz
