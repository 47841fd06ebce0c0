/*
 * Turns a value met in a document into the short phrase that error messages quote. Describing a
 * number picks the integer or floating-point wording by its kind, reading only the member that
 * kind fills. Each function returns a fresh string and shares no state.
 */
#include "update/json_values.h"

#include <array>
#include <charconv>
#include <system_error>

#include "update/json_escape.h"

namespace qz::json {

std::string describe_integer(std::uint64_t value) {
  return "integer `" + std::to_string(value) + "`";
}

std::string describe_integer(std::int64_t value) {
  return "integer `" + std::to_string(value) + "`";
}

// The shortest digits that read back as the same double, written out in
// plain decimal notation: 1e0 is "1", 1e-7 is "0.0000001", and 1.5e300 is 15
// followed by 299 zeros rather than the double's exact binary expansion.
std::string describe_float(double value) {
  // The shortest scientific form of a double takes at most 24 characters, as in
  // -2.2250738585072014e-308, so 64 leave room.
  std::array<char, 64> buffer;
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                 std::chars_format::scientific);
  std::string_view text(buffer.data(), ec == std::errc{} ? end - buffer.data() : 0);
  std::string out = "floating point `";
  // The sign goes out first, so that the digits can be counted without it; negative zero stays
  // "-0".
  if (!text.empty() && text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  // text is "d[.ddd]e±xx"
  std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  // from_chars accepts a leading minus but not a plus, which would leave the exponent at 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  if (exponent >= 0) {
    // Digits before the point: 1.25e1 has digits 125 and whole 2, giving 12.5; 1.5e3 has whole 4,
    // so 15 gains two zeros.
    std::size_t whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      out += digits;
      out.append(whole - digits.size(), '0');
    } else {
      out += digits.substr(0, whole);
      out.push_back('.');
      out += digits.substr(whole);
    }
  } else {
    out += "0.";
    // 2.5e-3 takes two zeros after the point, giving 0.0025.
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  out.push_back('`');
  return out;
}

std::string describe_string(std::string_view text) {
  std::string out = "string ";
  append_quoted(out, text, StringEscape::message);
  return out;
}

std::string describe_number(const Number& number) {
  switch (number.kind) {
    case Number::Kind::Unsigned:
      return describe_integer(number.unsigned_value);
    case Number::Kind::Negative:
      return describe_integer(number.negative_value);
    case Number::Kind::Float:
      break;
  }
  return describe_float(number.float_value);
}

}  // namespace qz::json
