#include "fetch/patch.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/os.h"
#include "update/block_index.h"
#include "update/patch_plan.h"
#include "update/release_format.h"
#include "update/staging.h"

namespace qz {

namespace {

using Clock = std::chrono::steady_clock;

// The old copy is read in pieces of this size: to find its chunks, and to
// copy them.
constexpr std::size_t kOldCopyPiece = 1024 * 1024;

// Copies `length` bytes of the old copy from `from` onto the body. False
// when the old copy ends early or cannot be read.
std::expected<bool, UpdateError> copy_old_bytes(os::ReadFile& old, std::uint64_t from,
                                                std::uint64_t length, PartialBody& body,
                                                std::string& buffer) {
  while (length > 0) {
    std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    auto count = old.read_at(from, std::as_writable_bytes(std::span(buffer).first(wanted)));
    if (!count || *count == 0) return false;
    if (auto kept = body.append(std::string_view(buffer).substr(0, *count)); !kept) {
      return std::unexpected(std::move(kept.error()));
    }
    from += *count;
    length -= *count;
  }
  return true;
}

enum class RangeResult { complete, refused, cut };

// One fetched run of the new file onto the body.
std::expected<RangeResult, UpdateError> fetch_range(HttpAgent& agent, std::string_view url,
                                                    const Entry& entry, const PatchSegment& segment,
                                                    PartialBody& body,
                                                    std::chrono::milliseconds& budget) {
  BodyRequest request;
  request.expected_size = entry.size;
  request.time_limit = budget;
  request.resume_from = segment.offset;
  request.range_last = segment.offset + segment.length - 1;
  request.if_range = std::string(body.validator());

  bool refused = false;
  std::uint64_t received = 0;
  std::optional<UpdateError> disk_error;
  BodyReceiver receiver;
  receiver.start = [&](const BodyResponse& response) {
    // Only the range asked for, of a file of the entry's size, is of use: a
    // 200 (no ranges, or a file that changed since its validator) is not.
    if (response.status != 206 || response.range_first != segment.offset ||
        (response.range_complete && *response.range_complete != entry.size)) {
      refused = true;
      return false;
    }
    if (body.validator().empty()) {
      if (auto named = body.name_validator(response.validator); !named) {
        disk_error = std::move(named.error());
        return false;
      }
    }
    return true;
  };
  receiver.piece = [&](std::string_view piece) {
    if (piece.size() > segment.length - received) {
      refused = true;
      return false;
    }
    received += piece.size();
    if (auto kept = body.append(piece); !kept) {
      disk_error = std::move(kept.error());
      return false;
    }
    return true;
  };

  BodyOutcome outcome;
  const auto began = Clock::now();
  auto fetched = fetch_body(agent, url, request, receiver, outcome);
  budget -= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
  if (disk_error) return std::unexpected(std::move(*disk_error));
  // What arrived is kept before anything else happens, so that the rest is
  // asked for after it, here or in the next start.
  if (auto flushed = body.flush(); !flushed) return std::unexpected(std::move(flushed.error()));
  if (refused || outcome.refused_status != 0) return RangeResult::refused;
  if (!fetched) {
    // A server that stalls, or a file that takes longer than its bytes may,
    // ends the attempt as a whole download would; the next start goes on.
    if (outcome.limit == FetchLimit::stall || outcome.limit == FetchLimit::whole_request) {
      return std::unexpected(std::move(fetched.error()));
    }
    return RangeResult::cut;
  }
  return received == segment.length ? RangeResult::complete : RangeResult::cut;
}

}  // namespace

std::optional<std::vector<std::optional<std::uint64_t>>> match_old_copy(os::ReadFile& old,
                                                                        const BlockIndex& index) {
  OldCopyMatch match(index);
  std::string buffer(kOldCopyPiece, '\0');
  std::uint64_t at = 0;
  for (;;) {
    auto count = old.read_at(at, std::as_writable_bytes(std::span(buffer)));
    if (!count) return std::nullopt;
    if (*count == 0) break;
    match.add(std::string_view(buffer).substr(0, *count));
    at += *count;
  }
  return match.finish();
}

std::string block_index_url(std::string_view file_url_text, const Entry& entry) {
  // The file URL ends in the entry's path, one encoded segment per part,
  // and no encoded segment holds a '/'.
  std::size_t parts =
      static_cast<std::size_t>(std::count(entry.path.begin(), entry.path.end(), '/')) + 1;
  std::string_view base = file_url_text;
  for (std::size_t i = 0; i < parts; ++i) {
    std::size_t slash = base.rfind('/');
    if (slash == std::string_view::npos) return {};
    base = base.substr(0, slash);
  }
  return file_url(std::string(base) + "/", block_index_path(entry));
}

std::expected<PatchOutcome, UpdateError> patch_release_file(HttpAgent& agent, std::string_view url,
                                                            const Entry& entry,
                                                            const std::filesystem::path& old_copy,
                                                            PartialBody& body,
                                                            const PatchNote& note) {
  auto old = os::ReadFile::open_regular(old_copy);
  if (!old) return PatchOutcome::not_patched;
  const std::string index_url = block_index_url(url, entry);
  if (index_url.empty()) return PatchOutcome::not_patched;
  // One byte beyond the cap shows an index as too long without reading it.
  auto index_bytes = fetch_bytes(agent, index_url, kBlockIndexByteCap + 1);
  if (!index_bytes) return PatchOutcome::not_patched;
  auto index = read_block_index(*index_bytes, entry);
  if (!index) return PatchOutcome::not_patched;
  index_bytes->clear();
  index_bytes->shrink_to_fit();

  auto found = match_old_copy(*old, *index);
  if (!found) return PatchOutcome::not_patched;
  const std::uint64_t start = body.size();
  std::vector<PatchSegment> plan = plan_patch(*index, *found, start, kPatchShape);
  // Without a byte of the old copy to use, the whole download is the same
  // bytes in one request.
  if (!copies_old_bytes(plan)) return PatchOutcome::not_patched;
  const std::uint64_t fetched = fetched_bytes(plan);
  if (note) note(fetched, entry.size);

  if (start == 0) {
    if (auto restarted = body.restart(""); !restarted) {
      return std::unexpected(std::move(restarted.error()));
    }
  }
  // The requests share one bound, over the bytes they fetch; copying from
  // the disk between them is not counted.
  auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(
      file_request_bound(agent.bounds(), fetched));
  std::string buffer(kOldCopyPiece, '\0');
  for (const PatchSegment& segment : plan) {
    if (segment.old_offset) {
      auto copied = copy_old_bytes(*old, *segment.old_offset, segment.length, body, buffer);
      if (!copied) return std::unexpected(std::move(copied.error()));
      if (!*copied) {
        if (auto flushed = body.flush(); !flushed) {
          return std::unexpected(std::move(flushed.error()));
        }
        return PatchOutcome::cut;
      }
      continue;
    }
    if (budget.count() <= 0) return std::unexpected(UpdateError::from_http(url, "timeout: global"));
    auto range = fetch_range(agent, url, entry, segment, body, budget);
    if (!range) return std::unexpected(std::move(range.error()));
    if (*range == RangeResult::refused) {
      body.discard();
      return PatchOutcome::not_patched;
    }
    if (*range == RangeResult::cut) return PatchOutcome::cut;
  }
  return PatchOutcome::assembled;
}

}  // namespace qz
