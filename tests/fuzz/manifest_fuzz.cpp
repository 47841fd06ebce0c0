// Feeds arbitrary bytes to parse_manifest. Beyond not crashing, every
// accepted manifest must hold the record's invariants, and every reading
// fault must point at a place inside the document.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unordered_set>

#include "platform/os.h"
#include "platform/utf8.h"
#include "update/digest.h"
#include "update/install_layout.h"
#include "update/manifest.h"
#include "update/manifest_path.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "invariant broken: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

bool is_launcher_name(std::string_view path) {
  return qz::install_layout::is_launcher_name(path, qz::os::native_name_folding());
}

void check_accepted(const qz::Manifest& manifest) {
  bool game_listed = false;
  std::unordered_set<std::string> keys;
  for (const qz::Entry& entry : manifest.files) {
    if (!qz::check_manifest_path(entry.path)) fail("unsafe path accepted", entry.path);
    if (is_launcher_name(entry.path)) fail("launcher's own name accepted", entry.path);
    if (!keys.insert(qz::manifest_path_key(entry.path, qz::os::native_name_folding())).second) {
      fail("one file listed twice", entry.path);
    }
    if (!qz::is_digest_text(entry.sha256)) fail("malformed digest accepted", entry.sha256);
    if (!qz::utf8::is_valid(entry.path)) fail("path not UTF-8", entry.path);
    game_listed = game_listed || entry.path == manifest.game;
  }
  if (!game_listed) fail("game not among the files", manifest.game);
  if (!qz::utf8::is_valid(manifest.version)) fail("version not UTF-8", manifest.version);
}

// " at line {} column {}" must name a line of the document and a column
// within it (column 0 only where nothing of the line was read).
void check_position(std::string_view document, const std::string& text) {
  std::size_t at = text.rfind(" at line ");
  if (at == std::string::npos) fail("reading fault without position", text);
  unsigned long long line = 0, column = 0;
  if (std::sscanf(text.c_str() + at, " at line %llu column %llu", &line, &column) != 2 ||
      line == 0) {
    fail("malformed position", text);
  }
  std::size_t start = 0;
  for (unsigned long long l = 1; l < line; ++l) {
    std::size_t feed = document.find('\n', start);
    if (feed == std::string_view::npos) fail("line beyond the document", text);
    start = feed + 1;
  }
  std::size_t end = document.find('\n', start);
  std::size_t length = (end == std::string_view::npos ? document.size() : end) - start;
  if (column > length) fail("column beyond its line", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view document(reinterpret_cast<const char*>(data), size);
  auto result = qz::parse_manifest(document);
  if (result) {
    check_accepted(*result);
    return 0;
  }
  const qz::UpdateError& error = result.error();
  switch (error.kind()) {
    case qz::UpdateError::Kind::UnsafePath:
      // A path the path check accepts is refused only for being one of the
      // launcher's own names.
      if (qz::check_manifest_path(error.text()) && !is_launcher_name(error.text())) {
        fail("safe path refused", error.text());
      }
      break;
    case qz::UpdateError::Kind::BadManifest: {
      // Faults found after reading name an entry or the game, not a place.
      const std::string& text = error.text();
      if (text.starts_with("sha256 of ") || text.ends_with(" is not among the files") ||
          text.ends_with(" names the same file as an earlier entry") ||
          text.ends_with(" is not a name Windows starts as written")) {
        break;
      }
      check_position(document, text);
      break;
    }
    default:
      fail("unexpected error kind", error.message());
  }
  return 0;
}
