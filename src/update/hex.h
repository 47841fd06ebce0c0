// Hexadecimal digits: the one encoder and decoder of the tree, for digest
// texts, keys, signatures and percent-encoding.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qz::hex {

enum class Case { lower, upper };

// The value of one hexadecimal digit, either case; nothing for any other byte.
[[nodiscard]] std::optional<unsigned> digit_value(char c);
[[nodiscard]] bool is_digit(char c);

// The two digits of `byte`, high nibble first, appended to `out`.
void append_byte(std::string& out, unsigned char byte, Case letters = Case::lower);

// Two digits per byte, high nibble first.
[[nodiscard]] std::string encode(std::span<const std::byte> bytes, Case letters = Case::lower);
[[nodiscard]] std::string encode(std::string_view bytes, Case letters = Case::lower);

// The bytes of a text made of pairs of digits (either case); nothing when the
// text has an odd length or any byte that is not a digit. No white space is
// allowed anywhere.
[[nodiscard]] std::optional<std::vector<std::byte>> decode(std::string_view text);

}  // namespace qz::hex
