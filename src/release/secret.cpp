/*
 * Fills and trims buffers that hold key material, wiping every byte before it is given up.
 */
#include "release/secret.h"

#include "platform/ed25519.h"

namespace qz::release {

void wipe(std::span<std::byte> bytes) {
  ed25519::wipe(bytes);
}

void SecretBytes::shrink(std::size_t size) {
  if (size >= bytes_.size()) return;
  wipe(std::span(bytes_).subspan(size));
  // Shrinking a vector never reallocates, so no copy is left behind.
  bytes_.resize(size);
}

os::OsResult<SecretBytes> read_secret_bytes(os::ReadFile& file, std::size_t limit) {
  // One byte beyond the limit tells a file that is too long from one that just fits: with limit
  // 100, reading 101 bytes means refusal.
  SecretBytes bytes(limit + 1);
  auto size = file.read_full(bytes.span());
  if (!size) return std::unexpected(size.error());
  if (*size > limit) return std::unexpected(os::OsError{0, "larger than a key file can be"});
  bytes.shrink(*size);
  return bytes;
}

}  // namespace qz::release
