#!/usr/bin/env bash
# Cross-builds GoogleTest and GoogleMock (Debian's googletest package, in
# /usr/src/googletest) as static libraries into PREFIX, with a CMake package
# (GTest::gtest, GTest::gtest_main, GTest::gmock) that find_package(GTest) finds.
# Usage: build-gtest.sh PREFIX TOOLCHAIN_FILE
set -euo pipefail
prefix=$(realpath -m "$1"); toolchain=$(realpath "$2")
build=$(mktemp -d "${TMPDIR:-/tmp}/gtest-build.XXXXXX")
trap 'rm -rf "$build"' EXIT
cmake -S /usr/src/googletest -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DQZ_WIN_DEPS="$prefix" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DBUILD_SHARED_LIBS=OFF -Dgtest_disable_pthreads=OFF >/dev/null
cmake --build "$build" -j 2 >/dev/null
cmake --install "$build" >/dev/null
echo "googletest installed to $prefix"
