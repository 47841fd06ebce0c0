/*
 * Checks the short descriptions of JSON values: a kind such as integer or string, followed by the
 * value. Numbers stand in backticks, strings in double quotes with control characters escaped.
 * Floats and strings run through tables of named rows, while integers and the Number wrapper,
 * which picks a description by its kind, have plain tests.
 */
#include "update/json_values.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include "support/case_names.h"

namespace qz::json {
namespace {

struct FloatCase {
  std::string name;
  double value;
  std::string printed;
  // The row is shown by its name, because some expected texts run to hundreds of digits.
  friend void PrintTo(const FloatCase& c, std::ostream* out) { *out << c.name; }
};

class FloatPrinting : public ::testing::TestWithParam<FloatCase> {};

// The decimal point is placed by writing zeros: 1.5e300 has the digits 15, followed by 299 zeros.
// For 1e23 the nearest double is 99999999999999991611392, but the single digit 1 already reads
// back as it, so 1 and 23 zeros are expected.
TEST_P(FloatPrinting, ShortestDigitsInPlainNotation) {
  EXPECT_EQ(describe_float(GetParam().value), "floating point `" + GetParam().printed + "`");
}

// The shortest digits that read back as the same double, never an exponent
// and never a trailing ".0"; large values get zeros, not the double's exact
// binary expansion.
INSTANTIATE_TEST_SUITE_P(
    DescribeFloat, FloatPrinting,
    ::testing::Values(
        FloatCase{"one", 1.0, "1"}, FloatCase{"minus zero", -0.0, "-0"},
        FloatCase{"zero", 0.0, "0"}, FloatCase{"fraction", 2.5, "2.5"},
        FloatCase{"negative fraction", -1.5e-3, "-0.0015"},
        FloatCase{"small exponent", 1e-7, "0.0000001"}, FloatCase{"tenth", 0.1, "0.1"},
        FloatCase{"shortest of a sum", 0.1 + 0.2, "0.30000000000000004"},
        FloatCase{"large with zeros", 1.5e300, "15" + std::string(299, '0')},
        FloatCase{"shortest digits, not the exact value", 1e23, "1" + std::string(23, '0')},
        FloatCase{"two to the 64", 18446744073709551616.0, "18446744073709552000"},
        FloatCase{"below the 64-bit range", -9223372036854775809.0, "-9223372036854776000"},
        FloatCase{"digits on both sides", 123.456, "123.456"},
        FloatCase{"largest double", std::numeric_limits<double>::max(),
                  "17976931348623157" + std::string(292, '0')},
        FloatCase{"smallest subnormal", 5e-324, "0." + std::string(323, '0') + "5"}),
    test::CaseName());

struct StringCase {
  std::string name;
  std::string text;
  std::string printed;
  friend void PrintTo(const StringCase& c, std::ostream* out) { *out << c.name; }
};

class StringPrinting : public ::testing::TestWithParam<StringCase> {};

// Line breaks inside the text come out as escapes, so a description cannot spread over several
// lines.
TEST_P(StringPrinting, QuotedAndEscapedOnOneLine) {
  EXPECT_EQ(describe_string(GetParam().text), "string " + GetParam().printed);
}

// The C1 rows cover both ends of the escaped range, U+0080 and U+009F; U+00A0, right behind it, is
// left as it is.
INSTANTIATE_TEST_SUITE_P(
    DescribeString, StringPrinting,
    ::testing::Values(
        StringCase{"plain", "abc", R"("abc")"}, StringCase{"empty", "", R"("")"},
        StringCase{"quote and backslash", "a\"b\\", R"("a\"b\\")"},
        StringCase{"line feed, return, tab", "\n\r\t", R"("\n\r\t")"},
        StringCase{"nul", std::string(1, '\0'), R"("\0")"},
        StringCase{"other controls in short hex", "\x01\x08\x1f", R"("\u{1}\u{8}\u{1f}")"},
        StringCase{"delete", "\x7f", R"("\u{7f}")"},
        StringCase{"C1 controls", "\xC2\x80\xC2\x85\xC2\x9F", R"("\u{80}\u{85}\u{9f}")"},
        StringCase{"no-break space as it is", "\xC2\xA0", "\"\xC2\xA0\""},
        StringCase{"letters beyond ASCII as they are", "ä😀", "\"ä😀\""},
        StringCase{"slash as it is", "a/b", R"("a/b")"}),
    test::CaseName());

// The typed arguments select the unsigned or the signed version. The largest unsigned value does
// not fit a signed 64-bit integer, and the smallest signed one has no positive counterpart, so
// negating it before printing would overflow.
TEST(DescribeInteger, DecimalWithSign) {
  EXPECT_EQ(describe_integer(std::uint64_t{0}), "integer `0`");
  EXPECT_EQ(describe_integer(std::numeric_limits<std::uint64_t>::max()),
            "integer `18446744073709551615`");
  EXPECT_EQ(describe_integer(std::int64_t{-1}), "integer `-1`");
  EXPECT_EQ(describe_integer(std::numeric_limits<std::int64_t>::min()),
            "integer `-9223372036854775808`");
}

// The kind decides which of the three value members is read; the others are zero here. A float of
// 7.0 prints as a bare 7, so only the words in front tell it from an integer.
TEST(DescribeNumber, NamesEachKindItsOwnWay) {
  EXPECT_EQ(describe_number({Number::Kind::Unsigned, 7, 0, 0}), "integer `7`");
  EXPECT_EQ(describe_number({Number::Kind::Negative, 0, -7, 0}), "integer `-7`");
  EXPECT_EQ(describe_number({Number::Kind::Float, 0, 0, 7.0}), "floating point `7`");
}

}  // namespace
}  // namespace qz::json
