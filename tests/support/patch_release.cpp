/*
 * Makes a pack in two versions, installs one as release 1 and serves the other as signed release
 * 2. Both sides take their manifest from pack_release, so digests and sizes come from the bytes
 * written or served. publish_pack_release returns the entry from which serve_block_index derives
 * its route.
 */
#include "support/patch_release.h"

#include <utility>

#include "support/release_builders.h"
#include "support/release_signing.h"
#include "support/test_support.h"
#include "update/block_index.h"

namespace qz::test {

PackVersions pack_changed_twice(std::uint32_t seed) {
  PackVersions versions;
  versions.old_pack = random_bytes(kIndexedFileSize + 256 * 1024, seed);
  versions.new_pack = versions.old_pack;
  // Each replacement is as long as what it overwrites, so the size and all later offsets stay:
  // 200000 to 229999 and 1000000 to 1029999 are redrawn.
  versions.new_pack.replace(200000, 30000, random_bytes(30000, seed + 1));
  versions.new_pack.replace(1000000, 30000, random_bytes(30000, seed + 2));
  return versions;
}

std::string pack_release(std::string_view version, const std::string& pack, std::string_view path) {
  return manifest_json(version, "game.sh",
                       {{"game.sh", std::string(kPackGame)}, {std::string(path), pack}});
}

void install_pack_release(const std::filesystem::path& dir, const std::string& pack) {
  write_file(dir / "game.sh", kPackGame, true);
  write_file(dir / "data/pack.bin", pack);
  write_file(dir / "installed.json", pack_release("1", pack));
}

Entry publish_pack_release(HttpServer& server, const std::string& pack, RangedFile file,
                           std::string_view path) {
  serve_signed_manifest(server, pack_release("2", pack, path));
  // Overrides any body the caller set, so the manifest and the served bytes agree.
  file.body = pack;
  if (file.etag.empty()) file.etag = "\"v2\"";
  server.serve_ranged("/rel/" + std::string(path), file);
  return entry_for(std::string(path), pack);
}

void serve_block_index(HttpServer& server, const Entry& entry, std::string index) {
  server.route("/rel/" + block_index_path(entry), 200, std::move(index));
}

}  // namespace qz::test
