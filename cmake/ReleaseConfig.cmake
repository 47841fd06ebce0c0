# The release key and default release URL compiled into the product launcher.

# The encoding of the neutral point: a small-order point, which strict Ed25519
# verification always refuses, so nobody can hold a key that signs for it.
set(QZ_UNUSABLE_RELEASE_KEY "0100000000000000000000000000000000000000000000000000000000000000")

set(QZ_RELEASE_KEY "" CACHE STRING "Ed25519 public release key, 64 lowercase hex digits")
set(QZ_DEFAULT_RELEASES_URL "https://releases.example.com/brassvale/manifest.json"
    CACHE STRING "https URL of the release manifest used when QZ_RELEASES_URL is unusable")

if(QZ_RELEASE_KEY STREQUAL "")
  message(WARNING "QZ_RELEASE_KEY is not set: this build can verify no release. "
                  "Configure with -DQZ_RELEASE_KEY=<64 lowercase hex digits>.")
  set(QZ_EFFECTIVE_RELEASE_KEY "${QZ_UNUSABLE_RELEASE_KEY}")
elseif(QZ_RELEASE_KEY MATCHES "^[0-9a-f]+$" AND QZ_RELEASE_KEY MATCHES "^................................................................$")
  set(QZ_EFFECTIVE_RELEASE_KEY "${QZ_RELEASE_KEY}")
else()
  # The value is never shown: what is given here by mistake is often a
  # private key (a key file's contents, or its seed), which must not end up
  # in a terminal's scrollback or a CI log.
  string(LENGTH "${QZ_RELEASE_KEY}" qz_key_length)
  if(QZ_RELEASE_KEY MATCHES "PRIVATE KEY")
    set(qz_key_hint " It looks like a private key file: give its public key, which \
`qz-release pubkey --key FILE` prints, and keep the private key secret.")
  else()
    set(qz_key_hint "")
  endif()
  # Nor is it kept in CMakeCache.txt.
  unset(QZ_RELEASE_KEY CACHE)
  message(FATAL_ERROR "QZ_RELEASE_KEY must be exactly 64 lowercase hexadecimal digits "
                      "(the 32-byte Ed25519 public key); the value given, not shown here, "
                      "has ${qz_key_length} characters.${qz_key_hint}")
endif()

if(NOT QZ_DEFAULT_RELEASES_URL MATCHES "^https://[^/?#]+/([^?#]*/)?manifest\\.json$")
  message(FATAL_ERROR "QZ_DEFAULT_RELEASES_URL must be an https URL whose last path segment is "
                      "manifest.json, got '${QZ_DEFAULT_RELEASES_URL}'.")
endif()

# Writes the definition of the release configuration for one executable. An
# optional fourth argument is the C++ expression of its request bounds, and
# a fifth that of its wait for another launcher's lock (the product's
# figures when absent).
function(qz_release_config out_file key url)
  set(QZ_CONFIG_KEY "${key}")
  set(QZ_CONFIG_URL "${url}")
  if(ARGC GREATER 3)
    set(QZ_CONFIG_FETCH_BOUNDS "${ARGV3}")
  else()
    set(QZ_CONFIG_FETCH_BOUNDS "kLauncherFetchBounds")
  endif()
  if(ARGC GREATER 4)
    set(QZ_CONFIG_LOCK_WAIT "${ARGV4}")
  else()
    set(QZ_CONFIG_LOCK_WAIT "kLauncherLockWait")
  endif()
  configure_file("${PROJECT_SOURCE_DIR}/src/launcher/release_config.cpp.in" "${out_file}" @ONLY)
endfunction()
