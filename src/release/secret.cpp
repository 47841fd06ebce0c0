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

}  // namespace qz::release
