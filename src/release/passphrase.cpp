/*
 * Finds the passphrase of a key file by trying the named file, the environment variable and the
 * terminal in that order. The first source present decides: when its passphrase is refused or
 * cannot be read, the error goes back and no later source is tried. Each result passes through one
 * length check and carries an origin text for the error lines. A new key differs only on the
 * terminal, where two answers must agree.
 */
#include "release/passphrase.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/os.h"
#include "release/host_files.h"

namespace qz::release {
namespace {

// A passphrase file holds one line; anything far larger is not one.
constexpr std::size_t kPassphraseFileLimit = 64 * 1024;

constexpr const char* kOptions =
    "give --passphrase-file FILE, set QZ_RELEASE_KEY_PASSPHRASE, or run on a terminal";

// The text up to the first line end ("\n" or "\r\n"), in wiped memory.
SecretBytes first_line(const SecretBytes& bytes) {
  std::string_view text = bytes.text();
  // Without a '\n' the search gives npos, which min turns into the whole size. For "abc\r\n" the
  // end is 4, then 3 once the '\r' is dropped; a text starting with '\n' gives an empty line,
  // which checked() refuses.
  std::size_t end = std::min(text.find('\n'), text.size());
  if (end > 0 && text[end - 1] == '\r') --end;
  SecretBytes line(end);
  std::copy_n(bytes.span().begin(), end, line.span().begin());
  return line;
}

Checked<Passphrase> checked(Passphrase passphrase) {
  if (passphrase.text.span().empty()) {
    return problem("the passphrase from " + passphrase.origin +
                   " is empty; an encrypted key needs one");
  }
  // The limit itself passes: 1023 bytes are accepted, 1024 are refused.
  if (passphrase.text.span().size() > kPassphraseLimit) {
    return problem("the passphrase from " + passphrase.origin + " is longer than " +
                   std::to_string(kPassphraseLimit) + " bytes, more than OpenSSL reads");
  }
  return passphrase;
}

Checked<Passphrase> from_file(const std::filesystem::path& path) {
  const std::string name = os::path_to_display(path);
  auto file = host::read_secret_file(path, kPassphraseFileLimit);
  if (!file) return problem("cannot read passphrase file " + name + ": " + file.error().text);
  if (!file->regular) return problem("passphrase file " + name + " is not a regular file");
  // Warned about, not refused: the key's own access is what is enforced, and
  // a CI secret store may hand out files as it does.
  if (file->shared_access) {
    warn("passphrase file " + name + " may be read by others (" + *file->shared_access +
         "); make it owner-only: " + host::owner_only_command(name));
  }
  return checked({first_line(file->bytes), "--passphrase-file " + name});
}

// Nothing is returned only when the variable is unset. Set but empty, it gives an empty
// passphrase, which the callers pass to checked() and so refuse instead of going on to the
// terminal.
std::optional<Passphrase> from_environment() {
  const char* value = std::getenv(kPassphraseVariable);
  if (value == nullptr) return std::nullopt;
  SecretBytes text(std::strlen(value));
  std::memcpy(text.span().data(), value, text.span().size());
  return Passphrase{std::move(text), kPassphraseVariable};
}

Checked<Passphrase> from_terminal(const std::string& prompt) {
  auto line = host::read_terminal_line_unechoed(prompt);
  if (!line) return problem("cannot read the passphrase from the terminal: " + line.error().text);
  return checked({std::move(*line), "the terminal"});
}

}  // namespace

Checked<Passphrase> passphrase_for_key(const PassphraseSource& source,
                                       const std::string& key_name) {
  if (source.file) return from_file(*source.file);
  if (auto environment = from_environment()) return checked(std::move(*environment));
  if (host::stdin_is_terminal()) return from_terminal("passphrase of key file " + key_name + ": ");
  return problem("key file " + key_name + " is encrypted: " + kOptions);
}

Checked<Passphrase> passphrase_for_new_key(const PassphraseSource& source,
                                           const std::string& key_name) {
  if (source.file) return from_file(*source.file);
  if (auto environment = from_environment()) return checked(std::move(*environment));
  // Tested before any prompt, so that a run with piped input ends with the list of options instead
  // of a question.
  if (!host::stdin_is_terminal()) {
    return problem(std::string("keygen needs a passphrase to encrypt the key: ") + kOptions +
                   "; or ask for an unencrypted key with --unencrypted");
  }
  auto first = from_terminal("passphrase for the new key " + key_name + ": ");
  // An empty or overlong first answer ends here, before the second question.
  if (!first) return first;
  auto second = from_terminal("the same passphrase again: ");
  if (!second) return second;
  if (first->text.text() != second->text.text()) {
    return problem("the two passphrases differ; no key was written");
  }
  return first;
}

}  // namespace qz::release
