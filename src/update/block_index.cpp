/*
 * Cuts files into chunks whose borders depend on content, and stores the chunk list as a block
 * index, so that parts of a new file can be found in an old copy. Chunker takes bytes in pieces of
 * any size and hands each chunk to a callback; write_block_index and read_block_index turn the
 * list into bytes and back. OldCopyMatch cuts the old copy with the index's own lengths and looks
 * its chunks up by hash and length. The chunker's finish() must follow the last piece, or the
 * final chunk is lost.
 */
#include "update/block_index.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>

#include "update/hex.h"

namespace qz {

namespace {

// The gear table: 256 numbers of the splitmix64 sequence from seed 0. Part
// of the format: a launcher must cut its old copy exactly where the
// publisher cut the new file.
constexpr std::array<std::uint64_t, 256> make_gear() {
  std::array<std::uint64_t, 256> gear{};
  std::uint64_t state = 0;
  for (auto& value : gear) {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    value = z ^ (z >> 31);
  }
  return gear;
}
constexpr std::array<std::uint64_t, 256> kGear = make_gear();

// The top `bits` bits: they depend on the last 64 bytes, where the low bits
// of a gear hash depend on the last few only.
constexpr std::uint64_t top_bits(unsigned bits) {
  // Zero bits is a case of its own because shifting a 64-bit value by 64 is undefined. For 3 bits
  // the shift is 61, which leaves the top three set.
  return bits == 0 ? 0 : ~std::uint64_t{0} << (64 - bits);
}

void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
void put_u64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i)
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
// Starts at the last byte, the most significant: 01 02 00 00 gives 0x0201, or 513, the reverse of
// put_u32.
std::uint64_t get_le(std::string_view bytes, std::size_t at, int size) {
  std::uint64_t value = 0;
  for (int i = size - 1; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

std::optional<sha256::Digest> entry_digest(const Entry& entry) {
  auto bytes = hex::decode(entry.sha256);
  if (!bytes || bytes->size() != sha256::kDigestSize) return std::nullopt;
  sha256::Digest digest{};
  std::copy(bytes->begin(), bytes->end(), digest.begin());
  return digest;
}

}  // namespace

std::string block_index_path(const Entry& entry) {
  std::string name(kBlockIndexDir);
  name.push_back('/');
  // The name comes from the digest, lowercased so that either case of the same text leads to one
  // path; entries with equal content share an index.
  for (char c : entry.sha256)
    name.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  return name;
}

// Bounds lengths that may come from a fetched index. The single-bit rule matters to Chunker, which
// takes its mask widths from the trailing zeros of the normal length.
bool usable_chunk_params(const ChunkParams& params) {
  return params.least >= 1024 && params.normal >= 4096 && params.normal <= 1024 * 1024 &&
         std::has_single_bit(params.normal) && params.least < params.normal &&
         params.normal < params.greatest && params.greatest <= 4 * 1024 * 1024;
}

Chunker::Chunker(const ChunkParams& params, OnChunk on_chunk)
    : params_(params), on_chunk_(std::move(on_chunk)) {
  // Normalised chunking: a cut is harder before the normal length and easier
  // after it, which keeps most chunks near the normal length.
  auto bits = static_cast<unsigned>(std::countr_zero(std::max<std::uint32_t>(params.normal, 2)));
  // A normal length of 65536 gives 16 bits: a cut then needs 17 zero bits before that length
  // (about 1 position in 131072) and 15 after it (1 in 32768). The floor of 2 above keeps bits - 1
  // from wrapping for lengths 0 and 1.
  small_mask_ = top_bits(bits + 1);
  large_mask_ = top_bits(bits - 1);
}

void Chunker::cut() {
  Chunk chunk;
  chunk.offset = start_;
  chunk.length = length_;
  auto digest = hasher_.finish();
  if (!digest) {
    // The failure is permanent: no later chunk reaches the callback, and OldCopyMatch::finish then
    // reports no matches.
    failed_ = true;
  } else {
    std::copy_n(digest->begin(), kChunkHashSize, chunk.hash.begin());
  }
  // All state starts afresh, so the next cut depends only on bytes after this one. That lets two
  // files fall back into step after a difference.
  start_ += length_;
  length_ = 0;
  rolling_ = 0;
  hasher_ = sha256::Hasher();
  if (!failed_) on_chunk_(chunk);
}

// Length, rolling hash and hasher carry over between calls, so the cuts are the same however the
// stream is split into pieces.
void Chunker::add(std::string_view piece) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(piece.data());
  const std::size_t size = piece.size();
  std::size_t at = 0;
  std::size_t hashed_from = 0;
  while (at < size) {
    // The first bytes of a chunk can hold no cut: they are not looked at.
    if (length_ < params_.least) {
      // Skipped bytes stay out of the rolling hash but not out of the digest, since hashed_from
      // does not move. Rolling them in would shift the cuts away from those of published indexes.
      std::size_t skip = std::min<std::size_t>(size - at, params_.least - length_);
      length_ += static_cast<std::uint32_t>(skip);
      at += skip;
      continue;
    }
    bool cut_here = false;
    while (at < size) {
      rolling_ = (rolling_ << 1) + kGear[bytes[at]];
      ++length_;
      ++at;
      // length_ already counts the current byte, so a cut falls after it and no chunk exceeds the
      // greatest length.
      std::uint64_t mask = length_ < params_.normal ? small_mask_ : large_mask_;
      if ((rolling_ & mask) == 0 || length_ >= params_.greatest) {
        cut_here = true;
        break;
      }
    }
    if (cut_here) {
      hasher_.update(std::as_bytes(std::span(piece.data() + hashed_from, at - hashed_from)));
      hashed_from = at;
      cut();
    }
  }
  // The tail after the last cut belongs to a chunk still open, and must be digested now because
  // the piece may be gone by the next call.
  hasher_.update(std::as_bytes(std::span(piece.data() + hashed_from, size - hashed_from)));
}

void Chunker::finish() {
  // The last chunk may be shorter than the least length; an empty file yields no chunk.
  if (length_ > 0) cut();
}

std::string write_block_index(const Entry& entry, const ChunkParams& params,
                              const std::vector<Chunk>& chunks) {
  std::string out;
  out.reserve(kBlockIndexHeaderSize + chunks.size() * kBlockIndexRecordSize);
  // The field order fixes the offsets that read_block_index uses: version at 8, file size at 12,
  // digest at 20, chunk lengths from 52 and chunk count at 64.
  out.append(kBlockIndexMagic);
  put_u32(out, kBlockIndexVersion);
  put_u64(out, entry.size);
  sha256::Digest digest = entry_digest(entry).value_or(sha256::Digest{});
  out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  put_u32(out, params.least);
  put_u32(out, params.normal);
  put_u32(out, params.greatest);
  put_u32(out, static_cast<std::uint32_t>(chunks.size()));
  for (const Chunk& chunk : chunks) {
    put_u32(out, chunk.length);
    out.append(reinterpret_cast<const char*>(chunk.hash.data()), chunk.hash.size());
  }
  return out;
}

std::expected<BlockIndex, std::string> read_block_index(std::string_view bytes,
                                                        const Entry& entry) {
  auto refuse = [](std::string why) { return std::unexpected(std::move(why)); };
  if (bytes.size() > kBlockIndexByteCap) return refuse("longer than the index cap");
  if (bytes.size() < kBlockIndexHeaderSize || !bytes.starts_with(kBlockIndexMagic)) {
    return refuse("not a block index");
  }
  if (get_le(bytes, 8, 4) != kBlockIndexVersion) return refuse("an unknown index version");
  BlockIndex index;
  index.file_size = get_le(bytes, 12, 8);
  auto digest = entry_digest(entry);
  // Size and digest tie the index to this entry; an entry whose digest text does not decode is
  // refused too.
  if (index.file_size != entry.size || !digest ||
      std::memcmp(bytes.data() + 20, digest->data(), digest->size()) != 0) {
    return refuse("the index of another file");
  }
  index.params.least = static_cast<std::uint32_t>(get_le(bytes, 52, 4));
  index.params.normal = static_cast<std::uint32_t>(get_le(bytes, 56, 4));
  index.params.greatest = static_cast<std::uint32_t>(get_le(bytes, 60, 4));
  if (!usable_chunk_params(index.params)) return refuse("unusable chunk lengths");
  std::uint64_t count = get_le(bytes, 64, 4);
  // Checked before the reserve below, so a false count cannot ask for more memory than the capped
  // input justifies. The count has 32 bits, so the 64-bit product does not overflow.
  if (bytes.size() != kBlockIndexHeaderSize + count * kBlockIndexRecordSize) {
    return refuse("a chunk count that does not fit its length");
  }
  index.chunks.reserve(static_cast<std::size_t>(count));
  std::uint64_t offset = 0;
  for (std::size_t at = kBlockIndexHeaderSize; at < bytes.size(); at += kBlockIndexRecordSize) {
    Chunk chunk;
    chunk.offset = offset;
    chunk.length = static_cast<std::uint32_t>(get_le(bytes, at, 4));
    // offset never passes file_size, so the subtraction cannot wrap. In a file of 100 bytes, a
    // chunk of 50 after one of 60 is refused, as only 40 remain.
    if (chunk.length == 0 || chunk.length > index.params.greatest ||
        chunk.length > index.file_size - offset) {
      return refuse("chunks that do not make up the file");
    }
    std::memcpy(chunk.hash.data(), bytes.data() + at + 4, kChunkHashSize);
    offset += chunk.length;
    index.chunks.push_back(chunk);
  }
  if (offset != index.file_size) return refuse("chunks that do not make up the file");
  return index;
}

std::size_t OldCopyMatch::KeyHash::operator()(const Key& key) const noexcept {
  // The key is a cryptographic hash already: its first bytes spread well.
  std::size_t value = 0;
  std::memcpy(&value, key.hash.data(), sizeof value);
  return value ^ key.length;
}

OldCopyMatch::OldCopyMatch(const BlockIndex& index)
    : index_(index), chunker_(index.params, [this](const Chunk& chunk) { add_chunk(chunk); }) {
  wanted_.reserve(index.chunks.size());
  // Chunks that repeat in the new file share one key, and thus one place in the old copy.
  for (const Chunk& chunk : index.chunks)
    wanted_.emplace(key_of(chunk), std::nullopt);
}

void OldCopyMatch::add_chunk(const Chunk& chunk) {
  auto found = wanted_.find(key_of(chunk));
  // The first occurrence in the old copy wins; later duplicates leave its offset alone.
  if (found != wanted_.end() && !found->second) found->second = chunk.offset;
}

std::vector<std::optional<std::uint64_t>> OldCopyMatch::finish() {
  chunker_.finish();
  std::vector<std::optional<std::uint64_t>> found(index_.chunks.size());
  if (chunker_.failed()) return found;
  for (std::size_t i = 0; i < index_.chunks.size(); ++i)
    found[i] = wanted_.at(key_of(index_.chunks[i]));
  return found;
}

}  // namespace qz
