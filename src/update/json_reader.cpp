/*
 * Parses JSON from bytes held in memory, moving pos_ forward as it goes and building no tree. A
 * caller steps through containers with next_element and next_member, takes values with read_string
 * and read_number, and passes over unwanted ones with skip_value. Failures come back as a Fault
 * holding a message and a byte offset, which position turns into a line and column. The methods
 * differ in whether the first byte must already be taken, and none of them moves pos_ back after a
 * fault.
 */
#include "update/json_reader.h"

#include <array>
#include <charconv>
#include <limits>
#include <system_error>

#include "platform/utf8.h"
#include "update/hex.h"

namespace qz::json {
namespace {

// Takes an int so that the negative value peek_byte gives at the end of input can be passed
// straight in; it counts as no digit.
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

// Bytes that end the plain run of a string: the quote, the backslash and the
// control characters, which JSON does not allow unescaped.
constexpr std::array<bool, 256> kStringStops = [] {
  // Bytes from 0x80 up are no stops, so UTF-8 text stays in the plain run and read_string checks
  // it once, as a whole.
  std::array<bool, 256> stops{};
  for (int c = 0; c < 0x20; ++c)
    stops[c] = true;
  stops['"'] = true;
  stops['\\'] = true;
  return stops;
}();

constexpr const char* kControlInString =
    "control character (\\u0000-\\u001F) found while parsing a string";

}  // namespace

// For a byte that was looked at but not taken: it is counted as read, so pos_ 4 of 10 gives offset
// 5. At the end there is no such byte and the offset stays at the size.
Fault Reader::fault_at_peek(std::string message) const {
  return Fault{std::move(message), pos_ < bytes_.size() ? pos_ + 1 : bytes_.size()};
}

// For a byte already taken: pos_ lies just behind it, so the offset means the same as in
// fault_at_peek.
Fault Reader::fault_here(std::string message) const {
  return Fault{std::move(message), pos_};
}

std::string Reader::position(std::size_t stop) const {
  std::string_view read = bytes_.substr(0, stop);
  std::size_t line = 1;
  for (char c : read)
    line += c == '\n';
  std::size_t last_feed = read.rfind('\n');
  std::size_t column =
      last_feed == std::string_view::npos ? read.size() : read.size() - last_feed - 1;
  return "line " + std::to_string(line) + " column " + std::to_string(column);
}

// The caller has chosen the literal by its first byte and taken it, so `rest` is "ull" for null.
// What follows the literal is not looked at here: in "nullx" the x is left to the next read.
Result<void> Reader::read_literal(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ == bytes_.size()) return std::unexpected(fault_here("EOF while parsing a value"));
    if (bytes_[pos_++] != expected) return std::unexpected(fault_here("expected ident"));
  }
  return {};
}

Result<std::uint16_t> Reader::read_hex_escape() {
  // With fewer than four bytes left the input counts as cut off, even if one of them is no digit.
  // Moving to the end makes the fault point there.
  if (bytes_.size() - pos_ < 4) {
    pos_ = bytes_.size();
    return std::unexpected(fault_here("EOF while parsing a string"));
  }
  std::uint16_t value = 0;
  for (int k = 0; k < 4; ++k) {
    auto digit = hex::digit_value(bytes_[pos_++]);
    if (!digit) return std::unexpected(fault_here("invalid escape"));
    // "00e9" runs through 0, 0, 14 and 14 * 16 + 9 = 233. Four digits reach 0xFFFF at most, so the
    // cast loses nothing.
    value = static_cast<std::uint16_t>(value * 16 + *digit);
  }
  return value;
}

