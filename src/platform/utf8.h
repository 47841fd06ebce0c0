// UTF-8: validation with the position and length of the first fault, and
// the one encoder and decoder of code points.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qz::utf8 {

struct DecodeError {
  // Bytes before the faulty sequence.
  std::size_t valid_up_to = 0;
  // Length of the longest valid prefix of the faulty sequence (1 to 3), or
  // nothing when the text ends inside a sequence that could still be valid.
  std::optional<std::size_t> error_len;
};

// The first fault of the text as UTF-8 (no surrogates, no overlong forms,
// nothing above U+10FFFF), or nothing when it is valid.
[[nodiscard]] std::optional<DecodeError> first_error(std::string_view text);

[[nodiscard]] inline bool is_valid(std::string_view text) {
  return !first_error(text).has_value();
}

// The text with every faulty sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// One step of reading text as UTF-8.
struct Sequence {
  // The code point, or U+FFFD for a faulty sequence.
  char32_t code_point = 0;
  // Bytes taken, at least 1: a faulty sequence takes its longest valid
  // prefix (or the rest of a text that ends inside it), as to_valid_utf8
  // replaces it.
  std::size_t length = 0;
  bool valid = false;
};

// The sequence that starts at `i` (below text.size()).
[[nodiscard]] Sequence decode_at(std::string_view text, std::size_t i);

// Appends the UTF-8 form of a code point, which must be a Unicode scalar
// value (not a surrogate, at most U+10FFFF).
void append_code_point(std::string& out, char32_t code_point);

}  // namespace qz::utf8
