// Release key files: the Ed25519 private key as a PKCS#8 PEM file, the form
// `openssl genpkey -algorithm ed25519` writes, optionally encrypted.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "release/passphrase.h"
#include "release/problems.h"
#include "release/secret.h"

namespace qz::release {

// A PEM private key is well under a kilobyte; anything far larger is not one.
inline constexpr std::size_t kKeyFileLimit = 64 * 1024;

// Reads the private seed from a key file. Refused, each with one line of
// text: a file that group or others may access in any way (loose
// permissions), anything but a regular file, anything but an Ed25519 private
// key in PEM form, an encrypted key without a passphrase from `source`, and
// a wrong passphrase. The passphrase is asked for only when the key is
// encrypted. Every form OpenSSL reads is read, the older PBKDF2 files too.
[[nodiscard]] Checked<SecretSeed> read_key_file(const std::filesystem::path& path,
                                                const PassphraseSource& source);

// Whether `bytes` hold the Ed25519 private key whose public key text (see
// public_key_text) is `public_key`, in any form a key is commonly kept in:
// PEM in any line ends and with anything around it, PKCS#8 DER, or the
// 32-byte seed (or the 64 bytes of seed and public key) as raw bytes or as
// hexadecimal text, blanks and line ends allowed. An encrypted PEM key is
// not decrypted (nothing asks for a passphrase here).
[[nodiscard]] bool holds_private_key(std::span<const std::byte> bytes,
                                     const std::string& public_key);

// Writes a new key file, owner-only, never over an existing one: encrypted
// with `passphrase` (PKCS#8, scrypt and AES-256-CBC) when one is given,
// unencrypted PKCS#8 only when none is.
[[nodiscard]] Checked<void> write_new_key_file(const std::filesystem::path& path,
                                               const SecretSeed& seed,
                                               const Passphrase* passphrase);

}  // namespace qz::release