// Expects the opening quote to be taken and takes the closing one. Without an escape the result is
// a view into bytes_ and nothing is copied; with one it is a view into `scratch`, which the caller
// must then leave unchanged while using the text.
Result<std::string_view> Reader::read_string(std::string& scratch) {
  const std::size_t start = pos_;
  std::size_t run = start;  // first byte not yet copied into scratch
  bool escaped = false;
  scratch.clear();
  while (true) {
    while (pos_ < bytes_.size() && !kStringStops[static_cast<unsigned char>(bytes_[pos_])])
      ++pos_;
    if (pos_ == bytes_.size()) return std::unexpected(fault_here("EOF while parsing a string"));
    char c = bytes_[pos_];
    if (c == '"') {
      std::string_view text = bytes_.substr(start, pos_ - start);
      // Only the last run is still missing from scratch: for a\nb the "a" and the line feed were
      // added at the escape, and "b" is added here.
      if (escaped) {
        scratch.append(bytes_.substr(run, pos_ - run));
        text = scratch;
      }
      ++pos_;
      // Checked on the decoded text and after the closing quote is taken, so the fault points
      // behind the whole string and not at the bad byte.
      if (!utf8::is_valid(text)) return std::unexpected(fault_here("invalid unicode code point"));
      return text;
    }
    if (c != '\\') {
      // Taken before the fault is made, so that the offset includes the control character.
      ++pos_;
      return std::unexpected(fault_here(kControlInString));
    }
    // Saves the plain bytes before the backslash; the decoded character must come after them.
    scratch.append(bytes_.substr(run, pos_ - run));
    escaped = true;
    ++pos_;
    if (pos_ == bytes_.size()) return std::unexpected(fault_here("EOF while parsing a string"));
    switch (bytes_[pos_++]) {
      case '"':
        scratch.push_back('"');
        break;
      case '\\':
        scratch.push_back('\\');
        break;
      case '/':
        scratch.push_back('/');
        break;
      case 'b':
        scratch.push_back('\b');
        break;
      case 'f':
        scratch.push_back('\f');
        break;
      case 'n':
        scratch.push_back('\n');
        break;
      case 'r':
        scratch.push_back('\r');
        break;
      case 't':
        scratch.push_back('\t');
        break;
      case 'u': {
        auto first = read_hex_escape();
        if (!first) return std::unexpected(std::move(first.error()));
        char32_t code_point = *first;
        // A trailing surrogate cannot begin a pair, so it is refused before the search for a
        // second half.
        if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
          return std::unexpected(fault_here("lone leading surrogate in hex escape"));
        }
        if (code_point >= 0xD800 && code_point <= 0xDBFF) {
          // A leading surrogate must be followed at once by a trailing one.
          if (pos_ == bytes_.size())
            return std::unexpected(fault_here("EOF while parsing a string"));
          if (bytes_[pos_] != '\\')
            return std::unexpected(fault_at_peek("unexpected end of hex escape"));
          // A backslash as the last byte is a cut-off string rather than a wrong escape, so it
          // gets the end-of-input message.
          if (pos_ + 1 == bytes_.size()) {
            pos_ = bytes_.size();
            return std::unexpected(fault_here("EOF while parsing a string"));
          }
          if (bytes_[pos_ + 1] != 'u') {
            // The escape after the `\` is what refuses the surrogate pair.
            return std::unexpected(Fault{"unexpected end of hex escape", pos_ + 2});
          }
          pos_ += 2;
          auto second = read_hex_escape();
          if (!second) return std::unexpected(std::move(second.error()));
          if (*second < 0xDC00 || *second > 0xDFFF) {
            return std::unexpected(fault_here("lone leading surrogate in hex escape"));
          }
          code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*second - 0xDC00u);
        }
        utf8::append_code_point(scratch, code_point);
        break;
      }
      default:
        return std::unexpected(fault_here("invalid escape"));
    }
    // The next run starts behind the escape, which keeps its raw bytes out of scratch.
    run = pos_;
  }
}

