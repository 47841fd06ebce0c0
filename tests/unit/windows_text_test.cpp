/*
 * Tests the building and splitting of a Windows command line, and the conversions between UTF-8
 * and UTF-16. A Windows process receives its arguments as one string, so append_quoted and
 * split_command_line must be inverses; fixed texts then catch a mistake that both share. The
 * conversions must keep valid text whole and turn faults into U+FFFD in either direction.
 */
#include "platform/windows_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qz::windows_text {
namespace {

// Makes UTF-16 printable in failure messages; a lone surrogate comes out as U+FFFD.
std::string shown(const std::u16string& text) {
  return utf16_to_utf8(text);
}

TEST(WindowsCommandLine, QuoteThenSplitGivesTheArgumentsBack) {
  struct Case {
    const char* name;
    std::vector<std::u16string> arguments;
  };
  const Case cases[] = {
      {"plain words", {u"-windowed", u"--level=3"}},
      {"blanks inside", {u"a b", u"tab\there", u"line\nfeed", u"vertical\vtab"}},
      {"empty arguments", {u"", u"x", u""}},
      {"only blanks", {u" ", u"\t \t"}},
      {"quotes", {u"\"", u"say \"hi\"", u"\"\"", u"a\"b"}},
      {"backslashes not before a quote", {u"C:\\Games\\Brassvale", u"a\\\\b", u"\\"}},
      {"trailing backslashes in a quoted argument", {u"C:\\Program Files\\", u"a b\\\\"}},
      {"trailing backslash of a bare argument", {u"dir\\", u"\\\\server\\share\\"}},
      {"backslashes before a quote", {u"a\\\"b", u"a\\\\\"b", u"\\\"", u"\\\\\""}},
      {"letters beyond ASCII", {u"Ärger", u"σίσυφος", u"名前", u"\U0001F600 smile"}},
      {"lone surrogates pass as they are", {std::u16string(1, char16_t{0xD800}), u"a\xDC00 b"}},
  };
  for (const Case& c : cases) {
    std::u16string line;
    // The program path has to come first, because the splitter reads the first item by other rules
    // than the arguments.
    append_quoted(line, u"C:\\Program Files\\Brassvale\\game.exe");
    for (const std::u16string& argument : c.arguments) {
      line.push_back(u' ');
      append_quoted(line, argument);
    }
    std::vector<std::u16string> split = split_command_line(line);
    // front() and erase() below need at least one item.
    ASSERT_FALSE(split.empty()) << c.name;
    EXPECT_EQ(shown(split.front()), "C:\\Program Files\\Brassvale\\game.exe") << c.name;
    split.erase(split.begin());
    // Compared as UTF-16, since through shown() different lone surrogates would look alike.
    EXPECT_EQ(split, c.arguments) << c.name << ": line " << shown(line);
  }
}

TEST(WindowsCommandLine, SplitsAsTheRuntimeDoes) {
  struct Case {
    const char* name;
    std::u16string line;
    std::vector<std::u16string> arguments;
  };
  const Case cases[] = {
      {"blanks between arguments collapse", u"game.exe  a \t b  ", {u"game.exe", u"a", u"b"}},
      {"the program name takes no escapes", u"\"C:\\dir\\\" x", {u"C:\\dir\\", u"x"}},
      {"a bare program name ends at a blank",
       u"C:\\dir\\game.exe\tx",
       {u"C:\\dir\\game.exe", u"x"}},
      {"quoted parts join their neighbours", u"g a\"b c\"d", {u"g", u"ab cd"}},
      {"a doubled quote inside quotes is a quote", u"g \"a\"\"b\"", {u"g", u"a\"b"}},
      {"an unclosed quote runs to the end", u"g \"a b", {u"g", u"a b"}},
      {"an empty line has an empty program name", u"", {u""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_command_line(c.line), c.arguments) << c.name;
  }
}

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  std::u16string line;
  append_quoted(line, u"C:\\dir\\plain.txt");
  // Backslashes alone are no reason for quotes, so the path stays as it is.
  EXPECT_EQ(line, u"C:\\dir\\plain.txt");
  line.clear();
  append_quoted(line, u"C:\\my dir\\");
  // The blank calls for quotes, and the final backslash is then doubled: a single one would escape
  // the closing quote.
  EXPECT_EQ(line, u"\"C:\\my dir\\\\\"");
}

TEST(WindowsUtf16, RoundTripsUnicode) {
  const std::string texts[] = {
      "",
      "plain",
      "\x7F\xC2\x80",                  // the last one-byte and first two-byte code points
      "\xDF\xBF\xE0\xA0\x80",          // U+07FF, U+0800
      "\xED\x9F\xBF\xEE\x80\x80",      // U+D7FF, U+E000 around the surrogates
      "\xEF\xBF\xBF\xF0\x90\x80\x80",  // U+FFFF, U+10000
      "\xF4\x8F\xBF\xBF",              // U+10FFFF
      "Ärger σίσυφος 名前 😀",
      std::string("a\0b", 3),
  };
  for (const std::string& text : texts) {
    std::u16string wide = utf8_to_utf16(text);
    EXPECT_TRUE(is_well_formed_utf16(wide)) << text;
    EXPECT_EQ(utf16_to_utf8(wide), text);
  }
  // U+1F600 less 0x10000 is 0xF600; its upper ten bits, 0x3D, are added to D800 and its lower ten,
  // 0x200, to DC00.
  EXPECT_EQ(utf8_to_utf16("\xF0\x9F\x98\x80"), u"\xD83D\xDE00");
  EXPECT_EQ(utf8_to_utf16("\xC3\xA4"), u"\x00E4");
}

// Only a high surrogate directly followed by a low one is well formed. Each unit outside such a
// pair becomes one U+FFFD, the bytes EF BF BD, so D800 D83D DE00 gives one replacement and then
// the character of the intact pair.
TEST(WindowsUtf16, LoneSurrogatesAreNotUnicode) {
  struct Case {
    const char* name;
    std::u16string text;
    std::string shown;
  };
  const Case cases[] = {
      {"high at the end", u"a\xD800", "a\xEF\xBF\xBD"},
      {"high before a letter", u"\xD83Dx", "\xEF\xBF\xBDx"},
      {"low alone", u"\xDE00", "\xEF\xBF\xBD"},
      {"low before high", u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"two highs, then a low", u"\xD800\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(is_well_formed_utf16(c.text)) << c.name;
    EXPECT_EQ(utf16_to_utf8(c.text), c.shown) << c.name;
  }
}

TEST(WindowsUtf16, FaultyUtf8BecomesReplacementCharacters) {
  // As to_valid_utf8 shows it: one U+FFFD per faulty sequence.
  EXPECT_EQ(utf8_to_utf16("a\xFF"
                          "b"),
            u"a\xFFFD"
            u"b");
  // ED cannot be followed by A0, so it is a fault alone, and A0 and 80 are then two lone
  // continuations: three in all.
  EXPECT_EQ(utf8_to_utf16("\xED\xA0\x80"), u"\xFFFD\xFFFD\xFFFD");
  // These three bytes are a good beginning cut short, hence a single fault.
  EXPECT_EQ(utf8_to_utf16("\xF0\x9F\x98"), u"\xFFFD");
  EXPECT_EQ(utf8_to_utf16("\xE2\x82"
                          "A"),
            u"\xFFFD"
            u"A");
}

}  // namespace
}  // namespace qz::windows_text
