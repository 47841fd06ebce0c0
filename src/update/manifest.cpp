#include "update/manifest.h"

#include <algorithm>
#include <array>
#include <limits>

#include "update/json_reader.h"
#include "update/manifest_path.h"

namespace qz {
namespace {

using json::Fault;
using json::Reader;
template <class T>
using Result = json::Result<T>;

// The reader and one buffer for decoding escaped strings, reused throughout.
struct Context {
  Reader reader;
  std::string scratch;
};

std::unexpected<Fault> eof_in_value(const Reader& reader) {
  return std::unexpected(reader.fault_at_peek("EOF while parsing a value"));
}

Result<void> read_text(Context& context, std::string& out) {
  Reader& reader = context.reader;
  int c = reader.peek_token();
  if (c < 0) return eof_in_value(reader);
  if (c != '"') return std::unexpected(reader.invalid_type("a string"));
  reader.take();
  auto text = reader.read_string(context.scratch);
  if (!text) return std::unexpected(std::move(text.error()));
  out.assign(*text);
  return {};
}

Result<std::uint64_t> read_unsigned(Context& context, std::uint64_t max,
                                    std::string_view expected) {
  Reader& reader = context.reader;
  int c = reader.peek_token();
  if (c < 0) return eof_in_value(reader);
  if (c != '-' && (c < '0' || c > '9')) return std::unexpected(reader.invalid_type(expected));
  auto number = reader.read_number();
  if (!number) return std::unexpected(std::move(number.error()));
  using Kind = json::Number::Kind;
  if (number->kind == Kind::Unsigned && number->unsigned_value <= max) {
    return number->unsigned_value;
  }
  std::string found = json::describe_number(*number);
  std::string_view problem = number->kind == Kind::Float ? "invalid type: " : "invalid value: ";
  return std::unexpected(
      reader.fault_here(std::string(problem) + found + ", expected " + std::string(expected)));
}

// A record read from either form: an object with its fields by name, or an
// array with its fields by position.
template <class Record>
Result<void> read_record(Context& context, typename Record::Value& out) {
  Reader& reader = context.reader;
  constexpr auto& fields = Record::kFields;
  int c = reader.peek_token();
  if (c < 0) return eof_in_value(reader);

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
      if (auto field = Record::read_field(context, index, out); !field) return field;
    }
    return reader.end_fixed_array();
  }

  if (c == '{') {
    reader.take();
    unsigned seen = 0;
    for (bool first = true;; first = false) {
      auto more = reader.next_member(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto name = reader.read_string(context.scratch);
      if (!name) return std::unexpected(std::move(name.error()));
      auto known = std::find(fields.begin(), fields.end(), *name);
      if (known == fields.end()) {
        if (auto colon = reader.read_colon(); !colon) return colon;
        if (auto skipped = reader.skip_value(); !skipped) return skipped;
        continue;
      }
      auto index = static_cast<std::size_t>(known - fields.begin());
      if (seen & (1u << index)) {
        // Refused on the name alone: the second value is never looked at.
        return std::unexpected(
            reader.fault_here("duplicate field `" + std::string(fields[index]) + "`"));
      }
      if (auto colon = reader.read_colon(); !colon) return colon;
      if (auto field = Record::read_field(context, index, out); !field) return field;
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

struct EntryRecord {
  using Value = Entry;
  static constexpr std::string_view kName = "struct Entry";
  static constexpr std::array<std::string_view, 3> kFields = {"path", "sha256", "size"};

  static Result<void> read_field(Context& context, std::size_t index, Entry& entry) {
    switch (index) {
      case 0:
        return read_text(context, entry.path);
      case 1:
        return read_text(context, entry.sha256);
      default: {
        auto size = read_unsigned(context, std::numeric_limits<std::uint64_t>::max(), "u64");
        if (!size) return std::unexpected(std::move(size.error()));
        entry.size = *size;
        return {};
      }
    }
  }
};

Result<void> read_files(Context& context, std::vector<Entry>& files) {
  Reader& reader = context.reader;
  int c = reader.peek_token();
  if (c < 0) return eof_in_value(reader);
  if (c != '[') return std::unexpected(reader.invalid_type("a sequence"));
  reader.take();
  for (bool first = true;; first = false) {
    auto more = reader.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    Entry& entry = files.emplace_back();
    if (auto read = read_record<EntryRecord>(context, entry); !read) return read;
  }
}

struct ManifestRecord {
  using Value = Manifest;
  static constexpr std::string_view kName = "struct Manifest";
  static constexpr std::array<std::string_view, 4> kFields = {"version", "protocol", "game",
                                                              "files"};

  static Result<void> read_field(Context& context, std::size_t index, Manifest& manifest) {
    switch (index) {
      case 0:
        return read_text(context, manifest.version);
      case 1: {
        auto protocol = read_unsigned(context, std::numeric_limits<std::uint32_t>::max(), "u32");
        if (!protocol) return std::unexpected(std::move(protocol.error()));
        manifest.protocol = static_cast<std::uint32_t>(*protocol);
        return {};
      }
      case 2:
        return read_text(context, manifest.game);
      default:
        return read_files(context, manifest.files);
    }
  }
};

constexpr std::array<bool, 256> kHexDigits = [] {
  std::array<bool, 256> digits{};
  for (unsigned char c : std::string_view("0123456789abcdefABCDEF"))
    digits[c] = true;
  return digits;
}();

bool is_digest_text(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return kHexDigits[static_cast<unsigned char>(c)];
         });
}

}  // namespace

std::expected<Manifest, UpdateError> parse_manifest(std::string_view bytes) {
  Context context{Reader(bytes), {}};
  Manifest manifest;
  auto read = read_record<ManifestRecord>(context, manifest);
  if (read) read = context.reader.end_document();
  if (!read) {
    return std::unexpected(UpdateError::BadManifest(read.error().message + " at " +
                                                    context.reader.position(read.error().stop)));
  }

  for (const Entry& entry : manifest.files) {
    if (auto accepted = check_manifest_path(entry.path); !accepted) {
      return std::unexpected(accepted.error());
    }
    if (!is_digest_text(entry.sha256)) {
      return std::unexpected(UpdateError::BadManifest("sha256 of " + entry.path));
    }
  }
  // Byte for byte: no case folding, no separator normalisation.
  bool game_listed = std::any_of(manifest.files.begin(), manifest.files.end(),
                                 [&](const Entry& entry) { return entry.path == manifest.game; });
  if (!game_listed) {
    return std::unexpected(UpdateError::BadManifest(manifest.game + " is not among the files"));
  }
  return manifest;
}

}  // namespace qz
