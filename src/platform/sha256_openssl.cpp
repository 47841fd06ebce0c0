// SHA-256 through OpenSSL's EVP interface, which uses the CPU's SHA
// extensions where they exist.
#include "platform/sha256.h"

#include <openssl/evp.h>

#include <utility>

namespace qz::sha256 {

struct Hasher::State {
  EVP_MD_CTX* context = nullptr;
  bool failed = false;
};

void Hasher::StateDeleter::operator()(State* state) const noexcept {
  // EVP_MD_CTX_free accepts null, so a state whose context could not be allocated is freed the
  // same way.
  EVP_MD_CTX_free(state->context);
  delete state;
}

Hasher::Hasher() : state_(new State) {
  state_->context = EVP_MD_CTX_new();
  // The null test must come first: it keeps EVP_DigestInit_ex from running on a missing context.
  // The constructor only records the failure, and finish() reports it.
  state_->failed =
      state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1;
}

Hasher::Hasher(Hasher&& other) noexcept = default;
Hasher& Hasher::operator=(Hasher&& other) noexcept = default;
Hasher::~Hasher() = default;

void Hasher::update(std::span<const std::byte> bytes) {
  // A moved-from hasher has a null state_, so it ignores input here and gives nothing in finish().
  if (!state_ || state_->failed || bytes.empty()) return;
  if (EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) != 1) state_->failed = true;
}

std::optional<Digest> Hasher::finish() {
  if (!state_ || state_->failed) return std::nullopt;
  Digest digest;
  unsigned int length = 0;
  // The digest counts only when the library also reports that it wrote all 32 bytes.
  bool done = EVP_DigestFinal_ex(state_->context, reinterpret_cast<unsigned char*>(digest.data()),
                                 &length) == 1 &&
              length == digest.size();
  // A finished context cannot take more input without a new init.
  state_->failed = true;
  if (!done) return std::nullopt;
  return digest;
}

std::optional<Digest> digest(std::span<const std::byte> bytes) {
  Digest digest;
  unsigned int length = 0;
  // One call does the whole computation, so no Hasher state is needed; an empty buffer gives the
  // digest of zero bytes.
  if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()),
                 &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace qz::sha256
