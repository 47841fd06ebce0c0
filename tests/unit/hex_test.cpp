/*
 * Checks the hex encoder, the decoder and the digit lookup they share a notation with, including
 * the input that has to be refused.
 */
#include "update/hex.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <vector>

namespace qz::hex {
namespace {

TEST(Hex, EncodesHighNibbleFirstInEitherCase) {
  const std::array<std::byte, 4> bytes = {std::byte{0x00}, std::byte{0x0f}, std::byte{0xa5},
                                          std::byte{0xff}};
  EXPECT_EQ(encode(bytes), "000fa5ff");
  EXPECT_EQ(encode(bytes, Case::upper), "000FA5FF");
  // The length is given because the bytes are data, not text; 0xfe must not be widened as a
  // negative char.
  EXPECT_EQ(encode(std::string_view("\x01\xfe", 2)), "01fe");
  EXPECT_EQ(encode(std::string_view()), "");
}

TEST(Hex, DecodesPairsOfDigitsOfEitherCase) {
  auto bytes = decode("00fFa5");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, (std::vector<std::byte>{std::byte{0x00}, std::byte{0xff}, std::byte{0xa5}}));
  auto empty = decode("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(Hex, RefusesWhatIsNotPairsOfDigits) {
  // Both odd lengths and wrong characters are refused; 0x00 has an even length and fails on the x.
  for (const char* text : {"0", "abc", "0g", "g0", " 00", "00 ", "0x00", "\xC3\xA4"}) {
    EXPECT_FALSE(decode(text).has_value()) << text;
  }
}

TEST(Hex, DigitValues) {
  EXPECT_EQ(digit_value('0'), 0u);
  EXPECT_EQ(digit_value('9'), 9u);
  EXPECT_EQ(digit_value('a'), 10u);
  EXPECT_EQ(digit_value('F'), 15u);
  // Most of these sit right beside a digit range, where an off-by-one comparison would show. 0xB0
  // is '0' with the high bit set.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xB0'}) {
    EXPECT_FALSE(digit_value(c).has_value()) << int(c);
    EXPECT_FALSE(is_digit(c)) << int(c);
  }
}

}  // namespace
}  // namespace qz::hex
