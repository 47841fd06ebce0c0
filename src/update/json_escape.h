// The one way a text is written between double quotes, for the two readers
// of our quoted texts: JSON documents and the reader's error messages.
#pragma once

#include <string>
#include <string_view>

namespace qz::json {

enum class StringEscape {
  // A JSON string that any reader decodes to the same bytes: quote,
  // backslash and the controls below U+0020 escaped (\n, \r, \t by name, the
  // others as \u00xx), every other byte (UTF-8 included) as it is.
  document,
  // A decoded text shown on one readable line of an error message, in the
  // notation of the messages the reader reproduces: quote and backslash
  // escaped, \n, \r, \t and \0 by name, the other controls (below U+0020,
  // U+007F and U+0080 to U+009F) as \u{x} in short lowercase hex.
  message,
};

// Appends the text in double quotes, escaped as `escape` says.
void append_quoted(std::string& out, std::string_view text, StringEscape escape);

}  // namespace qz::json
