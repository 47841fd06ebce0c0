// The text rules of Windows that need no system call: UTF-16 as the system
// takes it, and command lines as the C runtime splits them. Both builds
// compile this, so Linux tests check it with tables; the Win32 edge copies
// between std::wstring and these char16_t strings (wchar_t is 32 bits on
// Linux).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qz::windows_text {

// UTF-8 as UTF-16; a faulty sequence becomes U+FFFD, as in every display of
// such text (texts that reach the file system were checked as UTF-8 before).
[[nodiscard]] std::u16string utf8_to_utf16(std::string_view text);

// UTF-16 as UTF-8; a surrogate without its partner becomes U+FFFD.
[[nodiscard]] std::string utf16_to_utf8(std::u16string_view text);

// Whether every surrogate has its partner, which is what makes UTF-16 text
// Unicode (the system itself takes names and values without the check).
[[nodiscard]] bool is_well_formed_utf16(std::u16string_view text);

// Appends `argument` so that the C runtime's splitting (and
// CommandLineToArgvW) gives it back unchanged: quoted when it is empty or
// holds a blank or a quote, backslashes doubled where they precede a quote
// (also the closing one), quotes escaped.
void append_quoted(std::u16string& command_line, std::u16string_view argument);

// Splits a command line as the C runtime does for main's argv (the rules of
// Microsoft's current runtime): the program name ends at the closing quote or
// the first blank, with no escapes; in every later argument 2n backslashes
// before a quote give n backslashes and the quote opens or closes a quoted
// part, 2n+1 give n backslashes and a literal quote, other backslashes are
// literal, and "" inside a quoted part is a literal quote.
[[nodiscard]] std::vector<std::u16string> split_command_line(std::u16string_view line);

}  // namespace qz::windows_text
