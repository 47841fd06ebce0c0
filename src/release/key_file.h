// Release key files: the Ed25519 private key as a PKCS#8 PEM file, the form
// `openssl genpkey -algorithm ed25519` writes, optionally encrypted.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "release/problems.h"
#include "release/secret.h"

namespace qz::release {

// The environment variable that holds the passphrase of an encrypted key
// file. A passphrase is never taken from the command line, where other
// users of the machine can read it.
inline constexpr const char* kPassphraseVariable = "QZ_RELEASE_KEY_PASSPHRASE";

// Reads the private seed from a key file. Refused, each with one line of
// text: a file that group or others may access in any way (loose
// permissions), anything but a regular file, anything but an Ed25519 private
// key in PEM form, an encrypted key without the passphrase variable set, and
// a wrong passphrase.
[[nodiscard]] Checked<SecretSeed> read_key_file(const std::filesystem::path& path);

// Writes a new key file, owner-only, never over an existing one. Encrypted
// with `passphrase` when one is given.
[[nodiscard]] Checked<void> write_new_key_file(const std::filesystem::path& path,
                                               const SecretSeed& seed,
                                               const std::optional<std::string>& passphrase);

// The passphrase variable's value, when set and not empty.
[[nodiscard]] std::optional<std::string> passphrase_from_environment();

}  // namespace qz::release
