#include "release/manifest_writer.h"

#include <cstdio>

namespace qz::release {
namespace {

// A JSON string: quotes, backslashes and control characters escaped, every
// other byte (UTF-8 included) as it is.
void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
          out += escape;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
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
    out += i == 0 ? "\n    {\"path\": " : ",\n    {\"path\": ";
    append_string(out, entry.path);
    out += ", \"sha256\": ";
    append_string(out, entry.sha256);
    out += ", \"size\": " + std::to_string(entry.size) + "}";
  }
  out += manifest.files.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return out;
}

}  // namespace qz::release
