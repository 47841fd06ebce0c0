#include "platform/name_case.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/os.h"

namespace qz {
namespace {

TEST(NameCase, WindowsFoldsEachUnitByTheUpcaseTable) {
  struct Case {
    const char* name;
    std::string a;
    std::string b;
    bool one_name_on_windows;
  };
  const Case cases[] = {
      {"ASCII letters", "A", "a", true},
      {"Latin-1 letters", "Ä", "ä", true},
      {"capital and small sigma", "Σ", "σ", true},
      {"capital and final sigma", "Σ", "ς", true},
      {"small and final sigma", "σ", "ς", true},
      {"Greek with accents", "ΣΊΣΥΦΟΣ", "σίσυφος", true},
      {"Cyrillic", "ДОМ", "дом", true},
      {"fullwidth Latin", "\xEF\xBC\xA1", "\xEF\xBD\x81", true},  // U+FF21, U+FF41
      // A surrogate pair in UTF-16, which the table leaves alone.
      {"Deseret beyond the plane", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", false},  // U+10400/28
      // One unit for one unit, nothing normalised.
      {"sharp s and ss", "straße", "strasse", false},
      {"capital sharp s", "ẞ", "ß", false},
      {"precomposed and decomposed", "\xC3\xA4", "a\xCC\x88", false},
      {"a trailing dot", "b.", "b", false},
      {"different letters", "a", "b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        fold_name_case(c.a, NameFolding::windows) == fold_name_case(c.b, NameFolding::windows),
        c.one_name_on_windows)
        << c.name;
    EXPECT_NE(fold_name_case(c.a, NameFolding::exact), fold_name_case(c.b, NameFolding::exact))
        << c.name;
  }
}

TEST(NameCase, ExactKeepsEveryByte) {
  const std::string texts[] = {"Ärger/ΣΊΣΥΦΟΣ",
                               "a\xFF"
                               "A",
                               std::string("A\0a", 3)};
  for (const std::string& text : texts)
    EXPECT_EQ(fold_name_case(text, NameFolding::exact), text);
}

TEST(NameCase, WindowsKeepsBytesThatAreNotUtf8) {
  // Only letters change: a faulty byte stays, so two faulty names stay apart.
  EXPECT_EQ(fold_name_case("a\xFF"
                           "b\xC3",
                           NameFolding::windows),
            "A\xFF"
            "B\xC3");
  EXPECT_EQ(fold_name_case("\xED\xA0\x80x", NameFolding::windows), "\xED\xA0\x80X");
}

TEST(NameCase, UpcaseTableLeavesSurrogatesAndUpperCaseAlone) {
  for (char32_t unit = 0xD800; unit <= 0xDFFF; ++unit)
    EXPECT_EQ(windows_upcase(static_cast<char16_t>(unit)), unit);
  // Every unit of the plane folds to a unit that folds to itself, so folding
  // twice is folding once.
  for (char32_t unit = 0; unit <= 0xFFFF; ++unit) {
    char16_t upper = windows_upcase(static_cast<char16_t>(unit));
    EXPECT_EQ(windows_upcase(upper), upper) << std::hex << static_cast<unsigned>(unit);
  }
  EXPECT_EQ(windows_upcase(u'a'), u'A');
  EXPECT_EQ(windows_upcase(u'\x00FF'), u'\x0178');  // ÿ to Ÿ, far away
  EXPECT_EQ(windows_upcase(u'\x0101'), u'\x0100');  // the alternating Latin Extended-A
  EXPECT_EQ(windows_upcase(u'\x0100'), u'\x0100');
  EXPECT_EQ(windows_upcase(u'\xFFFF'), u'\xFFFF');
}

TEST(NameCase, TheSystemsOwnFolding) {
#ifdef _WIN32
  EXPECT_EQ(os::native_name_folding(), NameFolding::windows);
#else
  EXPECT_EQ(os::native_name_folding(), NameFolding::exact);
#endif
}

}  // namespace
}  // namespace qz
