/*
 * Converts between UTF-8 and UTF-16, and quotes and splits Windows command lines. Both conversions
 * leave the UTF-8 side to the utf8 functions and handle surrogate pairs here, replacing what is
 * faulty instead of failing. append_quoted and split_command_line are counterparts: the
 * backslashes one doubles before a quote are halved by the other, so a change to either rule must
 * be made in both.
 */
#include "platform/windows_text.h"

#include "platform/utf8.h"

namespace qz::windows_text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_high_surrogate(char16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(char16_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  // Enough for any input: a sequence of one to three bytes gives one unit, one of four bytes gives
  // two.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    utf8::Sequence sequence = utf8::decode_at(text, i);
    i += sequence.length;
    char32_t code_point = sequence.code_point;
    if (code_point >= 0x10000) {
      // U+1F600 leaves F600; its upper ten bits are 3D and its lower ten 200, which gives the pair
      // D83D DE00.
      code_point -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (code_point >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code_point));
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char16_t unit = text[i];
    if (is_high_surrogate(unit) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
      char32_t high = unit - 0xD800;
      char32_t low = text[i + 1] - 0xDC00;
      utf8::append_code_point(out, 0x10000 + (high << 10) + low);
      // The low surrogate is used up too; without this step it would be read again as a lone one.
      ++i;
    } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      utf8::append_code_point(out, kReplacement);
    } else {
      utf8::append_code_point(out, unit);
    }
  }
  return out;
}

bool is_well_formed_utf16(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_high_surrogate(text[i])) {
      if (i + 1 >= text.size() || !is_low_surrogate(text[i + 1])) return false;
      ++i;
    } else if (is_low_surrogate(text[i])) {
      return false;
    }
  }
  return true;
}

void append_quoted(std::u16string& command_line, std::u16string_view argument) {
  // Backslashes alone need no quotes, as they are literal unless a quote follows. No separator is
  // written, so the caller puts the blank between arguments.
  if (!argument.empty() && argument.find_first_of(u" \t\n\v\"") == std::u16string_view::npos) {
    command_line.append(argument);
    return;
  }
  command_line.push_back(u'"');
  // Backslashes are held back until the next character shows whether they must be doubled.
  std::size_t backslashes = 0;
  for (char16_t c : argument) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    if (c == u'"') {
      // One backslash before a quote becomes three: two that read back as one, and one that
      // escapes the quote.
      command_line.append(backslashes * 2 + 1, u'\\');
    } else {
      command_line.append(backslashes, u'\\');
    }
    backslashes = 0;
    command_line.push_back(c);
  }
  // A trailing run stands before the closing quote; undoubled, an odd run would escape that quote
  // and leave the argument open.
  command_line.append(backslashes * 2, u'\\');
  command_line.push_back(u'"');
}

std::vector<std::u16string> split_command_line(std::u16string_view line) {
  std::vector<std::u16string> arguments;
  std::size_t i = 0;
  auto is_blank = [](char16_t c) { return c == u' ' || c == u'\t'; };

  std::u16string program;
  if (i < line.size() && line[i] == u'"') {
    ++i;
    while (i < line.size() && line[i] != u'"')
      program.push_back(line[i++]);
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && !is_blank(line[i]))
      program.push_back(line[i++]);
  }
  // Added even for an empty line, so the result has at least one element.
  arguments.push_back(std::move(program));

  for (;;) {
    while (i < line.size() && is_blank(line[i]))
      ++i;
    if (i >= line.size()) break;
    std::u16string argument;
    bool quoted = false;
    // Blanks end an argument only outside quotes; a quote left open runs to the end of the line.
    while (i < line.size() && (quoted || !is_blank(line[i]))) {
      if (line[i] == u'\\') {
        std::size_t count = 0;
        while (i < line.size() && line[i] == u'\\') {
          ++count;
          ++i;
        }
        if (i < line.size() && line[i] == u'"') {
          // With an even count the quote stays at `i`, and the next turn treats it as opening or
          // closing. With three backslashes, one is added along with a literal quote, which is
          // consumed here.
          argument.append(count / 2, u'\\');
          if (count % 2 == 1) {
            argument.push_back(u'"');
            ++i;
          }
        } else {
          argument.append(count, u'\\');
        }
      } else if (line[i] == u'"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
          argument.push_back(u'"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        argument.push_back(line[i++]);
      }
    }
    // Kept when empty, so that "" on the line gives an empty argument.
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

}  // namespace qz::windows_text
