/*
 * Checks, decodes and encodes UTF-8. Validation rests on step_at, which measures the sequence at
 * one position or describes its fault; first_error and decode_at both go through it, so they agree
 * on what is faulty and how long the fault is. to_valid_utf8 walks the text with decode_at,
 * copying valid sequences and encoding a replacement for the others. Nothing is kept between
 * calls.
 */
#include "platform/utf8.h"

namespace qz::utf8 {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of the valid sequence at `i`, or the error for it.
struct Step {
  std::size_t length;  // valid sequence length, 0 when faulty
  DecodeError error;
};

// Reads text[i] unchecked, so `i` must be below text.size(). The first byte fixes the width and
// the range of the second byte; later bytes are 80 to BF.
Step step_at(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char first = byte(i);
  if (first < 0x80) return {1, {}};
  std::size_t width = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (first >= 0xC2 && first <= 0xDF) {
    width = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    width = 3;
    // E0 9F BF would be U+07FF, which fits in two bytes, so the second byte starts at A0.
    if (first == 0xE0) low = 0xA0;
    if (first == 0xED) high = 0x9F;  // no surrogates
  } else if (first >= 0xF0 && first <= 0xF4) {
    width = 4;
    if (first == 0xF0) low = 0x90;
    // F4 8F BF BF is U+10FFFF, the last code point.
    if (first == 0xF4) high = 0x8F;
  } else {
    return {0, {i, 1}};
  }
  for (std::size_t k = 1; k < width; ++k) {
    if (i + k >= text.size()) return {0, {i, std::nullopt}};
    unsigned char b = byte(i + k);
    bool ok = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    // The k bytes before this one were valid. In E2 82 41 the fault is found at k = 2, so two
    // bytes are taken and 41 is read again as a letter.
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
    Sequence sequence = decode_at(text, i);
    if (sequence.valid) {
      out.append(text.substr(i, sequence.length));
    } else {
      append_code_point(out, sequence.code_point);
    }
    i += sequence.length;
  }
  return out;
}

Sequence decode_at(std::string_view text, std::size_t i) {
  Step step = step_at(text, i);
  if (step.length == 0) {
    // Without an error length the text ended inside the sequence, so the rest of it is taken and
    // the caller's loop ends.
    return {kReplacement, step.error.error_len.value_or(text.size() - i), false};
  }
  auto byte = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[i + k]));
  };
  char32_t first = byte(0);
  char32_t code_point = 0;
  switch (step.length) {
    case 1:
      code_point = first;
      break;
    case 2:
      code_point = ((first & 0x1F) << 6) | (byte(1) & 0x3F);
      break;
    case 3:
      // For E2 82 AC: 2 << 12 is 2000, 02 << 6 is 80 and the last byte gives 2C, together U+20AC.
      code_point = ((first & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
      break;
    default:
      code_point = ((first & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
                   (byte(3) & 0x3F);
  }
  return {code_point, step.length, true};
}

void append_code_point(std::string& out, char32_t code_point) {
  auto put = [&](char32_t value) { out.push_back(static_cast<char>(value)); };
  if (code_point < 0x80) {
    put(code_point);
  } else if (code_point < 0x800) {
    // U+00E9 gives C0 | 3 = C3, then 80 | 29 = A9.
    put(0xC0 | (code_point >> 6));
    put(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    put(0xE0 | (code_point >> 12));
    put(0x80 | ((code_point >> 6) & 0x3F));
    put(0x80 | (code_point & 0x3F));
  } else {
    put(0xF0 | (code_point >> 18));
    put(0x80 | ((code_point >> 12) & 0x3F));
    put(0x80 | ((code_point >> 6) & 0x3F));
    put(0x80 | (code_point & 0x3F));
  }
}

}  // namespace qz::utf8
