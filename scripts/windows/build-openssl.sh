#!/usr/bin/env bash
# Cross-builds OpenSSL's libcrypto (Debian's source package) as a static
# library for x86_64-w64-mingw32: the publisher tool's key files (PEM,
# PKCS#8, scrypt) on Windows. Only libcrypto and the headers are installed;
# libssl, the openssl program, the engines and the tests are never built.
# Usage: build-openssl.sh SRC_DIR PREFIX
# SRC_DIR is the unpacked `apt-get source openssl` tree; it is copied, never
# modified.
# Measured (openssl 3.0.20): configure 15 s; libcrypto 5 min 46 s of CPU
# time, about 3 min on two idle cores (27 min of wall time on a 2-core
# machine shared with four other builds): the longest dependency build.
set -euo pipefail
src=$(realpath "$1"); prefix=$(realpath -m "$2")
work=$(mktemp -d "${TMPDIR:-/tmp}/openssl-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp -a "$src/." "$work/"
cd "$work"
SECONDS=0
# The posix thread model's compiler, as for everything else in the build;
# libcrypto itself uses Windows threads either way.
./Configure mingw64 no-shared no-tests no-module no-engine no-dso \
  --cross-compile-prefix=x86_64-w64-mingw32- CC=gcc-posix \
  --prefix="$prefix" --libdir=lib >/dev/null
echo "configure: ${SECONDS}s"; SECONDS=0
# OpenSSL's own sources warn under this compiler; the log is shown only when
# the build fails.
if ! make -j2 build_generated libcrypto.a >build.log 2>&1; then
  tail -n 50 build.log >&2
  exit 1
fi
echo "make libcrypto: ${SECONDS}s"
install -D -m 644 libcrypto.a "$prefix/lib/libcrypto.a"
mkdir -p "$prefix/include"
cp -a include/openssl "$prefix/include/"
echo "libcrypto installed to $prefix"
