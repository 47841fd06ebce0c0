/*
 * Makes, writes and checks the block indexes of a release's larger files. write_block_indexes
 * takes each entry that qualifies, tries the index of the previous release first and otherwise
 * cuts the file into chunks with make_block_index. block_index_problem later compares published
 * bytes with an expected index that its caller supplies. has_block_index and the byte cap are used
 * on both the writing and the checking side, so that an index left out by one is not reported by
 * the other.
 */
#include "release/block_indexes.h"

#include <span>

#include "platform/os.h"
#include "update/manifest_path.h"

namespace qz::release {
namespace fs = std::filesystem;

bool has_block_index(const Entry& entry) {
  return entry.size >= kIndexedFileSize;
}

Checked<std::string> make_block_index(const fs::path& file, const Entry& entry) {
  auto opened = os::ReadFile::open_regular(file);
  if (!opened) return problem("cannot read " + entry.path + ": " + opened.error().text);
  std::vector<Chunk> chunks;
  // The callback refers to `chunks`, which therefore must outlive the chunker.
  Chunker chunker(kChunkParams, [&](const Chunk& chunk) { chunks.push_back(chunk); });
  std::string buffer(1024 * 1024, '\0');
  std::uint64_t size = 0;
  for (;;) {
    auto count = opened->read(std::as_writable_bytes(std::span(buffer)));
    if (!count) return problem("cannot read " + entry.path + ": " + count.error().text);
    if (*count == 0) break;
    chunker.add(std::string_view(buffer).substr(0, *count));
    size += *count;
  }
  // finish() comes before the failure test and before `chunks` is used, since the end of the data
  // is known only now.
  chunker.finish();
  if (chunker.failed())
    return problem("cannot index " + entry.path + ": the SHA-256 library failed");
  // A file of another length is not the one the entry describes, and its chunks would not fit the
  // entry.
  if (size != entry.size) {
    return problem(entry.path + " changed while it was indexed");
  }
  return write_block_index(entry, kChunkParams, chunks);
}

namespace {

// An index of the previous release fit to publish for `entry` as it is.
std::optional<std::string> reusable_index(const Entry& entry, const PreviousIndex& previous) {
  if (!previous) return std::nullopt;
  std::optional<std::string> bytes = previous(entry);
  if (!bytes || bytes->size() > kBlockIndexByteCap) return std::nullopt;
  // The old bytes must read as an index of this very entry and have been cut with the same
  // parameters; otherwise the file is indexed anew.
  auto read = read_block_index(*bytes, entry);
  if (!read || read->params != kChunkParams) return std::nullopt;
  return bytes;
}

}  // namespace

Checked<void> write_block_indexes(const fs::path& release_dir, const std::vector<Entry>& entries,
                                  const PreviousIndex& previous) {
  Problems problems;
  for (const Entry& entry : entries) {
    if (!has_block_index(entry)) continue;
    // The path is checked before it is joined to release_dir, and the join uses the accepted form.
    auto accepted = check_manifest_path(entry.path);
    if (!accepted) {
      problems.push_back(accepted.error().message());
      continue;
    }
    // An empty string stands for no reusable index and sends the entry to make_block_index.
    Checked<std::string> index = reusable_index(entry, previous).value_or(std::string());
    if (index->empty()) index = make_block_index(join_manifest_path(release_dir, *accepted), entry);
    if (!index) {
      // Problems of one entry are collected and the loop goes on, so that one run reports them for
      // all entries it reaches.
      problems.insert(problems.end(), index.error().begin(), index.error().end());
      continue;
    }
    // Not a problem: block_index_problem accepts a missing index under the same cap.
    if (index->size() > kBlockIndexByteCap) continue;
    const fs::path path = release_dir / fs::path(block_index_path(entry));
    if (auto made = os::create_directories(path.parent_path()); !made) {
      problems.push_back("cannot create " + std::string(kBlockIndexDir) + ": " + made.error().text);
      break;
    }
    // Two entries of one content share one index.
    if (auto written = os::write_file(path, *index); !written) {
      problems.push_back("cannot write the block index of " + entry.path + ": " +
                         written.error().text);
    }
  }
  // Indexes already written stay in place on failure; removing them is left to the caller.
  if (!problems.empty()) return std::unexpected(std::move(problems));
  return {};
}

std::optional<std::string> block_index_problem(const Entry& entry,
                                               const std::optional<std::string>& index,
                                               const std::string& expected) {
  if (!has_block_index(entry)) return std::nullopt;
  const std::string name = block_index_path(entry);
  if (!index) {
    // Left out on purpose when it would pass the cap.
    if (expected.size() > kBlockIndexByteCap) return std::nullopt;
    return entry.path + ": its block index " + name + " is missing, so it is fetched whole";
  }
  // Reading comes before comparing, so that an index the reader refuses is reported with the
  // reader's reason and not just as different.
  if (auto read = read_block_index(*index, entry); !read) {
    return entry.path + ": its block index " + name + " is refused: " + read.error();
  }
  // The comparison is byte for byte, so a readable index with other chunks or parameters is
  // reported too.
  if (*index != expected) {
    return entry.path + ": its block index " + name + " does not describe the file";
  }
  return std::nullopt;
}

}  // namespace qz::release
