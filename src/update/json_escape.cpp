/*
 * Appends a text between double quotes in one of two notations. Both ask named_escape first and
 * differ in what they do with the remaining bytes: the document form looks at single bytes, the
 * message form also recognises controls that UTF-8 writes in two.
 */
#include "update/json_escape.h"

#include <cstdio>

namespace qz::json {
namespace {

// The escapes both forms write by name; nothing for any other byte.
const char* named_escape(char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

// The cast to unsigned char matters where char is signed: without it, UTF-8 bytes from 0x80 up
// would be negative and count as controls.
void append_document(std::string& out, std::string_view text) {
  for (char c : text) {
    if (const char* named = named_escape(c)) {
      out += named;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out += escape;
    } else {
      out.push_back(c);
    }
  }
}

void append_message(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (const char* named = named_escape(text[i])) {
      out += named;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Lies above any byte value, so that 0 remains free to mean the NUL control.
    unsigned int control = 0x100;  // none
    if (c < 0x20 || c == 0x7F) {
      control = c;
    } else if (c == 0xC2 && i + 1 < text.size()) {
      unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) control = next;  // U+0080 to U+009F
    }
    if (control == 0x100) {
      out.push_back(text[i]);
    } else if (control == 0) {
      out += "\\0";
    } else {
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\u{%x}", control);
      out += hex;
      if (control >= 0x80) ++i;  // the second byte of U+0080 to U+009F
    }
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text, StringEscape escape) {
  out.push_back('"');
  switch (escape) {
    case StringEscape::document:
      append_document(out, text);
      break;
    case StringEscape::message:
      append_message(out, text);
      break;
  }
  out.push_back('"');
}

}  // namespace qz::json