Result<void> Reader::skip_string() {
  while (true) {
    while (pos_ < bytes_.size() && !kStringStops[static_cast<unsigned char>(bytes_[pos_])])
      ++pos_;
    if (pos_ == bytes_.size()) return std::unexpected(fault_here("EOF while parsing a string"));
    char c = bytes_[pos_];
    if (c != '"' && c != '\\') {
      // Inside a skipped value a control character is refused at the byte
      // before it, not at itself as in a string that is read.
      return std::unexpected(fault_here(kControlInString));
    }
    ++pos_;
    if (c == '"') return {};
    if (pos_ == bytes_.size()) return std::unexpected(fault_here("EOF while parsing a string"));
    switch (bytes_[pos_++]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u':
        // Only the syntax counts here: a skipped string is never decoded.
        if (auto digits = read_hex_escape(); !digits)
          return std::unexpected(std::move(digits.error()));
        break;
      default:
        return std::unexpected(fault_here("invalid escape"));
    }
  }
}

// Expects pos_ on a minus or a digit, as it reads that byte without a bounds check. The grammar is
// walked by hand while facts about the digits are gathered; integers that fit 64 bits then come
// from the significand, and other numbers from from_chars over the same text.
Result<Number> Reader::read_number() {
  const std::size_t start = pos_;
  bool negative = false;
  if (bytes_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ == bytes_.size()) return std::unexpected(fault_here("EOF while parsing a value"));
  const char first = bytes_[pos_++];
  std::uint64_t significand = 0;
  bool beyond_64_bits = false;
  bool nonzero = false;             // some digit before the exponent is not 0
  std::int64_t whole_digits = 1;    // digits before the point
  std::int64_t fraction_zeros = 0;  // zeros right after the point when the whole part is 0
  if (first == '0') {
    // A leading zero must stand alone: "01" is refused at the 1.
    if (is_digit(peek_byte())) return std::unexpected(fault_at_peek("invalid number"));
  } else if (first >= '1' && first <= '9') {
    nonzero = true;
    significand = static_cast<std::uint64_t>(first - '0');
    while (is_digit(peek_byte())) {
      auto digit = static_cast<std::uint64_t>(bytes_[pos_++] - '0');
      ++whole_digits;
      // Tests before multiplying whether significand * 10 + digit still fits. After
      // 1844674407370955161 a 5 gives exactly the largest 64-bit value and passes, while a 6 sets
      // the flag.
      if (!beyond_64_bits &&
          significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        beyond_64_bits = true;
      }
      // May wrap once the flag is set; the significand is not used after that, and unsigned
      // wrapping is well defined.
      significand = significand * 10 + digit;
    }
  } else {
    return std::unexpected(fault_here("invalid number"));
  }

  bool is_float = false;
  if (peek_byte() == '.') {
    ++pos_;
    is_float = true;
    if (!is_digit(peek_byte())) {
      return std::unexpected(
          fault_at_peek(peek_byte() < 0 ? "EOF while parsing a value" : "invalid number"));
    }
    // Zeros count only until the first other digit: 0.0025 gives 2. With a whole part other than
    // 0, nonzero is already set and the count stays 0.
    while (is_digit(peek_byte())) {
      if (bytes_[pos_++] != '0') {
        nonzero = true;
      } else if (!nonzero) {
        ++fraction_zeros;
      }
    }
  }

  std::int64_t exponent = 0;
  bool vanishes = false;  // an exponent beyond 32 bits that takes the value to zero
  if (peek_byte() == 'e' || peek_byte() == 'E') {
    ++pos_;
    is_float = true;
    bool positive_exponent = true;
    if (peek_byte() == '+' || peek_byte() == '-') positive_exponent = bytes_[pos_++] == '+';
    if (pos_ == bytes_.size()) return std::unexpected(fault_here("EOF while parsing a value"));
    char digit = bytes_[pos_++];
    if (!is_digit(digit)) return std::unexpected(fault_here("invalid number"));
    std::int32_t value = digit - '0';
    while (is_digit(peek_byte())) {
      int next = bytes_[pos_++] - '0';
      // The same test as for the significand, against the largest 32-bit exponent, 2147483647.
      if (value > (std::numeric_limits<std::int32_t>::max() - next) / 10) {
        // Only a nonzero number with a positive exponent is too large. 0e99999999999 and
        // 1e-99999999999 both come to zero, so their remaining digits are passed over to leave
        // pos_ behind the number.
        if (nonzero && positive_exponent) return std::unexpected(fault_here("number out of range"));
        while (is_digit(peek_byte()))
          ++pos_;
        vanishes = true;
        break;
      }
      value = value * 10 + next;
    }
    exponent = positive_exponent ? value : -static_cast<std::int64_t>(value);
  }

  Number number;
  if (!is_float && !beyond_64_bits) {
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (!negative) {
      number.unsigned_value = significand;
    } else if (significand == 0) {
      number.kind = Number::Kind::Float;  // -0 has no integer form
      number.float_value = -0.0;
    } else if (significand <= kMinMagnitude) {
      number.kind = Number::Kind::Negative;
      // 2^63 has no positive int64_t form, so the smallest value is named directly instead of
      // being made by negation.
      number.negative_value = significand == kMinMagnitude
                                  ? std::numeric_limits<std::int64_t>::min()
                                  : -static_cast<std::int64_t>(significand);
    } else {
      // Below -2^63 no 64-bit integer fits, so the value becomes a double and may be rounded.
      number.kind = Number::Kind::Float;
      number.float_value = -static_cast<double>(significand);
    }
    return number;
  }

  // Reached by numbers with a point or an exponent and by integers beyond 64 bits.
  number.kind = Number::Kind::Float;
  if (vanishes) {
    number.float_value = negative ? -0.0 : 0.0;
    return number;
  }
  const char* text = bytes_.data() + start;
  // from_chars ignores the locale and accepts the leading minus. When the result is out of range
  // it leaves float_value unchanged, which is why the branch below must set it.
  auto [end, ec] = std::from_chars(text, bytes_.data() + pos_, number.float_value);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double; which one follows from the power
    // of ten of the first significant digit.
    std::int64_t magnitude = (first != '0' ? whole_digits - 1 : -(fraction_zeros + 1)) + exponent;
    // 1e400 gives 1 - 1 + 400 = 400 and is refused. 0.001e-400 gives -(2 + 1) - 400 = -403 and
    // becomes zero with its sign kept.
    if (magnitude >= 0) return std::unexpected(fault_here("number out of range"));
    number.float_value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc{} || end != bytes_.data() + pos_) {
    return std::unexpected(fault_here("invalid number"));
  }
  return number;
}

