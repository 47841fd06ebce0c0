#!/usr/bin/env bash
# Cross-builds libsodium (Debian's source package) as a static library for
# x86_64-w64-mingw32. Usage: build-libsodium.sh SRC_DIR PREFIX
# SRC_DIR is the unpacked `apt-get source libsodium` tree (patches applied);
# it is copied, never modified.
set -euo pipefail
src=$(realpath "$1"); prefix=$(realpath -m "$2")
work=$(mktemp -d "${TMPDIR:-/tmp}/sodium-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp -a "$src/." "$work/"
cd "$work"
# The Debian orig tarball is a git export without ./configure.
SECONDS=0
[ -x configure ] || autoreconf -fi >/dev/null 2>autoreconf.log
echo "autoreconf: ${SECONDS}s"; SECONDS=0
mkdir build && cd build
../configure --host=x86_64-w64-mingw32 --prefix="$prefix" \
  --disable-shared --enable-static --with-pic=no \
  CFLAGS="-O2 -g0" >/dev/null
echo "configure: ${SECONDS}s"; SECONDS=0
make -j2 >/dev/null
make install >/dev/null
echo "make + install: ${SECONDS}s"
echo "libsodium installed to $prefix"
