#!/usr/bin/env bash
# The manifest reader (read + checks) against a DOM parse of the same bytes.
set -euo pipefail
"$QZ_BENCH_BUILD/bench/manifest_bench"
