// The block index: chunks cut the same however the bytes arrive, an index
// that reads back as written and is refused whenever it is not the entry's,
// and the plan of a patch for the changes a release makes.
#include "update/block_index.h"
#include "update/patch_plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/release_builders.h"
#include "support/test_support.h"

namespace qz {
namespace {

using test::random_bytes;

// Feeds the bytes in steps of `piece`, which must not be 0 or the loop would not advance; substr
// shortens the last step. The chunks are complete only after finish(), which comes before the
// check for failure.
std::vector<Chunk> chunks_of(std::string_view bytes, std::size_t piece) {
  std::vector<Chunk> chunks;
  Chunker chunker(kChunkParams, [&](const Chunk& chunk) { chunks.push_back(chunk); });
  for (std::size_t at = 0; at < bytes.size(); at += piece)
    chunker.add(bytes.substr(at, piece));
  chunker.finish();
  EXPECT_FALSE(chunker.failed());
  return chunks;
}

std::string index_of(std::string_view bytes, const Entry& entry) {
  return write_block_index(entry, kChunkParams, chunks_of(bytes, 1 << 20));
}

TEST(Chunker, CutsTheSameWhateverThePiecesAndKeepsWithinTheLengths) {
  const std::string bytes = random_bytes(1536 * 1024, 1);
  const std::vector<Chunk> whole = chunks_of(bytes, bytes.size());
  // The sum of the lengths so far. Each offset must equal it, which rules out gaps and overlaps,
  // and its final value must be the size of the input, so no byte is lost at the end.
  std::uint64_t next = 0;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    EXPECT_EQ(whole[i].offset, next);
    EXPECT_LE(whole[i].length, kChunkParams.greatest);
    // The last chunk ends where the input does, so it may be shorter than the least length.
    if (i + 1 < whole.size()) {
      EXPECT_GT(whole[i].length, kChunkParams.least);
    }
    next += whole[i].length;
  }
  EXPECT_EQ(next, bytes.size());
  // Near the normal length on average: 96 chunks for 1.5 MiB of 16 KiB.
  EXPECT_GT(whole.size(), 48u);
  // The limits are half and twice the expected 96, wide enough for cuts that depend on the
  // content.
  EXPECT_LT(whole.size(), 192u);
  for (std::size_t piece : {1u, 7u, 4096u, 65537u}) {
    std::vector<Chunk> pieces = chunks_of(bytes, piece);
    // Stops here on a different count, since the loop below indexes both lists by the same i.
    ASSERT_EQ(pieces.size(), whole.size()) << "pieces of " << piece;
    for (std::size_t i = 0; i < whole.size(); ++i) {
      EXPECT_EQ(pieces[i].length, whole[i].length) << "pieces of " << piece << ", chunk " << i;
      EXPECT_EQ(pieces[i].hash, whole[i].hash) << "pieces of " << piece << ", chunk " << i;
    }
  }
}

TEST(BlockIndex, ReadsBackAsWritten) {
  const std::string bytes = random_bytes(300 * 1024, 2);
  const Entry entry = test::entry_for("data/pack.bin", bytes);
  auto index = read_block_index(index_of(bytes, entry), entry);
  ASSERT_TRUE(index.has_value()) << index.error();
  std::vector<Chunk> chunks = chunks_of(bytes, bytes.size());
  ASSERT_EQ(index->chunks.size(), chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(index->chunks[i].offset, chunks[i].offset);
    EXPECT_EQ(index->chunks[i].hash, chunks[i].hash);
  }
  EXPECT_EQ(index->params, kChunkParams);
  EXPECT_EQ(block_index_path(entry), ".blocks/" + entry.sha256);
}

TEST(BlockIndex, RefusesWhatIsNotTheEntrysIndex) {
  const std::string bytes = random_bytes(300 * 1024, 3);
  const Entry entry = test::entry_for("data/pack.bin", bytes);
  const std::string good = index_of(bytes, entry);
  // Overwrites as many bytes as the replacement has, so the index keeps its length and a refusal
  // cannot come from a changed size.
  auto with = [&](std::size_t at, std::string_view replacement) {
    std::string changed = good;
    changed.replace(at, replacement.size(), replacement);
    return changed;
  };
  // Lowest byte first: 20000 is 0x4E20 and becomes the bytes 20 4E 00 00.
  auto u32 = [](std::uint32_t value) {
    std::string out;
    for (int i = 0; i < 4; ++i)
      out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return out;
  };
  // One byte more gives this entry another digest and another size under the same path, so the
  // path alone must not make an index acceptable.
  const Entry other = test::entry_for("data/pack.bin", bytes + "x");
  const std::size_t first_record = kBlockIndexHeaderSize;
  struct Case {
    const char* name;
    std::string bytes;
    Entry entry;
  };
  // The numeric offsets are tied to the header's layout and must move with it. Where a case
  // changes a field, the rest of the index stays as written. The last case adds padding as long as
  // the cap itself, so the total exceeds it whatever the length of the good index.
  const std::vector<Case> cases = {
      {"empty", "", entry},
      {"cut in the header", good.substr(0, 40), entry},
      {"cut in a record", good.substr(0, good.size() - 3), entry},
      {"a record too many", good + std::string(kBlockIndexRecordSize, '\1'), entry},
      {"another magic", with(0, "qzblockz"), entry},
      {"another version", with(8, u32(2)), entry},
      {"another file's digest", good, other},
      {"another file's size", with(12, u32(17)), entry},
      {"a least length of 0", with(52, u32(0)), entry},
      {"a normal length not a power of two", with(56, u32(20000)), entry},
      {"a greatest length of 1 GiB", with(60, u32(1u << 30)), entry},
      {"a chunk of no bytes", with(first_record, u32(0)), entry},
      {"a chunk longer than the greatest", with(first_record, u32(70000)), entry},
      {"chunks longer than the file", with(first_record, u32(65536)), entry},
      {"longer than the cap", good + std::string(kBlockIndexByteCap, '\0'), entry},
  };
  for (const Case& c : cases)
    EXPECT_FALSE(read_block_index(c.bytes, c.entry).has_value()) << c.name;
}

// The plan for an old copy and a new file, both whole in memory.
std::vector<PatchSegment> plan_for(const std::string& old_bytes, const std::string& new_bytes,
                                   std::uint64_t start = 0, PatchShape shape = kPatchShape) {
  // The index describes the new file only; the old copy is merely searched for its chunks.
  const Entry entry = test::entry_for("data/pack.bin", new_bytes);
  auto index = read_block_index(index_of(new_bytes, entry), entry);
  EXPECT_TRUE(index.has_value());
  // A function that returns a value cannot use ASSERT_TRUE, so this return keeps a missing index
  // from being dereferenced. The empty plan then fails the callers' comparisons too.
  if (!index) return {};
  // The old copy arrives in pieces, as a file read from disk would: 2 MiB makes 20 pieces of
  // 100000 bytes and one of 97152. Matches therefore have to be found across the borders of
  // pieces.
  OldCopyMatch match(*index);
  for (std::size_t at = 0; at < old_bytes.size(); at += 100000)
    match.add(std::string_view(old_bytes).substr(at, 100000));
  return plan_patch(*index, match.finish(), start, shape);
}

// Whether the plan, carried out, gives the new file.
std::string carry_out(const std::vector<PatchSegment>& plan, const std::string& old_bytes,
                      const std::string& new_bytes) {
  // Segments are joined in plan order, copied ones from the old bytes and the others from the new
  // bytes at their own offset. A gap, an overlap or a wrong old offset thus shows as a difference
  // from the new file. A plan that starts later gives only the tail.
  std::string out;
  for (const PatchSegment& segment : plan) {
    if (segment.old_offset) {
      out += old_bytes.substr(*segment.old_offset, segment.length);
    } else {
      out += new_bytes.substr(segment.offset, segment.length);
    }
  }
  return out;
}

TEST(PatchPlan, FetchesLittleMoreThanTheChangeOfEachKind) {
  const std::string old_bytes = random_bytes(2 * 1024 * 1024, 4);
  const std::string change = random_bytes(100 * 1024, 5);
  struct Case {
    const char* name;
    std::string new_bytes;
    std::uint64_t changed;
  };
  // The first case replaces bytes 1000000 to 1102399 and keeps the size. The insertion moves all
  // old content by 102400 bytes, so chunks must be matched by content and not by position. The
  // unrelated file shares nothing, so all 2 MiB count as changed.
  const std::vector<Case> cases = {
      {"changed in the middle",
       old_bytes.substr(0, 1000000) + change + old_bytes.substr(1000000 + change.size()),
       change.size()},
      {"appended", old_bytes + change, change.size()},
      {"inserted at the front", change + old_bytes, change.size()},
      {"unrelated", random_bytes(old_bytes.size(), 6), old_bytes.size()},
  };
  for (const Case& c : cases) {
    std::vector<PatchSegment> plan = plan_for(old_bytes, c.new_bytes);
    EXPECT_EQ(carry_out(plan, old_bytes, c.new_bytes), c.new_bytes) << c.name;
    std::uint64_t fetched = fetched_bytes(plan);
    // The changed bytes are random and not in the old copy, so fetching fewer would mean that some
    // were taken from the wrong place.
    EXPECT_GE(fetched, c.changed) << c.name;
    // At most about two greatest chunks more than the change.
    EXPECT_LE(fetched, c.changed + 2 * kChunkParams.greatest) << c.name;
  }
}

TEST(PatchPlan, StartsWhereTheBodyEndsAndBoundsItsRanges) {
  const std::string old_bytes = random_bytes(2 * 1024 * 1024, 7);
  // XOR with a nonzero value alters each byte it touches, so there are exactly 16 changes, at
  // 1000, 132072 and so on up to 1967080.
  std::string new_bytes = old_bytes;
  // A small change every 128 KiB: 16 ranges apart by far more than the gap
  // that is joined.
  for (std::size_t at = 1000; at < new_bytes.size(); at += 128 * 1024)
    new_bytes[at] = static_cast<char>(new_bytes[at] ^ 0x55);

  std::vector<PatchSegment> plan = plan_for(old_bytes, new_bytes);
  // A segment without an old offset is one to fetch, so this counts the ranges requested.
  auto ranges = [](const std::vector<PatchSegment>& p) {
    return std::count_if(p.begin(), p.end(), [](const auto& s) { return !s.old_offset; });
  };
  EXPECT_EQ(ranges(plan), 16);
  EXPECT_EQ(carry_out(plan, old_bytes, new_bytes), new_bytes);

  // With at most 4 ranges allowed for 16 changes, ranges must be merged and unchanged bytes
  // between them fetched as well. The result must still be the same file.
  std::vector<PatchSegment> bounded = plan_for(old_bytes, new_bytes, 0, {64 * 1024, 4});
  EXPECT_EQ(ranges(bounded), 4);
  EXPECT_EQ(carry_out(bounded, old_bytes, new_bytes), new_bytes);

  // Byte 716803 lies between the sixth and seventh change. The plan must begin at exactly this
  // byte, with nothing before it fetched or copied again.
  const std::uint64_t start = 700 * 1024 + 3;
  std::vector<PatchSegment> rest = plan_for(old_bytes, new_bytes, start);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.front().offset, start);
  EXPECT_EQ(carry_out(rest, old_bytes, new_bytes), new_bytes.substr(start));
}

}  // namespace
}  // namespace qz
