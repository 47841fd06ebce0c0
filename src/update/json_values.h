// The values that the JSON reader finds, and how they are named in its
// "invalid type: {found}, expected {}" and "invalid value: {found}, expected
// {}" messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qz::json {

// A number as written: a non-negative integer that fits 64 bits, a negative
// one that fits 64 bits, or anything else (fraction, exponent, -0, out of the
// 64-bit ranges) as a double.
struct Number {
  enum class Kind { Unsigned, Negative, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double float_value = 0;
};

// "integer `{}`": decimal with its sign.
[[nodiscard]] std::string describe_integer(std::uint64_t value);
[[nodiscard]] std::string describe_integer(std::int64_t value);
// "floating point `{}`": the shortest digits that read back as the same
// double, in plain decimal notation without exponent or trailing ".0".
[[nodiscard]] std::string describe_float(double value);
// "string {}": the decoded text in double quotes, escaped to stay one line.
[[nodiscard]] std::string describe_string(std::string_view text);
// A number as the one of the three above that its kind calls for.
[[nodiscard]] std::string describe_number(const Number& number);

}  // namespace qz::json
