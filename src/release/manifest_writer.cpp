/*
 * Builds the whole manifest document by appending to one string: text values go through the JSON
 * quoting helper, numbers are written bare.
 */
#include "release/manifest_writer.h"

#include "update/json_escape.h"

namespace qz::release {
namespace {

void append_string(std::string& out, std::string_view text) {
  json::append_quoted(out, text, json::StringEscape::document);
}

}  // namespace

std::string manifest_json(const Manifest& manifest) {
  std::string out = "{\n  \"version\": ";
  append_string(out, manifest.version);
  out += ",\n  \"protocol\": " + std::to_string(manifest.protocol) + ",\n  \"game\": ";
  append_string(out, manifest.game);
  out += ",\n  \"files\": [";
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const Entry& entry = manifest.files[i];
    // The comma goes before every entry but the first, so none trails the last.
    out += i == 0 ? "\n    {\"path\": " : ",\n    {\"path\": ";
    append_string(out, entry.path);
    out += ", \"sha256\": ";
    append_string(out, entry.sha256);
    out += ", \"size\": " + std::to_string(entry.size) + "}";
  }
  // With no entries the bracket closes at once, as [].
  out += manifest.files.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return out;
}

}  // namespace qz::release
