// Binding JSON documents to records: a record is read from an object, its
// fields by name, or from an array, its fields by position. What the record
// holds is the caller's; this file knows only the two forms and their faults.
//
// A record type R provides:
//   using Value = ...;                                  the record filled in
//   static constexpr std::string_view kName;            "struct Entry"
//   static constexpr std::array<std::string_view, N> kFields;  declaration order
//   static Result<void> read_field(RecordSource&, std::size_t index, Value&);
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "update/json_reader.h"

namespace qz::json {

// The reader and one buffer for decoding escaped strings, reused throughout.
struct RecordSource {
  Reader reader;
  std::string scratch;
};

// A field that is a JSON string; expected "a string".
[[nodiscard]] Result<void> read_text(RecordSource& source, std::string& out);

// A field that is a JSON integer from 0 to `max`; `expected` names the type
// ("u32", "u64").
[[nodiscard]] Result<std::uint64_t> read_unsigned(RecordSource& source, std::uint64_t max,
                                                  std::string_view expected);

// The fault for the end of the document where a value belongs.
[[nodiscard]] Fault eof_in_value(const Reader& reader);

// The fault for a member named like a field that was already read, refused
// on the name alone: its value is never looked at.
[[nodiscard]] Fault duplicate_field(Reader& reader, std::string_view name);

template <class Record>
[[nodiscard]] Result<void> read_record(RecordSource& source, typename Record::Value& out) {
  Reader& reader = source.reader;
  constexpr auto& fields = Record::kFields;
  static_assert(fields.size() <= 32, "seen fields are bits of one word");
  int c = reader.peek_token();
  if (c < 0) return std::unexpected(eof_in_value(reader));

  if (c == '[') {
    reader.take();
    for (std::size_t index = 0; index < fields.size(); ++index) {
      auto more = reader.next_element(index == 0);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) {
        return std::unexpected(reader.fault_here(
            "invalid length " + std::to_string(index) + ", expected " + std::string(Record::kName) +
            " with " + std::to_string(fields.size()) + " elements"));
      }
      if (auto field = Record::read_field(source, index, out); !field) return field;
    }
    return reader.end_fixed_array();
  }

  if (c == '{') {
    reader.take();
    std::uint32_t seen = 0;
    for (bool first = true;; first = false) {
      auto more = reader.next_member(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto name = reader.read_string(source.scratch);
      if (!name) return std::unexpected(std::move(name.error()));
      auto known = std::find(fields.begin(), fields.end(), *name);
      if (known == fields.end()) {
        if (auto colon = reader.read_colon(); !colon) return colon;
        if (auto skipped = reader.skip_value(); !skipped) return skipped;
        continue;
      }
      auto index = static_cast<std::size_t>(known - fields.begin());
      if (seen & (1u << index)) return std::unexpected(duplicate_field(reader, fields[index]));
      if (auto colon = reader.read_colon(); !colon) return colon;
      if (auto field = Record::read_field(source, index, out); !field) return field;
      seen |= 1u << index;
    }
    for (std::size_t index = 0; index < fields.size(); ++index) {
      if (!(seen & (1u << index))) {
        return std::unexpected(
            reader.fault_here("missing field `" + std::string(fields[index]) + "`"));
      }
    }
    return {};
  }

  return std::unexpected(reader.invalid_type(Record::kName));
}

// A field that is a JSON array of records, possibly empty; expected "a
// sequence". Each element is read into `value`, one object for them all,
// and then handed to `on_each` (Result<void>(typename Record::Value&)),
// whose fault ends the walk: a list of any length reads in the memory of
// one record unless `on_each` keeps them.
template <class Record, class OnEach>
[[nodiscard]] Result<void> for_each_record(RecordSource& source, typename Record::Value& value,
                                           OnEach&& on_each) {
  Reader& reader = source.reader;
  int c = reader.peek_token();
  if (c < 0) return std::unexpected(eof_in_value(reader));
  if (c != '[') return std::unexpected(reader.invalid_type("a sequence"));
  reader.take();
  for (bool first = true;; first = false) {
    auto more = reader.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    if (auto read = read_record<Record>(source, value); !read) return read;
    if (auto taken = on_each(value); !taken) return taken;
  }
}

// A field that is a JSON array of records, possibly empty, each kept in
// `out`; expected "a sequence".
template <class Record>
[[nodiscard]] Result<void> read_records(RecordSource& source,
                                        std::vector<typename Record::Value>& out) {
  typename Record::Value value{};
  return for_each_record<Record>(source, value, [&out](typename Record::Value& read) {
    out.push_back(std::move(read));
    return Result<void>();
  });
}

}  // namespace qz::json
