// The manifest signature: one Ed25519 signature by the release key over the
// manifest's bytes exactly as fetched.
#pragma once

#include <expected>
#include <string_view>

#include "update/update_error.h"

namespace qz {

// Verifies `signature_text` (128 hexadecimal digits, R then S) over
// `manifest_bytes` under `release_key_text` (64 hexadecimal digits). Both texts
// may carry Unicode white space at either end, nowhere else. Every failure,
// whatever its cause, is UpdateError::NotSigned(). Keeps no state.
[[nodiscard]] std::expected<void, UpdateError> verify_manifest_signature(
    std::string_view manifest_bytes, std::string_view signature_text,
    std::string_view release_key_text);

}  // namespace qz