// Walks the same grammar as read_number but computes no value, so range does not matter: 1e999
// passes here and is refused there. Input that ends inside the number is reported as "invalid
// number", not as an end of input.
Result<void> Reader::skip_number() {
  if (bytes_[pos_] == '-') ++pos_;
  int first = peek_byte();
  // Steps only over a byte that exists, so pos_ cannot pass the end; the fault below then points
  // behind the refused byte.
  if (first >= 0) ++pos_;
  if (first == '0') {
    if (is_digit(peek_byte())) return std::unexpected(fault_at_peek("invalid number"));
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek_byte()))
      ++pos_;
  } else {
    return std::unexpected(fault_here("invalid number"));
  }
  if (peek_byte() == '.') {
    ++pos_;
    if (!is_digit(peek_byte())) return std::unexpected(fault_at_peek("invalid number"));
    while (is_digit(peek_byte()))
      ++pos_;
  }
  if (peek_byte() == 'e' || peek_byte() == 'E') {
    ++pos_;
    if (peek_byte() == '+' || peek_byte() == '-') ++pos_;
    int digit = peek_byte();
    if (digit >= 0) ++pos_;
    if (!is_digit(digit)) return std::unexpected(fault_here("invalid number"));
    while (is_digit(peek_byte()))
      ++pos_;
  }
  return {};
}

