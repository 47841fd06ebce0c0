#!/usr/bin/env bash
# Makes sure the cross-built dependencies of the Windows build exist and
# prints their install prefix: static libsodium, libcurl (Schannel), OpenSSL's
# libcrypto (the publisher tool's key files) and GoogleTest, plus the
# header-only cpp-httplib and nlohmann-json for the tests.
#
# They are built from Debian's source packages at the versions installed on
# this machine, into a cache outside the clone:
#   ${QZ_WIN_CACHE:-$HOME/.cache/qz-win}/deps-<key>
# where <key> hashes those versions, the cross compiler's version and these
# scripts. A prefix without its completion mark (a build that was cut off) is
# built again; a missing cache only costs time.
# Usage: deps.sh   (progress on stderr, the prefix on stdout)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=${QZ_WIN_CACHE:-$HOME/.cache/qz-win}

sources=(libsodium-dev libcurl4-openssl-dev libcpp-httplib-dev)
others=(googletest nlohmann-json3-dev g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev)
versions=$(dpkg-query -W -f='${Package} ${Version}\n' "${sources[@]}" "${others[@]}")
# OpenSSL: the version of the release's own suite (e.g. bookworm/main), not
# the installed one. Security updates replace each other in the archive, so
# the source of an installed security version is soon gone (or never on a
# mirror), while the suite's version stays for the release's lifetime.
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
openssl_version=$(apt-cache madison libssl-dev |
  awk -F' *[|] *' -v suite=" $codename/main " 'index($3, suite) { print $2; exit }')
if [ -z "$openssl_version" ]; then
  echo "windows dependencies: no libssl-dev in $codename/main (apt-get update first)" >&2
  exit 1
fi
versions+=$'\n'"openssl $openssl_version"
key=$({
  echo "$versions"
  cat "$here/deps.sh" "$here/fetch-sources.sh" "$here"/build-*.sh "$here/mingw-w64-x86_64.cmake"
} | sha256sum | cut -c1-16)
prefix=$cache/deps-$key

if [ -f "$prefix/.complete" ]; then
  echo "windows dependencies: cached in $prefix" >&2
  echo "$prefix"
  exit 0
fi

echo "windows dependencies: building into $prefix" >&2
rm -rf "$prefix"
mkdir -p "$prefix"
work=$(mktemp -d "${TMPDIR:-/tmp}/qz-win-src.XXXXXX")
trap 'rm -rf "$work"' EXIT
SECONDS=0

# Exactly the source versions of the installed Linux packages.
pins=()
for package in "${sources[@]}"; do
  pins+=("$(dpkg-query -W -f='${source:Package}=${source:Version}' "$package")")
done
pins+=("openssl=$openssl_version")
"$here/fetch-sources.sh" "$work" "${pins[@]}" >&2
src_dir() { find "$work" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -n 1; }

toolchain=$here/mingw-w64-x86_64.cmake
"$here/build-libsodium.sh" "$(src_dir libsodium)" "$prefix" >&2
"$here/build-curl.sh" "$(src_dir curl)" "$prefix" "$toolchain" >&2
"$here/build-openssl.sh" "$(src_dir openssl)" "$prefix" >&2
"$here/build-gtest.sh" "$prefix" "$toolchain" >&2

# Header-only libraries: cpp-httplib in its upstream single-header form (the
# Debian binary package splits it into a header and a Linux library).
install -D -m 644 "$(src_dir cpp-httplib)/httplib.h" "$prefix/include/httplib.h"
mkdir -p "$prefix/lib/pkgconfig"
cat > "$prefix/lib/pkgconfig/cpp-httplib.pc" <<PC
prefix=$prefix
includedir=\${prefix}/include

Name: cpp-httplib
Description: header-only HTTP server and client (Windows build)
Version: $(dpkg-query -W -f='${Version}' libcpp-httplib-dev)
Libs: -lws2_32
Cflags: -I\${includedir}
PC
# nlohmann-json is architecture-independent: its headers and CMake package
# are used as installed.
mkdir -p "$prefix/include" "$prefix/share/cmake"
cp -a /usr/include/nlohmann "$prefix/include/"
cp -a /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"

echo "$versions" > "$prefix/.complete"
echo "windows dependencies: built in ${SECONDS}s" >&2
echo "$prefix"
