/*
 * Turns file contents into the pieces of a release: entries, block indexes, manifest text and
 * staged bodies. entry_for takes digest and size from the content itself; stage_body and
 * block_index_for take an entry and bytes separately and do not compare them here, so the caller
 * must pass a matching pair. stage_body stops at the first step that fails and returns its error.
 */
#include "support/release_builders.h"

#include <vector>

#include "update/block_index.h"
#include "update/digest.h"
#include "update/install_layout.h"
#include "update/partial_body.h"
#include "update/staging.h"

namespace qz::test {

std::expected<void, UpdateError> stage_body(const std::filesystem::path& install_dir,
                                            const Entry& entry, std::string_view body,
                                            os::FileMode mode) {
  auto partial = PartialBody::open(install_dir, entry, mode);
  if (!partial) return std::unexpected(partial.error());
  if (auto restarted = partial->restart(""); !restarted) return restarted;
  if (auto appended = partial->append(body); !appended) return appended;
  if (auto kept = partial->keep(); !kept) return kept;
  auto staged = prepare_staged_path(install_dir, entry);
  if (!staged) return std::unexpected(staged.error());
  // The kept body is located by digest and mode, so `mode` must be the one given to
  // PartialBody::open above.
  if (auto moved =
          os::rename_replacing(install_layout::kept_body(install_dir, entry.sha256, mode), *staged);
      !moved) {
    return std::unexpected(UpdateError::from_os(moved.error()));
  }
  return {};
}

Entry entry_for(std::string path, std::string_view content) {
  return Entry{std::move(path), sha256_text(content), content.size()};
}

std::string block_index_for(const Entry& entry, std::string_view content) {
  std::vector<Chunk> chunks;
  // The callback fills `chunks` by reference while content is fed in, so the list is read only
  // after finish().
  Chunker chunker(kChunkParams, [&](const Chunk& chunk) { chunks.push_back(chunk); });
  chunker.add(content);
  chunker.finish();
  return write_block_index(entry, kChunkParams, chunks);
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // The backslash goes in before the character it escapes: a"b becomes "a\"b".
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string manifest_json(std::string_view version, std::string_view game,
                          const std::vector<ReleaseFile>& files, std::string_view extra) {
  std::string json = "{\n  \"version\": " + json_string(version) + ",\n  \"protocol\": 1,\n";
  json += "  \"game\": " + json_string(game) + ",\n";
  // `extra` is inserted raw: complete members, quoted by the caller, without a trailing comma,
  // since one is added here.
  if (!extra.empty()) json += "  " + std::string(extra) + ",\n";
  json += "  \"files\": [";
  for (std::size_t i = 0; i < files.size(); ++i) {
    json += i ? ",\n    " : "\n    ";
    json += "{\"path\": " + json_string(files[i].path) + ", \"sha256\": \"" +
            sha256_text(files[i].content) +
            "\", \"size\": " + std::to_string(files[i].content.size()) + "}";
  }
  return json + "\n  ]\n}\n";
}

}  // namespace qz::test
