#include "update/json_record.h"

namespace qz::json {

Fault eof_in_value(const Reader& reader) {
  return reader.fault_at_peek("EOF while parsing a value");
}

Fault duplicate_field(Reader& reader, std::string_view name) {
  // The blanks between the name and its colon are passed over first, so the
  // fault points at the last of them (at the closing quote when there are
  // none).
  (void)reader.peek_token();  // only its skipping of blanks is wanted here
  return reader.fault_here("duplicate field `" + std::string(name) + "`");
}

Result<void> read_text(RecordSource& source, std::string& out) {
  Reader& reader = source.reader;
  int c = reader.peek_token();
  if (c < 0) return std::unexpected(eof_in_value(reader));
  if (c != '"') return std::unexpected(reader.invalid_type("a string"));
  reader.take();
  auto text = reader.read_string(source.scratch);
  if (!text) return std::unexpected(std::move(text.error()));
  out.assign(*text);
  return {};
}

Result<std::uint64_t> read_unsigned(RecordSource& source, std::uint64_t max,
                                    std::string_view expected) {
  Reader& reader = source.reader;
  int c = reader.peek_token();
  if (c < 0) return std::unexpected(eof_in_value(reader));
  if (c != '-' && (c < '0' || c > '9')) return std::unexpected(reader.invalid_type(expected));
  auto number = reader.read_number();
  if (!number) return std::unexpected(std::move(number.error()));
  if (number->kind == Number::Kind::Unsigned && number->unsigned_value <= max) {
    return number->unsigned_value;
  }
  std::string found = describe_number(*number);
  std::string_view problem =
      number->kind == Number::Kind::Float ? "invalid type: " : "invalid value: ";
  return std::unexpected(
      reader.fault_here(std::string(problem) + found + ", expected " + std::string(expected)));
}

}  // namespace qz::json
