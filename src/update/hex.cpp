/*
 * Converts bytes to pairs of hexadecimal digits and back. Both encoders end in append_byte and
 * decode takes each digit through digit_value, so encoding writes the one case asked for while
 * decoding accepts either.
 */
#include "update/hex.h"

namespace qz::hex {
namespace {

constexpr char kLower[] = "0123456789abcdef";
constexpr char kUpper[] = "0123456789ABCDEF";

}  // namespace

std::optional<unsigned> digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

bool is_digit(char c) {
  return digit_value(c).has_value();
}

void append_byte(std::string& out, unsigned char byte, Case letters) {
  const char* digits = letters == Case::lower ? kLower : kUpper;
  // 0xA7 gives digits[10] and digits[7], "a7" in lower case. The byte is unsigned, so the shift
  // cannot make a negative index.
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 0xF]);
}

std::string encode(std::span<const std::byte> bytes, Case letters) {
  std::string text;
  text.reserve(2 * bytes.size());
  for (std::byte byte : bytes)
    append_byte(text, std::to_integer<unsigned char>(byte), letters);
  return text;
}

std::string encode(std::string_view bytes, Case letters) {
  return encode(std::as_bytes(std::span(bytes.data(), bytes.size())), letters);
}

std::optional<std::vector<std::byte>> decode(std::string_view text) {
  // Tested first because the loop reads text[i + 1], which an odd length would put past the end.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::byte> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    auto high = digit_value(text[i]);
    auto low = digit_value(text[i + 1]);
    if (!high || !low) return std::nullopt;
    // "a7" gives 10 << 4 | 7 = 167.
    bytes.push_back(static_cast<std::byte>(*high << 4 | *low));
  }
  return bytes;
}

}  // namespace qz::hex
