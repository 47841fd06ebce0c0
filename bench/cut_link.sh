#!/usr/bin/env bash
# A fresh install over a link that keeps breaking: every connection is cut
# once 4 MiB have gone towards the player (bench/lib/cutting_proxy.py in front
# of nginx on loopback). The release is 64 MiB in 300 files (release_bench).
# The bench build's launcher (which trusts the test key) is started again
# after every start that ends without the release, as a player would, until
# one ends "release {version} ready". Printed: the starts it took, against
# ceil(release / 4 MiB) + 2 (target: at most that); every byte the link
# carried to the player, headers included, against the release's size
# (target: at most 1.05x); and the time of all starts together against one
# fresh install over a link that does not break. Beside it in the same run,
# the reference: curl fetching the same files (manifest and signature
# included) through the same proxy, 8 at a time, started again as the
# launcher is, each time for the files it does not have whole and resuming
# them with --continue-at -; the runs it took, the bytes the link carried for
# it and its time. (curl's own --retry starts a cut file over from where the
# run began, so a file larger than the cut never arrives that way.) Best of a
# few rounds.
set -euo pipefail
. "$(dirname "$0")/lib/common.sh"
. "$(dirname "$0")/lib/nginx.sh"
. "$(dirname "$0")/lib/proxy.sh"
. "$(dirname "$0")/lib/resources.sh"
cut=$((4 * 1024 * 1024))
rounds=2

require_free_space cut_link $((256 * 1024))

start_nginx_with_proxy qz-cut-link

summary=$("$generator" "$dir/www/rel" 64 300 "$seed") || fail "release_bench failed"
version=$(sed -E 's/.*version=([^ ]+).*/\1/' <<<"$summary")
chmod -R a+rX "$dir/www/rel"
release_bytes=$(find "$dir/www/rel" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
most_starts=$(((release_bytes + cut - 1) / cut + 2))

start_proxy cutting_proxy.py "$nginx_port" "$cut" "$dir/counts"

fresh_install() {
  rm -rf "$dir/install" && mkdir "$dir/install" && cp "$launcher" "$dir/install/qz-launcher"
}
ready() { [ "$(tail -n 1 "$dir/install/launcher.log" 2>/dev/null)" = "release $version ready" ]; }
now() { date +%s%N; }
seconds_since() { awk -v s="$1" -v e="$(now)" 'BEGIN { printf "%.3f", (e - s) / 1e9 }'; }

# One curl run over the cut link: every release file not yet whole in
# $dir/curl, resumed from what is there.
curl_run() {
  : >"$dir/curl.conf"
  (cd "$dir/www/rel" && find . -type f -printf '%P %s\n') | while read -r path size; do
    [ "$(stat -c %s "$dir/curl/$path" 2>/dev/null)" = "$size" ] && continue
    printf 'url = "http://127.0.0.1:%s/rel/%s"\noutput = "%s/curl/%s"\n' \
      "$port" "$path" "$dir" "$path" >>"$dir/curl.conf"
  done
  [ -s "$dir/curl.conf" ] || return 1
  curl -sS --parallel --parallel-max 8 --create-dirs --continue-at - -K "$dir/curl.conf" \
    2>/dev/null || true
}

best_cut= best_open= starts= served= best_curl= curl_served=
for round in $(seq "$rounds"); do
  fresh_install
  : >"$dir/counts"
  start=$(now)
  for n in $(seq "$most_starts"); do
    QZ_RELEASES_URL="http://127.0.0.1:$port/rel/manifest.json" "$dir/install/qz-launcher" || true
    if ready; then break; fi
  done
  cut_s=$(seconds_since "$start")
  ready || fail "no release after $most_starts starts: $(tail -n 1 "$dir/install/launcher.log")"
  # The proxy writes a connection's count once it has closed both ends.
  sleep 0.2
  round_served=$(awk '{ s += $1 } END { print s + 0 }' "$dir/counts")

  fresh_install
  start=$(now)
  QZ_RELEASES_URL="$nginx_base/rel/manifest.json" "$dir/install/qz-launcher"
  open_s=$(seconds_since "$start")
  ready || fail "the launcher did not install over the open link"

  rm -rf "$dir/curl"
  : >"$dir/counts"
  start=$(now)
  curl_runs=0
  while [ "$curl_runs" -lt "$most_starts" ] && curl_run; do curl_runs=$((curl_runs + 1)); done
  curl_s=$(seconds_since "$start")
  sleep 0.2
  round_curl=$(awk '{ s += $1 } END { print s + 0 }' "$dir/counts")
  diff -r "$dir/www/rel" "$dir/curl" >/dev/null || fail "curl's copy differs from the release"

  printf '  round %d: %d start(s), %d bytes carried, %.3f s; over an open link %.3f s\n' \
    "$round" "$n" "$round_served" "$cut_s" "$open_s"
  printf '           curl: %d run(s), %d bytes carried, %.3f s\n' "$curl_runs" "$round_curl" "$curl_s"
  best_cut=$(awk -v a="$best_cut" -v b="$cut_s" 'BEGIN { print (a == "" || b < a ? b : a) }')
  best_open=$(awk -v a="$best_open" -v b="$open_s" 'BEGIN { print (a == "" || b < a ? b : a) }')
  best_curl=$(awk -v a="$best_curl" -v b="$curl_s" 'BEGIN { print (a == "" || b < a ? b : a) }')
  starts=$n served=$round_served curl_served=$round_curl
done

echo "cut_link: $release_bytes bytes in 300 files, every connection cut after $cut bytes"
awk -v s="$starts" -v m="$most_starts" 'BEGIN {
  printf "  starts:                 %d (target <= %d: %s)\n", s, m, (s <= m ? "met" : "NOT met") }'
awk -v b="$served" -v r="$release_bytes" 'BEGIN {
  printf "  bytes carried / release: %.3fx (target <= 1.05x: %s)\n", b / r, (b / r <= 1.05 ? "met" : "NOT met") }'
awk -v c="$best_cut" -v o="$best_open" 'BEGIN {
  printf "  time, all starts / one start over an open link: %.3f s / %.3f s = %.2fx\n", c, o, c / o }'
awk -v b="$served" -v c="$curl_served" 'BEGIN {
  printf "  bytes carried, launcher / curl: %d / %d = %.3fx\n", b, c, b / c }'
awk -v l="$best_cut" -v c="$best_curl" 'BEGIN {
  printf "  time, launcher (all starts) / curl: %.3f s / %.3f s = %.2fx\n", l, c, l / c }'
