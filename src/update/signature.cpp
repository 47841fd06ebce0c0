#include "update/signature.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

#include "platform/ed25519.h"
#include "update/hex.h"

namespace qz {
namespace {

// The UTF-8 encodings of every character with the Unicode White_Space
// property. Look-alikes such as U+200B ZERO WIDTH SPACE, U+FEFF and the
// separators U+001C to U+001F are deliberately absent: they are not white
// space and a text holding them is refused.
constexpr std::string_view kWhiteSpace[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

std::size_t leading_white_space(std::string_view text) {
  for (std::string_view space : kWhiteSpace) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

std::size_t trailing_white_space(std::string_view text) {
  for (std::string_view space : kWhiteSpace) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = leading_white_space(text))
    text.remove_prefix(n);
  while (std::size_t n = trailing_white_space(text))
    text.remove_suffix(n);
  return text;
}

// Decodes a text of exactly N bytes written as hexadecimal digits (either
// case) with optional white space at both ends.
template <std::size_t N>
std::optional<std::array<std::byte, N>> decode_hex(std::string_view text) {
  auto decoded = hex::decode(trim_white_space(text));
  if (!decoded || decoded->size() != N) return std::nullopt;
  std::array<std::byte, N> bytes{};
  std::copy(decoded->begin(), decoded->end(), bytes.begin());
  return bytes;
}

}  // namespace

std::expected<void, UpdateError> verify_manifest_signature(std::string_view manifest_bytes,
                                                           std::string_view signature_text,
                                                           std::string_view release_key_text) {
  // Which check failed is never told: a forger learns nothing from the error.
  auto key = decode_hex<ed25519::kPublicKeySize>(release_key_text);
  if (!key) return std::unexpected(UpdateError::NotSigned());
  auto signature = decode_hex<ed25519::kSignatureSize>(signature_text);
  if (!signature) return std::unexpected(UpdateError::NotSigned());
  if (!ed25519::verify(*signature, manifest_bytes, *key)) {
    return std::unexpected(UpdateError::NotSigned());
  }
  return {};
}

}  // namespace qz
