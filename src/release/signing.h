// Release keys and manifest signatures in the texts the launcher reads.
#pragma once

#include <string>
#include <string_view>

#include "release/secret.h"

namespace qz::release {

// A new private seed from the system's random source.
SecretSeed new_seed();

// The public key as the launcher's release key text takes it (and
// -DQZ_RELEASE_KEY): 64 lowercase hexadecimal digits, no line feed.
std::string public_key_text(const SecretSeed& seed);

// The signature file for exactly these manifest bytes: 128 lowercase
// hexadecimal digits (R then S) and a line feed.
std::string signature_file_text(std::string_view manifest_bytes, const SecretSeed& seed);

}  // namespace qz::release
