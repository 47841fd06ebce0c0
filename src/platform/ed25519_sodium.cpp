// Ed25519 on libsodium, whose crypto_sign_verify_detached performs exactly the
// strict checks promised in ed25519.h (it is not built with ED25519_COMPAT).
#include "platform/ed25519.h"

#include <sodium.h>

#include <cstdlib>

namespace qz::ed25519 {
namespace {

// libsodium asks to be initialised once before any other call; it returns 1
// when that already happened and -1 when the library must not be used.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Signing has no way to report failure: a publisher whose crypto library
// cannot start has nothing sensible to sign with.
void require_sodium() {
  if (!sodium_ready()) std::abort();
}

const unsigned char* bytes(std::span<const std::byte> data) {
  return reinterpret_cast<const unsigned char*>(data.data());
}

// The secret half of a key pair, wiped when it goes out of scope.
struct SecretKey {
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> bytes{};
  SecretKey() = default;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  ~SecretKey() { sodium_memzero(bytes.data(), bytes.size()); }
};

static_assert(crypto_sign_PUBLICKEYBYTES == kPublicKeySize);
static_assert(crypto_sign_BYTES == kSignatureSize);
static_assert(crypto_sign_SEEDBYTES == kSeedSize);

}  // namespace

bool verify(std::span<const std::byte, kSignatureSize> signature, std::string_view message,
            std::span<const std::byte, kPublicKeySize> public_key) {
  // An unusable library verifies nothing: the signature is refused.
  if (!sodium_ready()) return false;
  return crypto_sign_verify_detached(bytes(signature),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), bytes(public_key)) == 0;
}

PublicKey public_key_from_seed(std::span<const std::byte, kSeedSize> seed) {
  require_sodium();
  PublicKey public_key{};
  SecretKey secret;
  crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(public_key.data()), secret.bytes.data(),
                           bytes(seed));
  return public_key;
}

Signature sign(std::string_view message, std::span<const std::byte, kSeedSize> seed) {
  require_sodium();
  PublicKey public_key{};
  SecretKey secret;
  crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(public_key.data()), secret.bytes.data(),
                           bytes(seed));
  Signature signature{};
  crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret.bytes.data());
  return signature;
}

void random_seed(std::span<std::byte, kSeedSize> seed) {
  // randombytes_buf cannot fail once the library is up; without it there is
  // no trustworthy randomness to make a key from.
  require_sodium();
  randombytes_buf(seed.data(), seed.size());
}

void wipe(std::span<std::byte> bytes) {
  sodium_memzero(bytes.data(), bytes.size());
}

}  // namespace qz::ed25519
