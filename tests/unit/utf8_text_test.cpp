/*
 * Pins the verdict and the exact message of validate_utf8 on a table of byte strings. The messages
 * tell two failures apart: a sequence that is wrong whatever might follow, and one that merely
 * stops at the end of the input.
 */
#include "update/utf8_text.h"

#include <gtest/gtest.h>

#include <string>

namespace qz {
namespace {

TEST(ValidateUtf8, DecoderMessages) {
  struct Case {
    std::string bytes;
    // The index counts bytes, not characters: C3 A4 C3 is incomplete from index 2, though only one
    // character stands before the fault.
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {"", ""},
      {"plain ascii {\"a\":1}", ""},
      {"\xC3\xA4 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", ""},  // ä € 😀 U+10FFFF
      // The longest valid prefix of the bad sequence, from its first byte.
      {"ab\xE2\x82\x41", "invalid utf-8 sequence of 2 bytes from index 2"},
      {"\xF0\x9F\x98\x41", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"x\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},         // overlong
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // surrogate
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"\xE0\x9F\xBF", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"a\x80", "invalid utf-8 sequence of 1 bytes from index 1"},             // lone continuation
      {"\xF8\x88\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC3\xA4\xC3", "incomplete utf-8 byte sequence from index 2"},
      {"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
      {"abc\xE2", "incomplete utf-8 byte sequence from index 3"},
      // Cut off, but already wrong: not incomplete.
      {"\xE2\x41", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xED\xA0", "invalid utf-8 sequence of 1 bytes from index 0"},
      // The first fault wins.
      {"\xFF\xE2", "invalid utf-8 sequence of 1 bytes from index 0"},
      {std::string("a\0b", 3), ""},
  };
  for (const Case& c : cases) {
    // PrintToString escapes unprintable bytes, so a failing row can be recognised even when its
    // bytes are not valid UTF-8.
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    auto result = validate_utf8(c.bytes);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not read
      // from a result that holds a value.
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      // An accepted row has no error to compare, so it is recorded as a failure and the loop goes
      // on with the remaining rows.
      if (result.has_value()) {
        ADD_FAILURE() << "accepted";
        continue;
      }
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace qz
