#!/usr/bin/env bash
# Installs every missing package that the Windows build and its tests under
# Wine need, from Debian's packages. Idempotent: does nothing (and touches no
# network) when all are present.
set -euo pipefail

packages=(
  # the cross toolchain and Wine
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64
  # building libsodium and curl from Debian's source packages
  autoconf automake libtool dpkg-dev cmake ninja-build pkg-config make
  # the Linux packages whose versions the cross-built ones follow
  libsodium-dev libcurl4-openssl-dev libssl-dev libcpp-httplib-dev googletest nlohmann-json3-dev
  # OpenSSL's build (Configure is perl)
  perl
  # signing the launcher (Authenticode) in the tests
  osslsigncode
  # the HTTPS test server and its certificates
  python3 openssl
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
