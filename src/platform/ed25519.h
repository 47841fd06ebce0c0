// Ed25519 signatures (RFC 8032) over byte strings.
//
// Verification is strict: S must be canonical, R and the public key must be
// canonical encodings of curve points that are not of small order, and the
// unbatched, cofactorless equation is compared byte for byte. A signature
// that a lenient verifier would accept but that fails one of these checks is
// refused.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace qz::ed25519 {

inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kSeedSize = 32;

using PublicKey = std::array<std::byte, kPublicKeySize>;
using Signature = std::array<std::byte, kSignatureSize>;
// The 32-byte private seed from which both halves of a key pair derive.
using Seed = std::array<std::byte, kSeedSize>;

// True when `signature` (R then S) is a valid signature of `message` under
// `public_key`.
[[nodiscard]] bool verify(std::span<const std::byte, kSignatureSize> signature,
                          std::string_view message,
                          std::span<const std::byte, kPublicKeySize> public_key);

// The public key of the key pair derived from `seed`.
PublicKey public_key_from_seed(std::span<const std::byte, kSeedSize> seed);

// The deterministic signature of `message` with the key pair derived from
// `seed`.
Signature sign(std::string_view message, std::span<const std::byte, kSeedSize> seed);

// Fills `seed` from the system's random source, for a new key pair.
void random_seed(std::span<std::byte, kSeedSize> seed);

// Overwrites memory that held a secret, in a way the compiler cannot drop.
void wipe(std::span<std::byte> bytes);

}  // namespace qz::ed25519
