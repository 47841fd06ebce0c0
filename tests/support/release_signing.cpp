/*
 * Reads the test seed from its fixture file, signs manifests with it and serves each manifest
 * together with a signature over exactly the served bytes.
 */
#include "support/release_signing.h"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/http_server.h"
#include "support/test_support.h"
#include "update/hex.h"

namespace qz::test {

ed25519::Seed test_release_seed() {
  std::string text = read_file(std::filesystem::path(QZ_TEST_FIXTURES) / "keys/test_release.seed");
  // Two digits make one byte, so the cut drops a trailing line feed; a shorter text passes through
  // and fails the size check below.
  auto bytes = hex::decode(text.substr(0, 2 * ed25519::kSeedSize));
  ed25519::Seed seed{};
  if (!bytes || bytes->size() != seed.size()) {
    ADD_FAILURE() << "the seed fixture is not 64 hexadecimal digits";
    return seed;
  }
  std::copy(bytes->begin(), bytes->end(), seed.begin());
  return seed;
}

std::string signature_text(std::string_view manifest, const ed25519::Seed& seed) {
  return hex::encode(ed25519::sign(manifest, seed)) + "\n";
}

void serve_signed_manifest(HttpServer& server, const std::string& manifest) {
  server.route("/rel/manifest.json", 200, manifest);
  server.route("/rel/manifest.json.sig", 200, signature_text(manifest));
}

}  // namespace qz::test
