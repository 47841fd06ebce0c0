// Signatures made with the test release key, for tests that publish
// releases.
#pragma once

#include <string>
#include <string_view>

#include "platform/ed25519.h"

namespace qz::test {

class HttpServer;

// The private seed of tests/fixtures/keys/test_release.pub.
ed25519::Seed test_release_seed();

// A signature file for `manifest`: 128 lowercase hex digits and a line feed.
std::string signature_text(std::string_view manifest,
                           const ed25519::Seed& seed = test_release_seed());

// Serves `manifest` at /rel/manifest.json and its signature beside it.
void serve_signed_manifest(HttpServer& server, const std::string& manifest);

}  // namespace qz::test
