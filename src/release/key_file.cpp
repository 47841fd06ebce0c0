// Key files through OpenSSL's PEM and PKCS#8 code, so that keys made or
// inspected with the openssl command line are the same files.
#include "release/key_file.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/os.h"
#include "release/host_files.h"
#include "release/signing.h"

namespace qz::release {
namespace fs = std::filesystem;

namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The key derivation of new encrypted key files: scrypt, as
// `openssl pkcs8 -topk8 -scrypt` writes it (PKCS#8 with PBES2), rather than
// PBKDF2: every guess costs 16 MiB of memory as well as time, which is what
// makes guessing on graphics cards and custom hardware expensive. N = 2^14 is
// the largest N at r = 8 that OpenSSL's own reader accepts (its scrypt memory
// cap of 32 MiB refuses N = 2^15, measured with openssl 3.0), so p = 5 raises
// the cost instead: OWASP lists N = 2^14, r = 8, p = 5 as equal in strength to
// its first choice N = 2^17, r = 8, p = 1. Measured: about 0.5 s to write or
// read a key on an idle core (2.5 s on a loaded 2-core machine); the key is
// read once per command.
constexpr std::uint64_t kScryptN = std::uint64_t{1} << 14;
constexpr std::uint64_t kScryptR = 8;
constexpr std::uint64_t kScryptP = 5;
constexpr int kSaltBytes = 16;

struct Pkcs8InfoFree {
  void operator()(PKCS8_PRIV_KEY_INFO* info) const { PKCS8_PRIV_KEY_INFO_free(info); }
};
struct X509SigFree {
  void operator()(X509_SIG* sig) const { X509_SIG_free(sig); }
};
struct AlgorFree {
  void operator()(X509_ALGOR* algor) const { X509_ALGOR_free(algor); }
};

// OpenSSL asks for the passphrase only when the key is encrypted; it is
// fetched then, so that an unencrypted key never prompts.
struct PassphraseRequest {
  const PassphraseSource* source = nullptr;
  const std::string* key_name = nullptr;
  bool asked = false;
  std::optional<Passphrase> passphrase;
  Problems problems;
};

int passphrase_callback(char* buffer, int size, int /*rwflag*/, void* user) {
  auto* request = static_cast<PassphraseRequest*>(user);
  if (!request->asked) {
    request->asked = true;
    auto passphrase = passphrase_for_key(*request->source, *request->key_name);
    if (!passphrase) {
      request->problems = std::move(passphrase.error());
      return -1;
    }
    request->passphrase = std::move(*passphrase);
  }
  if (!request->passphrase) return -1;
  auto text = request->passphrase->text.span();
  if (text.size() > static_cast<std::size_t>(size)) return -1;
  std::memcpy(buffer, text.data(), text.size());
  return static_cast<int>(text.size());
}

std::string display(const fs::path& path) {
  return os::path_to_display(path);
}

// Refuses to decrypt: OpenSSL's own default would ask on the terminal.
int no_passphrase(char* /*buffer*/, int /*size*/, int /*rwflag*/, void* /*user*/) {
  return -1;
}

bool seed_gives(std::span<const std::byte> bytes, const std::string& public_key) {
  SecretSeed seed;
  if (bytes.size() < seed.bytes().size()) return false;
  std::memcpy(seed.bytes().data(), bytes.data(), seed.bytes().size());
  return public_key_text(seed) == public_key;
}

bool key_gives(EVP_PKEY* key, const std::string& public_key) {
  if (key == nullptr || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) return false;
  SecretSeed seed;
  std::size_t length = seed.bytes().size();
  if (EVP_PKEY_get_raw_private_key(key, reinterpret_cast<unsigned char*>(seed.bytes().data()),
                                   &length) != 1 ||
      length != seed.bytes().size()) {
    return false;
  }
  return public_key_text(seed) == public_key;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes that hexadecimal text with blanks and line ends stands for; an
// empty buffer for anything else.
SecretBytes from_hex(std::string_view text) {
  // The longest form looked for (64 bytes) with room for blanks.
  constexpr std::size_t kLongest = 1024;
  if (text.size() > kLongest) return SecretBytes(0);
  SecretBytes bytes(text.size() / 2);
  std::size_t size = 0;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    int value = hex_value(c);
    if (value < 0) return SecretBytes(0);
    if (high < 0) {
      high = value;
    } else {
      bytes.span()[size++] = static_cast<std::byte>(high * 16 + value);
      high = -1;
    }
  }
  if (high >= 0) return SecretBytes(0);
  bytes.shrink(size);
  return bytes;
}

// Creates `path` for its owner alone and writes `bytes`. Fails with the
// system's "exists" error (see host::already_exists) when anything, a link
// included, stands at `path`: a key file is never replaced.
os::OsResult<void> write_new_secret_file(const fs::path& path, std::span<const std::byte> bytes) {
  auto file = os::WriteFile::open(path, os::WriteStart::create_new, os::FileMode::owner_only);
  if (!file) return std::unexpected(std::move(file.error()));
  auto written =
      file->write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  auto closed = file->close();
  if (written) written = std::move(closed);
  if (!written) {
    // A key file cut short would look like a key; never leave one.
    (void)os::remove_file(path);  // best effort: the write error is what matters
    return std::unexpected(std::move(written.error()));
  }
  return {};
}

}  // namespace

