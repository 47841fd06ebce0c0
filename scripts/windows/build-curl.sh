#!/usr/bin/env bash
# Cross-builds a static libcurl for x86_64-w64-mingw32 from Debian's source
# package: HTTP and HTTPS only, TLS by Schannel (the system's), no other
# dependency. Usage: build-curl.sh SRC_DIR PREFIX TOOLCHAIN_FILE
set -euo pipefail
src=$(realpath "$1"); prefix=$(realpath -m "$2"); toolchain=$(realpath "$3")
build=$(mktemp -d "${TMPDIR:-/tmp}/curl-build.XXXXXX")
trap 'rm -rf "$build"' EXIT
SECONDS=0
cmake -S "$src" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DQZ_WIN_DEPS="$prefix" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
  -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_WINDOWS_SSPI=OFF \
  -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
  -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBPSL=OFF \
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DENABLE_UNIX_SOCKETS=OFF \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
  > "$build.configure.log"
echo "configure: ${SECONDS}s"; SECONDS=0
cmake --build "$build" -j 2 > "$build.build.log"
cmake --install "$build" > /dev/null
echo "build + install: ${SECONDS}s"
rm -f "$build.configure.log" "$build.build.log"
echo "libcurl installed to $prefix"
