// Secret bytes that are wiped when they go out of scope: the private seed and
// every buffer that held the key file.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ed25519.h"
#include "platform/os.h"

namespace qz::release {

// Wipes memory so that the compiler cannot drop the writes.
void wipe(std::span<std::byte> bytes);

// A buffer for key file contents, wiped when it goes away. Its size is fixed
// at creation (it only ever shrinks), so no reallocation leaves a copy.
class SecretBytes {
 public:
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  SecretBytes(SecretBytes&& other) noexcept = default;
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    wipe(bytes_);
    bytes_ = std::move(other.bytes_);
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(bytes_); }

  std::span<std::byte> span() { return bytes_; }
  std::span<const std::byte> span() const { return bytes_; }
  std::string_view text() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  // Keeps the first `size` bytes, wiping the rest.
  void shrink(std::size_t size);

 private:
  std::vector<std::byte> bytes_;
};

// Reads the rest of `file` (at most `limit` bytes, more is an error) into
// wiped memory.
[[nodiscard]] os::OsResult<SecretBytes> read_secret_bytes(os::ReadFile& file, std::size_t limit);

// The 32-byte private seed of a release key.
class SecretSeed {
 public:
  SecretSeed() = default;
  SecretSeed(SecretSeed&& other) noexcept : seed_(other.seed_) { wipe(other.seed_); }
  SecretSeed& operator=(SecretSeed&& other) noexcept {
    seed_ = other.seed_;
    wipe(other.seed_);
    return *this;
  }
  SecretSeed(const SecretSeed&) = delete;
  SecretSeed& operator=(const SecretSeed&) = delete;
  ~SecretSeed() { wipe(seed_); }

  ed25519::Seed& bytes() { return seed_; }
  const ed25519::Seed& bytes() const { return seed_; }

 private:
  ed25519::Seed seed_{};
};

}  // namespace qz::release