bool holds_private_key(std::span<const std::byte> bytes, const std::string& public_key) {
  // The seed, then the seed and the public key (libsodium's secret key).
  auto is_seed_form = [&](std::span<const std::byte> raw) {
    return (raw.size() == 32 || raw.size() == 64) && seed_gives(raw, public_key);
  };
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (is_seed_form(bytes) || is_seed_form(from_hex(text).span())) return true;
  if (bytes.empty() || bytes.size() > kKeyFileLimit) return false;
  bool found = false;
  if (text.find("-----BEGIN") != std::string_view::npos) {
    Bio bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    // Every private key block in turn, whatever else the file holds.
    while (bio && !found) {
      Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
      if (!key) break;
      found = key_gives(key.get(), public_key);
    }
  }
  if (!found && bytes.front() == std::byte{0x30}) {
    // DER begins with a SEQUENCE.
    const auto* der = reinterpret_cast<const unsigned char*>(bytes.data());
    Pkey key(d2i_AutoPrivateKey(nullptr, &der, static_cast<long>(bytes.size())));
    found = key_gives(key.get(), public_key);
  }
  ERR_clear_error();
  return found;
}

Checked<SecretSeed> read_key_file(const fs::path& path, const PassphraseSource& source) {
  const std::string name = display(path);
  auto file = host::read_secret_file(path, kKeyFileLimit);
  if (!file) return problem("cannot read key file " + name + ": " + file.error().text);
  if (!file->regular) return problem("key file " + name + " is not a regular file");
  if (file->shared_access) {
    return problem("key file " + name + " may be read or changed by others (" +
                   *file->shared_access +
                   "); make it owner-only: " + host::owner_only_command(name));
  }

  PassphraseRequest request;
  request.source = &source;
  request.key_name = &name;
  Bio bio(BIO_new_mem_buf(file->bytes.span().data(), static_cast<int>(file->bytes.span().size())));
  if (!bio) return problem("cannot read key file " + name + ": out of memory");
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, passphrase_callback, &request));
  // Nothing in OpenSSL's error queue is shown (it could quote the file);
  // each case has its own line.
  ERR_clear_error();
  if (!key) {
    if (!request.problems.empty()) return std::unexpected(std::move(request.problems));
    if (request.passphrase) {
      return problem("cannot decrypt key file " + name + ": wrong passphrase from " +
                     request.passphrase->origin + ", or a damaged file");
    }
    return problem("key file " + name +
                   " is not a private key in PEM form (make one with qz-release keygen "
                   "or openssl genpkey -algorithm ed25519)");
  }
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    const char* type = EVP_PKEY_get0_type_name(key.get());
    return problem("key file " + name + " holds a key of type " +
                   std::string(type ? type : "unknown") + ", not Ed25519");
  }
  SecretSeed seed;
  std::size_t length = seed.bytes().size();
  if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(seed.bytes().data()),
                                   &length) != 1 ||
      length != seed.bytes().size()) {
    ERR_clear_error();
    return problem("key file " + name + " holds no usable Ed25519 private key");
  }
  return seed;
}

Checked<void> write_new_key_file(const fs::path& path, const SecretSeed& seed,
                                 const Passphrase* passphrase) {
  const std::string name = display(path);
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                        reinterpret_cast<const unsigned char*>(seed.bytes().data()),
                                        seed.bytes().size()));
  // Secure memory: OpenSSL wipes it when the BIO is freed.
  Bio bio(BIO_new(BIO_s_secmem()));
  if (!key || !bio) {
    ERR_clear_error();
    return problem("cannot make the key: OpenSSL failed");
  }
  int written = 0;
  if (passphrase) {
    // What `openssl pkcs8 -topk8 -scrypt` does, with the figures above.
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8InfoFree> info(EVP_PKEY2PKCS8(key.get()));
    std::unique_ptr<X509_ALGOR, AlgorFree> scheme(PKCS5_pbe2_set_scrypt(
        EVP_aes_256_cbc(), nullptr, kSaltBytes, nullptr, kScryptN, kScryptR, kScryptP));
    std::unique_ptr<X509_SIG, X509SigFree> encrypted;
    if (info && scheme) {
      auto text = passphrase->text.text();
      encrypted.reset(
          PKCS8_set0_pbe(text.data(), static_cast<int>(text.size()), info.get(), scheme.get()));
      // On success the encrypted key owns the scheme.
      if (encrypted) (void)scheme.release();
    }
    written = encrypted ? PEM_write_bio_PKCS8(bio.get(), encrypted.get()) : 0;
  } else {
    written = PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  }
  char* pem = nullptr;
  long pem_size = BIO_get_mem_data(bio.get(), &pem);
  if (written != 1 || pem == nullptr || pem_size <= 0) {
    ERR_clear_error();
    return problem("cannot make the key: OpenSSL failed to write it");
  }
  auto stored = write_new_secret_file(
      path, std::as_bytes(std::span(pem, static_cast<std::size_t>(pem_size))));
  if (!stored) {
    if (host::already_exists(stored.error())) {
      return problem(name + " already exists; a key file is never overwritten");
    }
    return problem("cannot write key file " + name + ": " + stored.error().text);
  }
  return {};
}

}  // namespace qz::release
