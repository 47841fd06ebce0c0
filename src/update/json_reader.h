// A strict pull reader over JSON bytes (RFC 8259) for documents that are read
// into records. It builds no tree: the caller asks for the next token, string
// or number where it expects one, and skips values it has no use for.
//
// Every failure names the byte at which reading stopped, so that a message can
// point into the document as " at line {} column {}".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "update/json_values.h"

namespace qz::json {

struct Fault {
  std::string message;
  // Bytes from the start of the document up to and including the byte at
  // which reading stopped (0 when nothing was read).
  std::size_t stop = 0;
};

template <class T>
using Result = std::expected<T, Fault>;

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  // Skips whitespace (space, tab, line feed, carriage return) and returns the
  // next byte without taking it, or -1 at the end of the document.
  int peek_token() {
    while (pos_ < bytes_.size()) {
      unsigned char c = static_cast<unsigned char>(bytes_[pos_]);
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++pos_;
    }
    return -1;
  }
  // Takes the byte that peek_token returned.
  void take() { ++pos_; }
  // Bytes taken so far.
  std::size_t offset() const { return pos_; }

  // A fault at the byte that peek_token returned (at the last byte when the
  // document ended).
  [[nodiscard]] Fault fault_at_peek(std::string message) const;
  // A fault at the last byte taken.
  [[nodiscard]] Fault fault_here(std::string message) const;

  // After the opening quote: the decoded string, which must be UTF-8. The
  // view points into the document when the string has no escapes, otherwise
  // into `scratch`.
  [[nodiscard]] Result<std::string_view> read_string(std::string& scratch);
  // At '-' or a digit: the number with its range checked.
  [[nodiscard]] Result<Number> read_number();
  // At ':' after a member name (whitespace allowed before it).
  [[nodiscard]] Result<void> read_colon();
  // Any well-formed value, nested to any depth, without recursion.
  [[nodiscard]] Result<void> skip_value();
  // The fault for a value of the wrong kind at the peeked byte, which is not
  // the end: "invalid type: {found}, expected {expected}", or the syntax fault
  // met while reading the value to name it.
  [[nodiscard]] Fault invalid_type(std::string_view expected);

  // Reading arrays and objects, after their opening bracket was taken.
  // Whether another element follows (peeked, not taken); false once the
  // closing bracket was taken. `first` is true for the first call.
  [[nodiscard]] Result<bool> next_element(bool first);
  // Whether another member follows (its name's opening quote was taken);
  // false once the closing brace was taken.
  [[nodiscard]] Result<bool> next_member(bool first);
  // After the last element that an array of fixed length may hold: its
  // closing bracket.
  [[nodiscard]] Result<void> end_fixed_array();

  // The document's end: nothing but whitespace may follow.
  [[nodiscard]] Result<void> end_document();

  // "line {} column {}" for a fault's stop.
  [[nodiscard]] std::string position(std::size_t stop) const;

 private:
  int peek_byte() const {
    return pos_ < bytes_.size() ? static_cast<unsigned char>(bytes_[pos_]) : -1;
  }
  [[nodiscard]] Result<void> read_literal(std::string_view rest);
  [[nodiscard]] Result<std::uint16_t> read_hex_escape();
  [[nodiscard]] Result<void> skip_string();
  [[nodiscard]] Result<void> skip_number();

  std::string_view bytes_;
  std::size_t pos_ = 0;
  // Open brackets of the value being skipped, one bit each (1 for '{').
  std::vector<std::uint64_t> open_;
};

}  // namespace qz::json
