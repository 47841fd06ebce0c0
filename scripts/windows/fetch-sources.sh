#!/usr/bin/env bash
# Fetches Debian's source packages that the Windows build cross-compiles into
# DIR, each at exactly the version given: libsodium, curl, openssl (its
# libcrypto), and cpp-httplib for its single-header form (an in-process HTTP
# test server).
# `apt-get source` needs deb-src entries: a temporary copy of the Debian entry
# with Types: deb-src is added for this step only and removed afterwards.
# Usage (as root): fetch-sources.sh DIR PACKAGE=VERSION...
set -euo pipefail
dir=$(realpath -m "$1"); shift
mkdir -p "$dir"
sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
list=/etc/apt/sources.list.d/qz-win-deb-src.sources
sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
  | "${sudo[@]}" tee "$list" >/dev/null
trap '"${sudo[@]}" rm -f "$list"; "${sudo[@]}" apt-get update -qq' EXIT
"${sudo[@]}" apt-get update -qq
(cd "$dir" && apt-get source -qq --download-only "$@" >/dev/null)
# Unpacking needs no root; dpkg-source applies Debian's patches.
for dsc in "$dir"/*.dsc; do
  (cd "$dir" && dpkg-source -x --no-check "$(basename "$dsc")" >/dev/null)
done
