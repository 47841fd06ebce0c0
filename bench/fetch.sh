#!/usr/bin/env bash
# The download figure: fetch_bytes of a 512 MiB file from a loopback nginx, as
# the update run fetches a release file, side by side with `curl -o /dev/null`
# of the same URL in the same run, and the peak memory of the fetching
# process. Targets: at least 0.9x curl's throughput; peak RSS at most the body
# + 32 MiB. Both vary from run to run on a shared machine: after a warm-up of
# each, the rounds alternate which goes first, and the best of each counts.
set -euo pipefail
. "$(dirname "$0")/lib/nginx.sh"
. "$(dirname "$0")/lib/resources.sh"
build="${QZ_BENCH_BUILD:?run through scripts/bench}"
size_mib=512
rounds=5

need_kib=$(((size_mib + 64) * 1024))
require_free_space fetch "$need_kib"

start_nginx qz-fetch
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$dir/www/release.bin"
chmod -R a+rX "$dir/www"

url="$nginx_base/release.bin"
for _ in $(seq 100); do
  if curl -fsS -o /dev/null -r 0-0 "$url" 2>/dev/null; then break; fi
  sleep 0.05
done

size=$((size_mib * 1024 * 1024))
# speed_download is bytes per second over the whole transfer.
run_curl() { curl_speed=$(curl -fsS -o /dev/null -w '%{speed_download}' "$url"); }
run_fetch() {
  read -r bytes seconds rss < <("$build/bench/fetch_bench" "$url" "$size" |
    sed -E 's/bytes=([0-9]+) seconds=([0-9.]+) peak_rss_kib=([0-9]+)/\1 \2 \3/')
  if [ "$bytes" -ne "$size" ]; then
    echo "fetch: fetch_bytes returned $bytes bytes" >&2
    exit 1
  fi
  fetch_speed=$(awk -v b="$bytes" -v s="$seconds" 'BEGIN { printf "%.0f", b / s }')
}

run_curl
run_fetch
best_curl=0
best_fetch=0
peak_rss_kib=0
for round in $(seq "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then
    run_curl
    run_fetch
  else
    run_fetch
    run_curl
  fi
  printf '  round %d: curl %7.1f MiB/s   fetch_bytes %7.1f MiB/s   peak RSS %d MiB\n' "$round" \
    "$(awk -v x="$curl_speed" 'BEGIN { print x / 1048576 }')" \
    "$(awk -v x="$fetch_speed" 'BEGIN { print x / 1048576 }')" $((rss / 1024))
  best_curl=$(awk -v a="$best_curl" -v b="$curl_speed" 'BEGIN { print (b > a ? b : a) }')
  best_fetch=$(awk -v a="$best_fetch" -v b="$fetch_speed" 'BEGIN { print (b > a ? b : a) }')
  if [ "$rss" -gt "$peak_rss_kib" ]; then peak_rss_kib=$rss; fi
done

awk -v c="$best_curl" -v f="$best_fetch" -v r="$peak_rss_kib" -v m="$size_mib" 'BEGIN {
  printf "download of %d MiB over loopback http (best of the rounds):\n", m
  printf "  curl -o /dev/null  %8.1f MiB/s\n", c / 1048576
  printf "  fetch_bytes        %8.1f MiB/s   ratio %.2fx (target >= 0.9x: %s)\n", f / 1048576, f / c,
         (f / c >= 0.9 ? "met" : "NOT met")
  printf "  peak RSS of the fetching process: %.1f MiB = body + %.1f MiB (target <= body + 32 MiB: %s)\n",
         r / 1024, r / 1024 - m, (r / 1024 - m <= 32 ? "met" : "NOT met")
}'
