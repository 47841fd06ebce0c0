/*
 * Checks append_quoted, which writes a string in quotes and escapes it either for a JSON document
 * or for a message. One table row holds the input and both expected forms, and the parameterised
 * test runs the two modes on it. The document form is also parsed back by an independent JSON
 * library, so a mistake in the expected text itself would be noticed.
 */
#include "update/json_escape.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>

#include "support/case_names.h"

namespace qz::json {
namespace {

struct EscapeCase {
  std::string name;
  std::string text;
  std::string document;
  std::string message;
  // Prints only the name, which keeps control characters of the row out of the test output.
  friend void PrintTo(const EscapeCase& c, std::ostream* out) { *out << c.name; }
};

class Escaping : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(Escaping, QuotedForEachReader) {
  const EscapeCase& c = GetParam();
  std::string document;
  append_quoted(document, c.text, StringEscape::document);
  EXPECT_EQ(document, c.document);
  std::string message;
  append_quoted(message, c.text, StringEscape::message);
  EXPECT_EQ(message, c.message);
  // A mainstream reader decodes the document form to the very bytes.
  EXPECT_EQ(nlohmann::json::parse(document).get<std::string>(), c.text);
}

// The two forms differ where a document must stay JSON (\u00xx) and a message
// follows the notation of the messages it reproduces (\0, \u{x}, DEL and C1
// controls escaped).
INSTANTIATE_TEST_SUITE_P(
    AppendQuoted, Escaping,
    ::testing::Values(EscapeCase{"plain", "abc", R"("abc")", R"("abc")"},
                      EscapeCase{"empty", "", R"("")", R"("")"},
                      EscapeCase{"quote and backslash", "a\"b\\", R"("a\"b\\")", R"("a\"b\\")"},
                      EscapeCase{"line feed, return, tab", "\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
                      EscapeCase{"nul", std::string(1, '\0'), R"("\u0000")", R"("\0")"},
                      EscapeCase{"other controls", "\x01\x08\x0c\x1f",
                                 R"("\u0001\u0008\u000c\u001f")", R"("\u{1}\u{8}\u{c}\u{1f}")"},
                      EscapeCase{"delete", "\x7f", "\"\x7f\"", R"("\u{7f}")"},
                      EscapeCase{"C1 controls", "\xC2\x80\xC2\x9F", "\"\xC2\x80\xC2\x9F\"",
                                 R"("\u{80}\u{9f}")"},
                      EscapeCase{"letters beyond ASCII as they are", "ä😀\xC2\xA0", "\"ä😀\xC2\xA0\"",
                                 "\"ä😀\xC2\xA0\""},
                      EscapeCase{"slash as it is", "a/b", R"("a/b")", R"("a/b")"}),
    test::CaseName());

TEST(AppendQuoted, AppendsToWhatIsThere) {
  // The text already in the buffer must survive: callers can build a line piece by piece.
  std::string out = "path: ";
  append_quoted(out, "x", StringEscape::document);
  EXPECT_EQ(out, "path: \"x\"");
}

}  // namespace
}  // namespace qz::json
