#!/usr/bin/env bash
# The verify figure: plan_update over an up-to-date 2 GiB installation, with
# openssl and sha256sum over the same files. The data lives in a temporary
# directory that is removed afterwards, whatever happens.
set -euo pipefail
build="${QZ_BENCH_BUILD:?run through scripts/bench}"

parent="${TMPDIR:-/tmp}"
need_kib=$((2 * 1024 * 1024 + 256 * 1024))
free_kib=$(df -Pk "$parent" | awk 'NR == 2 { print $4 }')
if [ "$free_kib" -lt "$need_kib" ]; then
  echo "verify: skipped, needs $((need_kib / 1024)) MiB free in $parent, has $((free_kib / 1024)) MiB"
  exit 0
fi
# The figure is meant with the files in the page cache.
avail_kib=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
if [ "$avail_kib" -lt $((3 * 1024 * 1024)) ]; then
  echo "verify: warning, only $((avail_kib / 1024)) MiB of memory available; the cache may not stay warm"
fi

data=$(mktemp -d "$parent/qz-verify-XXXXXX")
trap 'rm -rf "$data"' EXIT
"$build/bench/verify_bench" "$data"
