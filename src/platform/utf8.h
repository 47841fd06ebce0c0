// UTF-8 validation with the position and length of the first fault.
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

}  // namespace qz::utf8
