#include "update/digest.h"

#include <algorithm>
#include <vector>

#include "platform/os.h"
#include "platform/sha256.h"
#include "update/hex.h"

namespace qz {
namespace {

constexpr std::size_t kReadBufferSize = 65536;

}  // namespace

std::string digest_to_text(std::span<const std::byte, 32> digest) {
  return hex::encode(digest);
}

std::string sha256_text(std::string_view bytes) {
  auto digest = sha256::digest(std::as_bytes(std::span(bytes.data(), bytes.size())));
  // Without a digest the text stays empty, which equals no digest text, so a
  // failing library rejects a download rather than accepting it.
  if (!digest) return {};
  return digest_to_text(*digest);
}

void DigestStream::add(std::string_view piece) {
  hasher_.update(std::as_bytes(std::span(piece.data(), piece.size())));
}

std::string DigestStream::finish() {
  auto digest = hasher_.finish();
  if (!digest) return {};
  return digest_to_text(*digest);
}

std::optional<std::string> sha256_file(const std::filesystem::path& path) {
  auto file = os::ReadFile::open(path);
  if (!file) return std::nullopt;
  sha256::Hasher hasher;
  std::vector<std::byte> buffer(kReadBufferSize);
  for (;;) {
    auto count = file->read(buffer);
    if (!count) return std::nullopt;
    if (*count == 0) break;
    hasher.update(std::span(buffer).first(*count));
  }
  auto digest = hasher.finish();
  if (!digest) return std::nullopt;
  return digest_to_text(*digest);
}

bool is_digest_text(std::string_view text) {
  return text.size() == kDigestTextSize && std::all_of(text.begin(), text.end(), hex::is_digit);
}

bool digest_matches(std::string_view computed, std::string_view listed) {
  // An empty text stands for a digest that could not be computed.
  return !computed.empty() && computed == listed;
}

}  // namespace qz