Result<void> Reader::read_colon() {
  int c = peek_token();
  if (c == ':') {
    take();
    return {};
  }
  return std::unexpected(fault_at_peek(c < 0 ? "EOF while parsing an object" : "expected `:`"));
}

// Passes over one complete value, with `want` holding what may come next. For {"a":[1]} the depth
// goes 0, 1 at the brace, 2 at the bracket, then back to 1 and 0, where it returns with pos_ just
// behind the closing brace.
Result<void> Reader::skip_value() {
  // The open brackets are bits on a list rather than frames on the stack, so
  // that no nesting depth can exhaust the stack.
  std::size_t depth = 0;
  // Sets the bit for an object and clears it for a list. Clearing is needed because closing a
  // bracket only lowers depth and leaves its old bit behind. At depth 70 the bit is number 6 of
  // word 1.
  auto push = [&](bool object) {
    std::size_t word = depth / 64;
    if (word == open_.size()) open_.push_back(0);
    std::uint64_t bit = std::uint64_t{1} << (depth % 64);
    open_[word] = object ? (open_[word] | bit) : (open_[word] & ~bit);
    ++depth;
  };
  // Needs a depth of at least 1. The two states that call it are entered only while a bracket is
  // open.
  auto in_object = [&] { return (open_[(depth - 1) / 64] >> ((depth - 1) % 64)) & 1; };

  enum class Want { Value, FirstOrClose, CommaOrClose, Key };
  Want want = Want::Value;
  while (true) {
    switch (want) {
      case Want::Value: {
        int c = peek_token();
        Result<void> scalar;
        switch (c) {
          case -1:
            return std::unexpected(fault_at_peek("EOF while parsing a value"));
          case 'n':
            take();
            scalar = read_literal("ull");
            break;
          case 't':
            take();
            scalar = read_literal("rue");
            break;
          case 'f':
            take();
            scalar = read_literal("alse");
            break;
          case '"':
            take();
            scalar = skip_string();
            break;
          case '[':
          case '{':
            take();
            push(c == '{');
            want = Want::FirstOrClose;
            continue;
          default:
            if (c != '-' && !is_digit(c)) return std::unexpected(fault_at_peek("expected value"));
            scalar = skip_number();
        }
        if (!scalar) return scalar;
        // A scalar outside any bracket is the whole value; inside one, a comma or the closing
        // bracket must follow.
        if (depth == 0) return {};
        want = Want::CommaOrClose;
        continue;
      }
      case Want::FirstOrClose:
      case Want::CommaOrClose: {
        bool object = in_object();
        int c = peek_token();
        if (c == (object ? '}' : ']')) {
          take();
          if (--depth == 0) return {};
          want = Want::CommaOrClose;
          continue;
        }
        if (c < 0) {
          return std::unexpected(
              fault_at_peek(object ? "EOF while parsing an object" : "EOF while parsing a list"));
        }
        if (want == Want::CommaOrClose) {
          if (c != ',') {
            return std::unexpected(
                fault_at_peek(object ? "expected `,` or `}`" : "expected `,` or `]`"));
          }
          take();
          // Looked at here because the end of input after a comma has its own message for each
          // kind of container. A closing bracket after the comma passes this point and is refused
          // by the next state: "expected value" in a list, "key must be a string" in an object.
          if (peek_token() < 0) {
            return std::unexpected(fault_at_peek(object ? "EOF while parsing an object"
                                                        : "EOF while parsing a value"));
          }
        }
        want = object ? Want::Key : Want::Value;
        continue;
      }
      case Want::Key: {
        int c = peek_token();
        if (c != '"') {
          return std::unexpected(
              fault_at_peek(c < 0 ? "EOF while parsing an object" : "key must be a string"));
        }
        take();
        if (auto name = skip_string(); !name) return name;
        if (auto colon = read_colon(); !colon) return colon;
        want = Want::Value;
        continue;
      }
    }
  }
}

