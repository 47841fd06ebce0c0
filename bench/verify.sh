#!/usr/bin/env bash
# The verify figure: plan_update over an up-to-date 2 GiB installation, with
# openssl and sha256sum over the same files. The data lives in a temporary
# directory that is removed afterwards, whatever happens.
set -euo pipefail
. "$(dirname "$0")/lib/resources.sh"
build="${QZ_BENCH_BUILD:?run through scripts/bench}"

parent="${TMPDIR:-/tmp}"
need_kib=$((2 * 1024 * 1024 + 256 * 1024))
require_free_space verify "$need_kib"
# The figure is meant with the files in the page cache.
warn_low_memory verify $((3 * 1024 * 1024))

data=$(mktemp -d "$parent/qz-verify-XXXXXX")
trap 'rm -rf "$data"' EXIT
"$build/bench/verify_bench" "$data"
