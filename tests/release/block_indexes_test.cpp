// A release built against a previous one keeps the previous index of a file
// it has already, without reading the file, but only an index that reads as
// that file's, cut as today.
#include "release/block_indexes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/release_builders.h"
#include "support/test_support.h"
#include "support/transfer_support.h"
#include "update/block_index.h"

namespace qz::release {
namespace {

// An index in the right form whose chunks no cut of the file gives: kept,
// it shows that the file was not indexed again.
std::string planted_index(const Entry& entry, const ChunkParams& params) {
  std::vector<Chunk> chunks;
  for (std::uint64_t at = 0; at < entry.size; at += params.normal) {
    Chunk chunk;
    chunk.offset = at;
    chunk.length =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(params.normal, entry.size - at));
    chunks.push_back(chunk);
  }
  return write_block_index(entry, params, chunks);
}

TEST(BlockIndexes, APreviousIndexIsKeptOnlyWhenItReadsAsTheFilesIndex) {
  const std::string pack = test::shifting_pattern(1536 * 1024);
  const Entry entry = test::entry_for("data/pack.bin", pack);
  const std::string other_pack = pack + "x";
  const Entry other = test::entry_for("data/pack.bin", other_pack);
  const std::string planted = planted_index(entry, kChunkParams);

  struct Case {
    const char* name;
    std::optional<std::string> previous;
    bool kept;
  };
  std::string cut_short = planted.substr(0, planted.size() - 1);
  const std::vector<Case> cases = {
      {"the file's index", planted, true},
      {"none", std::nullopt, false},
      {"cut short", cut_short, false},
      {"another file's", planted_index(other, kChunkParams), false},
      {"cut with other figures", planted_index(entry, {8 * 1024, 32 * 1024, 128 * 1024}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir release;
    test::write_file(release / "data/pack.bin", pack);
    std::vector<Entry> asked;
    auto written = write_block_indexes(release.path(), {entry}, [&](const Entry& wanted) {
      asked.push_back(wanted);
      return c.previous;
    });
    ASSERT_TRUE(written.has_value());
    ASSERT_EQ(asked.size(), 1u);
    const std::string index = test::read_file(release / block_index_path(entry));
    if (c.kept) {
      EXPECT_EQ(index, planted);
    } else {
      auto made = make_block_index(release / "data/pack.bin", entry);
      ASSERT_TRUE(made.has_value());
      EXPECT_EQ(index, *made);
    }
  }
}

}  // namespace
}  // namespace qz::release
