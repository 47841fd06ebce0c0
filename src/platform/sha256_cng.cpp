// SHA-256 through Windows' CNG (bcrypt.dll), which every supported Windows
// has and which uses the CPU's SHA extensions where they exist.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/sha256.h"

namespace qz::sha256 {
namespace {

bool succeeded(NTSTATUS status) {
  return status >= 0;
}

// The SHA-256 provider, opened once and kept for the life of the process
// (opening it is the costly step); nothing when the system refuses it.
BCRYPT_ALG_HANDLE sha256_provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!succeeded(::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      return BCRYPT_ALG_HANDLE{nullptr};
    }
    return handle;
  }();
  return provider;
}

// BCryptHashData takes a ULONG count.
constexpr std::size_t kMaxPiece = std::numeric_limits<ULONG>::max();

bool hash_data(BCRYPT_HASH_HANDLE hash, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    std::size_t piece = std::min(bytes.size(), kMaxPiece);
    // BCryptHashData does not write to its input; its parameter is not const.
    auto* data = reinterpret_cast<PUCHAR>(const_cast<std::byte*>(bytes.data()));
    if (!succeeded(::BCryptHashData(hash, data, static_cast<ULONG>(piece), 0))) return false;
    bytes = bytes.subspan(piece);
  }
  return true;
}

}  // namespace

struct Hasher::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool failed = false;
};

void Hasher::StateDeleter::operator()(State* state) const noexcept {
  if (state->hash != nullptr) ::BCryptDestroyHash(state->hash);
  delete state;
}

Hasher::Hasher() : state_(new State) {
  // With no object buffer given, CNG allocates and frees the hash's memory.
  BCRYPT_ALG_HANDLE provider = sha256_provider();
  state_->failed = provider == nullptr || !succeeded(::BCryptCreateHash(provider, &state_->hash,
                                                                        nullptr, 0, nullptr, 0, 0));
}

Hasher::Hasher(Hasher&& other) noexcept = default;
Hasher& Hasher::operator=(Hasher&& other) noexcept = default;
Hasher::~Hasher() = default;

void Hasher::update(std::span<const std::byte> bytes) {
  if (!state_ || state_->failed || bytes.empty()) return;
  if (!hash_data(state_->hash, bytes)) state_->failed = true;
}

std::optional<Digest> Hasher::finish() {
  if (!state_ || state_->failed) return std::nullopt;
  Digest digest;
  bool done = succeeded(::BCryptFinishHash(state_->hash, reinterpret_cast<PUCHAR>(digest.data()),
                                           static_cast<ULONG>(digest.size()), 0));
  // A finished hash object cannot take more input.
  state_->failed = true;
  if (!done) return std::nullopt;
  return digest;
}

std::optional<Digest> digest(std::span<const std::byte> bytes) {
  Hasher hasher;
  hasher.update(bytes);
  return hasher.finish();
}

}  // namespace qz::sha256
