// SHA-256 behind a small interface, so that each platform can use its best
// implementation (OpenSSL's libcrypto on Linux, the system's CNG on Windows).
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>

namespace qz::sha256 {

inline constexpr std::size_t kDigestSize = 32;
using Digest = std::array<std::byte, kDigestSize>;

// One SHA-256 computation over a stream of pieces. A failure of the library
// (it cannot allocate its state) makes finish() give nothing, never a wrong
// digest, so callers treat it like an unreadable input.
class Hasher {
 public:
  Hasher();
  Hasher(Hasher&& other) noexcept;
  Hasher& operator=(Hasher&& other) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  ~Hasher();

  void update(std::span<const std::byte> bytes);
  // The digest of everything fed so far; the computation is over afterwards.
  [[nodiscard]] std::optional<Digest> finish();

 private:
  struct State;
  struct StateDeleter {
    void operator()(State* state) const noexcept;
  };
  std::unique_ptr<State, StateDeleter> state_;
};

// The digest of one buffer, or nothing when the library fails.
[[nodiscard]] std::optional<Digest> digest(std::span<const std::byte> bytes);

}  // namespace qz::sha256
