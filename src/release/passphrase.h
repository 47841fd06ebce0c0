// Where the passphrase of an encrypted key file comes from: a file named on
// the command line, the environment variable, or the terminal. It is never
// an argument itself, where other users of the machine can read it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "release/problems.h"
#include "release/secret.h"

namespace qz::release {

inline constexpr const char* kPassphraseVariable = "QZ_RELEASE_KEY_PASSPHRASE";

// OpenSSL reads a passphrase into a buffer of 1024 bytes (its own command
// line too): a longer one could be written but never read back.
inline constexpr std::size_t kPassphraseLimit = 1023;

// What the command line says about the passphrase.
struct PassphraseSource {
  // --passphrase-file: its first line is the passphrase.
  std::optional<std::filesystem::path> file;
};

struct Passphrase {
  SecretBytes text{0};
  // Where it came from, as error lines name it ("QZ_RELEASE_KEY_PASSPHRASE").
  std::string origin;
};

// The passphrase of an existing encrypted key: the file when one is named,
// else the variable when it is set, else a prompt when stdin is a terminal.
// Refused: an empty or overlong passphrase, a file that cannot be read as a
// regular file, and no source at all (the line names every option).
[[nodiscard]] Checked<Passphrase> passphrase_for_key(const PassphraseSource& source,
                                                     const std::string& key_name);

// The passphrase for a new key: as above, but a prompt asks twice and both
// answers must match.
[[nodiscard]] Checked<Passphrase> passphrase_for_new_key(const PassphraseSource& source,
                                                         const std::string& key_name);

}  // namespace qz::release
