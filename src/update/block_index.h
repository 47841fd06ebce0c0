// The block index of a release file: the publisher cuts the file into
// content-defined chunks (FastCDC, Xia et al., USENIX ATC 2016) and lists
// each chunk's length and hash; a launcher cuts its old copy the same way,
// finds the chunks it already holds and fetches only the others. The index
// is a hint and nothing more: whatever it says, only a body that matches the
// entry's signed size and digest is ever staged.
//
// The format (version 1, every number little-endian):
//   0   8   "qzblocks"
//   8   4   version: 1
//   12  8   the file's size
//   20  32  the file's SHA-256
//   52  4   the least chunk length (the first bytes of a chunk never cut)
//   56  4   the normal chunk length (a power of two)
//   60  4   the greatest chunk length
//   64  4   the number of chunks
//   68  20 per chunk: its length (4), then the first 16 bytes of its SHA-256
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/sha256.h"
#include "update/manifest.h"

namespace qz {

inline constexpr std::uint32_t kBlockIndexVersion = 1;
inline constexpr std::string_view kBlockIndexMagic = "qzblocks";
inline constexpr std::size_t kBlockIndexHeaderSize = 68;
inline constexpr std::size_t kBlockIndexRecordSize = 20;
// The most bytes of an index a launcher reads (8 MiB): a 2 GiB file in
// chunks of 16 KiB has an index of about 2.6 MB.
inline constexpr std::uint64_t kBlockIndexByteCap = 8 * 1024 * 1024;

// Files from this size on get an index, and a launcher asks for none of a
// smaller file. An index costs a launcher one more request, a round trip of
// some 20 to 100 ms, which at 20 Mbit/s is 50 to 250 KB: from 1 MiB on a
// file that changed only in part repays it several times over.
inline constexpr std::uint64_t kIndexedFileSize = 1024 * 1024;

// Where the index of a file lies beside the release files: under a top-level
// name that the publisher refuses as a release path, named by the file's
// digest in lower case, so that it can describe that content only.
inline constexpr std::string_view kBlockIndexDir = ".blocks";
[[nodiscard]] std::string block_index_path(const Entry& entry);

// The chunk lengths of an index. Chunks of the old copy are cut with the
// index's own figures, so each index says which it used.
struct ChunkParams {
  std::uint32_t least = 0;
  std::uint32_t normal = 0;
  std::uint32_t greatest = 0;
  friend bool operator==(const ChunkParams&, const ChunkParams&) = default;
};

// The publisher's figures: rsync between the two releases of a 1 MiB change
// in a 512 MiB file sends about 1 MiB and one block of 23 KiB; a normal
// chunk of 16 KiB keeps the bytes a patch fetches within a few per cent of
// that, in an index of 0.12 % of the file.
inline constexpr ChunkParams kChunkParams{4 * 1024, 16 * 1024, 64 * 1024};

// Why a reader refuses figures: a tiny chunk would make a launcher hash its
// old copy in millions of pieces, a huge one would fetch most of a file for a
// small change.
[[nodiscard]] bool usable_chunk_params(const ChunkParams& params);

inline constexpr std::size_t kChunkHashSize = 16;
using ChunkHash = std::array<std::byte, kChunkHashSize>;

struct Chunk {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  ChunkHash hash{};
};

// Cuts a stream of bytes into chunks and hashes each, piece by piece,
// holding nothing of the stream.
class Chunker {
 public:
  using OnChunk = std::function<void(const Chunk&)>;
  Chunker(const ChunkParams& params, OnChunk on_chunk);

  void add(std::string_view piece);
  // The last chunk, if bytes are left.
  void finish();
  // Whether the hash library failed on a chunk; the chunks are then no use.
  [[nodiscard]] bool failed() const { return failed_; }

 private:
  void cut();

  ChunkParams params_;
  OnChunk on_chunk_;
  std::uint64_t small_mask_ = 0;
  std::uint64_t large_mask_ = 0;
  std::uint64_t start_ = 0;
  std::uint32_t length_ = 0;
  std::uint64_t rolling_ = 0;
  sha256::Hasher hasher_;
  bool failed_ = false;
};

struct BlockIndex {
  std::uint64_t file_size = 0;
  ChunkParams params;
  // In file order, each with its offset in the file.
  std::vector<Chunk> chunks;
};

// The index bytes of `entry`'s file, given its chunks in order.
[[nodiscard]] std::string write_block_index(const Entry& entry, const ChunkParams& params,
                                            const std::vector<Chunk>& chunks);

// Reads index bytes as the index of `entry`: the right magic and version,
// the entry's size and digest, usable figures, chunks that add up to the
// file and nothing beyond them. Otherwise why not, in a few words.
[[nodiscard]] std::expected<BlockIndex, std::string> read_block_index(std::string_view bytes,
                                                                      const Entry& entry);

// Which chunks of a new file an old copy already holds: fed the old copy in
// pieces, it notes for each chunk of the index an offset in the old copy
// where bytes of the same length and hash lie. Memory grows with the index
// only, never with the old copy.
class OldCopyMatch {
 public:
  explicit OldCopyMatch(const BlockIndex& index);
  OldCopyMatch(const OldCopyMatch&) = delete;
  OldCopyMatch& operator=(const OldCopyMatch&) = delete;

  void add(std::string_view piece) { chunker_.add(piece); }
  // A chunk of the old copy cut already with the index's figures (the old
  // copy's own index), in place of its bytes.
  void add_chunk(const Chunk& chunk);
  // Ends the old copy; for each chunk of the index, where it lies in the old
  // copy, or nothing. All nothing when hashing failed.
  [[nodiscard]] std::vector<std::optional<std::uint64_t>> finish();

 private:
  struct Key {
    ChunkHash hash;
    std::uint32_t length;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };
  static Key key_of(const Chunk& chunk) { return Key{chunk.hash, chunk.length}; }

  const BlockIndex& index_;
  // Only the keys the index lists, each with the first offset found.
  std::unordered_map<Key, std::optional<std::uint64_t>, KeyHash> wanted_;
  Chunker chunker_;
};

}  // namespace qz