// Makes the fault for a value of the wrong kind. Scalars are read in full, so a malformed one
// yields its own syntax fault instead, and otherwise the offset lies behind the value. Lists and
// maps are named without being entered.
Fault Reader::invalid_type(std::string_view expected) {
  int c = peek_token();
  std::string found;
  Result<void> read;
  switch (c) {
    case 'n':
      take();
      read = read_literal("ull");
      found = "null";
      break;
    case 't':
      take();
      read = read_literal("rue");
      found = "boolean `true`";
      break;
    case 'f':
      take();
      read = read_literal("alse");
      found = "boolean `false`";
      break;
    case '"': {
      take();
      std::string scratch;
      auto text = read_string(scratch);
      // The text may be a view into scratch, so it must be described before this block ends.
      if (!text) return std::move(text.error());
      found = describe_string(*text);
      break;
    }
    case '[':
      // Named before its bracket is taken, so the fault points just before it.
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default: {
      if (c != '-' && !is_digit(c)) return fault_at_peek("expected value");
      auto number = read_number();
      if (!number) return std::move(number.error());
      found = describe_number(*number);
    }
  }
  if (!read) return std::move(read.error());
  return fault_here("invalid type: " + found + ", expected " + std::string(expected));
}

// `first` must be true only for the call right after the opening bracket. True leaves pos_ at the
// element for the caller to read or skip; false means the closing bracket was taken. For [1,2] the
// answers are true, true, false.
Result<bool> Reader::next_element(bool first) {
  int c = peek_token();
  if (c == ']') {
    take();
    return false;
  }
  if (c < 0) return std::unexpected(fault_at_peek("EOF while parsing a list"));
  // Whatever else stands here is left to the reader of the element, so "[,1]" fails there and not
  // in this method.
  if (first) return true;
  if (c != ',') return std::unexpected(fault_at_peek("expected `,` or `]`"));
  take();
  c = peek_token();
  if (c == ']') return std::unexpected(fault_at_peek("trailing comma"));
  if (c < 0) return std::unexpected(fault_at_peek("EOF while parsing a value"));
  return true;
}

// Works like next_element, but true also means that the key's opening quote was taken. The caller
// goes on with read_string, read_colon and then the value, in that order.
Result<bool> Reader::next_member(bool first) {
  int c = peek_token();
  if (c == '}') {
    take();
    return false;
  }
  if (c < 0) return std::unexpected(fault_at_peek("EOF while parsing an object"));
  if (!first) {
    if (c != ',') return std::unexpected(fault_at_peek("expected `,` or `}`"));
    take();
    c = peek_token();
    if (c == '}') return std::unexpected(fault_at_peek("trailing comma"));
    if (c < 0) return std::unexpected(fault_at_peek("EOF while parsing a value"));
  }
  // Reached both for the first key and for one after a comma, so the two cases share this test.
  if (c != '"') return std::unexpected(fault_at_peek("key must be a string"));
  take();
  return true;
}

// Called once the last expected element has been read, and accepts only the closing bracket. With
// two places, [1,2,3] is refused at the 3, and [1,2,] as a trailing comma.
Result<void> Reader::end_fixed_array() {
  int c = peek_token();
  if (c == ']') {
    take();
    return {};
  }
  if (c < 0) return std::unexpected(fault_at_peek("EOF while parsing a list"));
  if (c == ',') {
    take();
    c = peek_token();
    if (c == ']') return std::unexpected(fault_at_peek("trailing comma"));
    if (c < 0) return std::unexpected(fault_at_peek("EOF while parsing a value"));
  }
  // The first byte of an element that the array has no place for.
  return std::unexpected(fault_at_peek("trailing characters"));
}

Result<void> Reader::end_document() {
  // To be called after the outermost value, since the value readers stop behind it and do not look
  // at what follows.
  if (peek_token() >= 0) return std::unexpected(fault_at_peek("trailing characters"));
  return {};
}

}  // namespace qz::json
