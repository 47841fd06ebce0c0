#include "release/signing.h"

#include <sodium.h>

#include <cstdlib>

#include "platform/ed25519.h"
#include "update/hex.h"

namespace qz::release {

SecretSeed new_seed() {
  // randombytes_buf cannot fail once the library is up; without it there is
  // no trustworthy randomness to make a key from.
  if (sodium_init() < 0) std::abort();
  SecretSeed seed;
  randombytes_buf(seed.bytes().data(), seed.bytes().size());
  return seed;
}

std::string public_key_text(const SecretSeed& seed) {
  return hex::encode(ed25519::public_key_from_seed(seed.bytes()));
}

std::string signature_file_text(std::string_view manifest_bytes, const SecretSeed& seed) {
  return hex::encode(ed25519::sign(manifest_bytes, seed.bytes())) + "\n";
}

}  // namespace qz::release
