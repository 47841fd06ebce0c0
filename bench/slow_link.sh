#!/usr/bin/env bash
# A big file on a slow link, at full size: a release holding one file of
# about 130 MiB, served by nginx at 1000 KiB/s (about 1 MB/s).
#  (a) a fresh install: it takes longer than the 120 s a request was once
#      allowed, so it installs in one start only because the bound grows with
#      the file's signed size. Against one curl of the same files at the same
#      rate. Target: the launcher installs; at most 1.03x curl.
#  (b) the launcher killed once half of the file is on the disk, then started
#      again: the second start asks only for the rest and takes about half
#      the time of (a). Target: at most 0.6x of (a).
set -euo pipefail
. "$(dirname "$0")/lib/common.sh"
. "$(dirname "$0")/lib/nginx.sh"
. "$(dirname "$0")/lib/resources.sh"
# release_bench gives an eighth of the total to its one large file.
total_mib=1040
link=r1:1000k:10k

require_free_space slow_link $((3 * total_mib / 8 * 1024 + 65536))
require_time

start_nginx qz-slow "$link"
release="$dir/www/s"
mkdir -p "$release"
summary=$("$generator" "$release" "$total_mib" 2 "$seed") || fail "release_bench failed"
version=$(sed -E 's/.*version=([^ ]+).*/\1/' <<<"$summary")
largest=$(sed -E 's/.*largest=([0-9]+).*/\1/' <<<"$summary")
chmod -R a+rX "$release"
url="$nginx_base/${link%%:*}/s/manifest.json"
for _ in $(seq 100); do
  if curl -fsS -o /dev/null "$url" 2>/dev/null; then break; fi
  sleep 0.05
done
mapfile -t paths < <(cd "$release" && find . -type f ! -name 'manifest.json*' | sed 's|^\./||' | sort)
big=$(cd "$release" && find . -type f -size +1M | sed 's|^\./||')
echo "slow_link: one file of $((largest / 1048576)) MiB ($big) at 1000 KiB/s"

seconds_since() { awk -v s="$1" -v e="$(date +%s%N)" 'BEGIN { printf "%.3f", (e - s) / 1e9 }'; }

fresh_install() {
  install="$dir/install"
  rm -rf "$install"
  mkdir "$install"
  cp "$launcher" "$install/qz-launcher"
}

check_ready() {
  local last
  last=$(tail -n 1 "$install/launcher.log" 2>/dev/null || true)
  [ "$last" = "release $version ready" ] || {
    cat "$install/launcher.log" >&2 2>/dev/null || true
    fail "the launcher did not log \"release $version ready\""
  }
  cmp -s "$install/$big" "$release/$big" || fail "the installed file differs from the served one"
}

# (a)
fresh_install
start=$(date +%s%N)
/usr/bin/time -v -o "$dir/time" env QZ_RELEASES_URL="$url" "$install/qz-launcher" >/dev/null 2>&1 || true
launcher_s=$(seconds_since "$start")
rss_kib=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$dir/time")
check_ready
[ "$(grep -c '^resuming ' "$install/launcher.log" || true)" -eq 0 ] ||
  fail "the launcher needed more than one request for the file"
config="$dir/curl.config"
for path in manifest.json manifest.json.sig "${paths[@]}"; do
  printf 'url = "%s/%s/s/%s"\noutput = "%s/%s"\n' "$nginx_base" "${link%%:*}" "$path" "$dir/curl-out" "$path"
done >"$config"
start=$(date +%s%N)
curl -fsS --create-dirs -K "$config" || fail "curl failed"
curl_s=$(seconds_since "$start")
rm -rf "$dir/curl-out"
echo "slow_link (a): fresh install in one start"
printf '  launcher %.1f s (peak RSS %d MiB)   curl %.1f s\n' "$launcher_s" $((rss_kib / 1024)) "$curl_s"
awk -v l="$launcher_s" -v c="$curl_s" 'BEGIN {
  printf "  launcher / curl: %.2fx (target <= 1.03x: %s)\n", l / c, (l / c <= 1.03 ? "met" : "NOT met") }'

# (b)
fresh_install
QZ_RELEASES_URL="$url" "$install/qz-launcher" >/dev/null 2>&1 &
pid=$!
half=$((largest / 2))
partial_size() { find "$install/.update/partial" -type f ! -name '*.validator' -printf '%s\n' 2>/dev/null | head -n 1 || true; }
while :; do
  kept=$(partial_size)
  if [ -n "$kept" ] && [ "$kept" -ge "$half" ]; then break; fi
  kill -0 "$pid" 2>/dev/null || fail "the launcher ended before half of the file arrived"
  sleep 0.2
done
kill -9 "$pid"
wait "$pid" 2>/dev/null || true
kept=$(partial_size)
start=$(date +%s%N)
QZ_RELEASES_URL="$url" "$install/qz-launcher" >/dev/null 2>&1 || true
second_s=$(seconds_since "$start")
check_ready
grep -q "^resuming $big at $kept of $largest bytes\$" "$install/launcher.log" ||
  fail "the second start did not resume at $kept: $(grep '^resuming' "$install/launcher.log" || echo none)"
echo "slow_link (b): killed with $((kept / 1048576)) MiB of $((largest / 1048576)) MiB on the disk, started again"
printf '  second start %.1f s, fresh install (a) %.1f s\n' "$second_s" "$launcher_s"
awk -v s="$second_s" -v a="$launcher_s" 'BEGIN {
  printf "  second start / fresh install: %.2fx (target <= 0.60x: %s)\n", s / a, (s / a <= 0.6 ? "met" : "NOT met") }'
