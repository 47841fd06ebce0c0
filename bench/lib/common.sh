# Sourced first by the benchmark scripts: the bench build and what every
# script of it shares. Sets `build` (the bench build, from QZ_BENCH_BUILD),
# `root` (the source tree), `launcher`, `tool` and `generator` (its
# programs) and `seed` (the test key's seed, which the bench build's
# launcher trusts), and defines:
#   fail MESSAGE...        "{script}: FAILED: MESSAGE" on stderr, and exit 1
#   require_time           fails unless /usr/bin/time is there
#   measure COMMAND...     runs COMMAND under /usr/bin/time, its output kept
#                          in $dir/out; sets `seconds` (wall time), `rss_kib`
#                          (its peak resident set size) and `status`
#   min A B                the smaller of the two; an empty A is none yet
#   ratio_line NAME L R T  "NAME L/R x (target <= T x: met)", NAME padded to
#                          $ratio_width (34 unless set)
#   owner_only_key         copies the test key to $dir/key.pem, mode 600 (the
#                          publisher's tool takes no other), and sets `key`
bench_name=$(basename "$0" .sh)
build="${QZ_BENCH_BUILD:?run through scripts/bench}"
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
launcher="$build/qz-launcher"
tool="$build/qz-release"
generator="$build/bench/release_bench"
seed="$root/tests/fixtures/keys/test_release.seed"

fail() {
  echo "$bench_name: FAILED: $*" >&2
  exit 1
}

require_time() {
  [ -x /usr/bin/time ] || fail "/usr/bin/time is missing (Debian package time, see scripts/setup)"
}

measure() {
  local start end
  status=0
  start=$(date +%s%N)
  /usr/bin/time -v -o "$dir/time" "$@" >"$dir/out" 2>&1 || status=$?
  end=$(date +%s%N)
  seconds=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f", (e - s) / 1e9 }')
  rss_kib=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$dir/time")
}

min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a ? b : a) }'; }

ratio_line() {
  awk -v w="${ratio_width:-34}" -v n="$1" -v l="$2" -v r="$3" -v t="$4" 'BEGIN {
    printf "  %-*s %.2fx (target <= %.2fx: %s)\n", w, n, l / r, t, (l / r <= t ? "met" : "NOT met")
  }'
}

owner_only_key() {
  key="$dir/key.pem"
  install -m 600 "$root/tests/fixtures/keys/test_release.pem" "$key"
}
