// Key files through OpenSSL's PEM and PKCS#8 code, so that keys made or
// inspected with the openssl command line are the same files.
#include "release/key_file.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/os.h"
#include "release/host_files.h"

namespace qz::release {
namespace fs = std::filesystem;

namespace {

// A PEM private key is well under a kilobyte; anything far larger is not one.
constexpr std::size_t kKeyFileLimit = 64 * 1024;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct PassphraseRequest {
  const std::optional<std::string>* passphrase = nullptr;
  bool asked = false;
};

// OpenSSL asks for the passphrase only when the key is encrypted.
int passphrase_callback(char* buffer, int size, int /*rwflag*/, void* user) {
  auto* request = static_cast<PassphraseRequest*>(user);
  request->asked = true;
  const auto& passphrase = *request->passphrase;
  if (!passphrase || passphrase->size() > static_cast<std::size_t>(size)) return -1;
  std::memcpy(buffer, passphrase->data(), passphrase->size());
  return static_cast<int>(passphrase->size());
}

std::string display(const fs::path& path) {
  return os::path_to_display(path);
}

}  // namespace

std::optional<std::string> passphrase_from_environment() {
  const char* value = std::getenv(kPassphraseVariable);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

Checked<SecretSeed> read_key_file(const fs::path& path) {
  const std::string name = display(path);
  auto file = host::read_secret_file(path, kKeyFileLimit);
  if (!file) return problem("cannot read key file " + name + ": " + file.error().text);
  if (!file->regular) return problem("key file " + name + " is not a regular file");
  if ((file->permissions & 077) != 0) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%03o", file->permissions);
    return problem("key file " + name + " may be read or changed by others (mode " + mode +
                   "); make it owner-only: chmod 600 " + name);
  }

  std::optional<std::string> passphrase = passphrase_from_environment();
  PassphraseRequest request{&passphrase};
  Bio bio(BIO_new_mem_buf(file->bytes.span().data(), static_cast<int>(file->bytes.span().size())));
  if (!bio) return problem("cannot read key file " + name + ": out of memory");
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, passphrase_callback, &request));
  if (passphrase) wipe(std::as_writable_bytes(std::span(passphrase->data(), passphrase->size())));
  // Nothing in OpenSSL's error queue is shown; each case has its own line.
  ERR_clear_error();
  if (!key) {
    if (request.asked && !passphrase) {
      return problem("key file " + name + " is encrypted: put its passphrase in " +
                     std::string(kPassphraseVariable));
    }
    if (request.asked) {
      return problem("cannot decrypt key file " + name + ": wrong passphrase in " +
                     std::string(kPassphraseVariable) + ", or a damaged file");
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
                                 const std::optional<std::string>& passphrase) {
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
    written =
        PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), EVP_aes_256_cbc(), passphrase->data(),
                                      static_cast<int>(passphrase->size()), nullptr, nullptr);
  } else {
    written = PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  }
  char* pem = nullptr;
  long pem_size = BIO_get_mem_data(bio.get(), &pem);
  if (written != 1 || pem == nullptr || pem_size <= 0) {
    ERR_clear_error();
    return problem("cannot make the key: OpenSSL failed to write it");
  }
  auto stored = host::write_new_secret_file(
      path, std::as_bytes(std::span(pem, static_cast<std::size_t>(pem_size))));
  if (!stored) {
    if (stored.error().code == EEXIST) {
      return problem(name + " already exists; a key file is never overwritten");
    }
    return problem("cannot write key file " + name + ": " + stored.error().text);
  }
  return {};
}

}  // namespace qz::release
