/*
 * Makes release seeds and derives from them the hexadecimal key and signature texts. The signature
 * covers the manifest bytes as given, so any later change to them invalidates it.
 */
#include "release/signing.h"

#include "platform/ed25519.h"
#include "update/hex.h"

namespace qz::release {

SecretSeed new_seed() {
  SecretSeed seed;
  ed25519::random_seed(seed.bytes());
  return seed;
}

std::string public_key_text(const SecretSeed& seed) {
  return hex::encode(ed25519::public_key_from_seed(seed.bytes()));
}

std::string signature_file_text(std::string_view manifest_bytes, const SecretSeed& seed) {
  return hex::encode(ed25519::sign(manifest_bytes, seed.bytes())) + "\n";
}

}  // namespace qz::release
