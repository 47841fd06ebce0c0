#include "platform/utf8.h"

namespace qz::utf8 {
namespace {

// Length of the valid sequence at `i`, or the error for it.
struct Step {
  std::size_t length;  // valid sequence length, 0 when faulty
  DecodeError error;
};

Step step_at(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char first = byte(i);
  if (first < 0x80) return {1, {}};
  std::size_t width = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (first >= 0xC2 && first <= 0xDF) {
    width = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    width = 3;
    if (first == 0xE0) low = 0xA0;
    if (first == 0xED) high = 0x9F;  // no surrogates
  } else if (first >= 0xF0 && first <= 0xF4) {
    width = 4;
    if (first == 0xF0) low = 0x90;
    if (first == 0xF4) high = 0x8F;
  } else {
    return {0, {i, 1}};
  }
  for (std::size_t k = 1; k < width; ++k) {
    if (i + k >= text.size()) return {0, {i, std::nullopt}};
    unsigned char b = byte(i + k);
    bool ok = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return {0, {i, k}};
  }
  return {width, {}};
}

}  // namespace

std::optional<DecodeError> first_error(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of ASCII are the common case.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    Step step = step_at(text, i);
    if (step.length == 0) return step.error;
    i += step.length;
  }
  return std::nullopt;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    Step step = step_at(text, i);
    if (step.length > 0) {
      out.append(text.substr(i, step.length));
      i += step.length;
    } else {
      out.append("\xEF\xBF\xBD");
      i += step.error.error_len.value_or(text.size() - i);
    }
  }
  return out;
}

}  // namespace qz::utf8
