/*
 * Checks append_code_point, is_valid and decode_at against each other over the whole Unicode
 * range, and then against fixed bytes, so that a mistake shared by encoder and decoder does not
 * pass. Faulty input must decode to U+FFFD with a length that tells the caller how far to advance.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/utf8.h"

namespace qz::utf8 {
namespace {

TEST(Utf8Codec, EveryScalarValueRoundTrips) {
  // Ten faults end the loop, so a broken codec does not print a failure for each of more than a
  // million code points.
  int faults = 0;
  for (char32_t code_point = 0; code_point <= 0x10FFFF && faults < 10; ++code_point) {
    // Surrogates are not scalar values and have no valid UTF-8 form, so they cannot round-trip.
    if (code_point >= 0xD800 && code_point <= 0xDFFF) continue;
    std::string text;
    append_code_point(text, code_point);
    Sequence sequence = decode_at(text, 0);
    bool ok = is_valid(text) && sequence.valid && sequence.code_point == code_point &&
              sequence.length == text.size();
    if (!ok) ++faults;
    EXPECT_TRUE(ok) << std::hex << "U+" << static_cast<unsigned>(code_point);
  }
}

TEST(Utf8Codec, EncodesAtTheLengthBoundaries) {
  struct Case {
    char32_t code_point;
    std::string bytes;
  };
  const Case cases[] = {
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    std::string text;
    append_code_point(text, c.code_point);
    EXPECT_EQ(text, c.bytes) << std::hex << static_cast<unsigned>(c.code_point);
  }
}

TEST(Utf8Codec, FaultySequencesAreStepsOfReplacement) {
  struct Case {
    const char* name;
    std::string text;
    // E2 82 41 takes 2 and leaves the letter A for the next step; ED A0 80 takes 1, because A0
    // cannot follow ED.
    std::size_t length;  // what the step takes
  };
  const Case cases[] = {
      {"lone continuation",
       "\x80"
       "a",
       1},
      {"surrogate", "\xED\xA0\x80", 1},
      {"overlong", "\xC0\x80", 1},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 1},
      {"broken after two bytes",
       "\xE2\x82"
       "A",
       2},
      {"cut off at the end", "\xF0\x9F\x98", 3},
  };
  for (const Case& c : cases) {
    Sequence sequence = decode_at(c.text, 0);
    EXPECT_FALSE(sequence.valid) << c.name;
    EXPECT_EQ(sequence.code_point, U'\xFFFD') << c.name;
    EXPECT_EQ(sequence.length, c.length) << c.name;
  }
  // A step starts anywhere in the text.
  Sequence second = decode_at("a\xC3\xA4", 1);
  EXPECT_TRUE(second.valid);
  EXPECT_EQ(second.code_point, U'\x00E4');
  EXPECT_EQ(second.length, 2u);
}

}  // namespace
}  // namespace qz::utf8
