#!/usr/bin/env bash
# The end-to-end figures: a copy of the bench build's launcher (which trusts
# the test key) in an install directory, against a release served by nginx on
# 127.0.0.1 and published by release_bench.
#  (a) an up-to-date install of 2 GiB in 300 files, with the page cache warm,
#      against `openssl dgst -sha256` of the same files plus one curl of the
#      manifest and its signature. Target: at most 1.1x.
#  (b) a fresh install of 1 GiB in 300 files against one curl process that
#      fetches the same files (and the manifest and signature) into a
#      directory, over the unlimited loopback. Target: at most 1.25x; peak RSS
#      of the launcher under 64 MiB whatever the file sizes (bodies go to the
#      disk as they arrive).
#  (c) the same over a link held to about 100 MB/s by nginx (100 MiB/s), and
#  (d) a fresh install of 128 MiB in 300 files over about 12.5 MB/s
#      (12.5 MiB/s, 100 Mbit/s). There the network sets the pace, and the
#      digest and the writes of the launcher must vanish into it: target at
#      most 1.03x curl over the same limit.
#  (e) a fresh install of a release holding one file of 1 GiB, over the open
#      loopback: peak RSS of the launcher under 64 MiB, and its time against
#      curl's.
#  (f) a file of 130 MB at 1 MB/s: more than the 120 s a request once had,
#      so it installs in one start only if the bound grows with the size;
#      then the same file cut at half by a server that stops sending, and the
#      next start's transfer against the whole (about half).
# Best of a few interleaved rounds, since the machine is shared. Every run of
# the launcher must log "release {version} ready", or the script fails.
#
# QZ_BENCH_BASELINE=<launcher> adds an earlier build of the launcher (one that
# trusts the test key) to the rounds of the fresh installs, so that "no worse
# than before" is a comparison within one run on one server, not across runs
# on a machine whose load changes.
set -euo pipefail
. "$(dirname "$0")/lib/common.sh"
. "$(dirname "$0")/lib/nginx.sh"
. "$(dirname "$0")/lib/resources.sh"
baseline="${QZ_BENCH_BASELINE:-}"
if [ -n "$baseline" ] && [ ! -x "$baseline" ]; then
  echo "e2e: QZ_BENCH_BASELINE=$baseline is not an executable" >&2
  exit 1
fi
uptodate_mib=2048
fresh_mib=1024
slow_mib=128
files=300
rounds=3
# The open loopback varies most from round to round on a shared machine.
fresh_rounds=5
# Rated links run at the network's pace, so their rounds vary little.
rated_rounds=2
# nginx locations (bench/lib/nginx.sh): prefix, rate, and the piece it sends
# per 10 ms at that rate.
fast_link=r100:100m:1m
slow_link=r12:12800k:128k

# (a) links the served files into its install directory; (b) has the served
# release, the launcher's install and curl's copy on disk at once.
parent="${TMPDIR:-/tmp}"
need_kib=$(((3 * fresh_mib + 256) * 1024))
if [ "$need_kib" -lt $(((uptodate_mib + 256) * 1024)) ]; then need_kib=$(((uptodate_mib + 256) * 1024)); fi
require_free_space e2e "$need_kib"
warn_low_memory e2e $(((uptodate_mib + 1024) * 1024))
require_time

start_nginx qz-e2e "$fast_link" "$slow_link"
base=$nginx_base

# Publishes a release of $1 MiB under www/$2 and sets release, url (its
# manifest's URL without a rate limit), version, largest and paths (the
# release files, relative to the release directory).
publish() {
  release="$dir/www/$2"
  mkdir -p "$release"
  local summary
  summary=$("$generator" "$release" "$1" "$files" "$seed") || fail "release_bench failed"
  version=$(sed -E 's/.*version=([^ ]+).*/\1/' <<<"$summary")
  largest=$(sed -E 's/.*largest=([0-9]+).*/\1/' <<<"$summary")
  chmod -R a+rX "$release"
  url="$base/$2/manifest.json"
  mapfile -t paths < <(cd "$release" && find . -type f ! -name 'manifest.json*' | sed 's|^\./||' | sort)
  [ "${#paths[@]}" -eq "$files" ] || fail "release_bench wrote ${#paths[@]} files, not $files"
  for _ in $(seq 100); do
    if curl -fsS -o /dev/null "$url" 2>/dev/null; then return; fi
    sleep 0.05
  done
  fail "nginx does not serve $url (see $dir/error.log)"
}

# As measure, for a reference tool that must succeed.
timed() {
  measure "$@"
  if [ "$status" -ne 0 ]; then
    cat "$dir/out" >&2
    fail "$1 exited with status $status"
  fi
}

# Runs the launcher of install directory $1 against the release and checks
# that it installed it: "release {version} ready" as its last log line, its
# manifest kept as installed.json, and nothing on stdout or stderr.
run_launcher() {
  local install="$1"
  rm -f "$install/launcher.log"
  QZ_RELEASES_URL="$url" measure "$install/qz-launcher"
  local last
  last=$(tail -n 1 "$install/launcher.log" 2>/dev/null || true)
  if [ "$last" != "release $version ready" ]; then
    echo "--- launcher.log:" >&2
    cat "$install/launcher.log" >&2 2>/dev/null || echo "(none)" >&2
    fail "the launcher did not log \"release $version ready\" (does $launcher trust the test key?)"
  fi
  [ "$status" -eq 0 ] || fail "the launcher exited with status $status"
  cmp -s "$install/installed.json" "$release/manifest.json" ||
    fail "installed.json is not the served manifest"
  [ ! -s "$dir/out" ] || fail "the launcher wrote output: $(head -c 200 "$dir/out")"
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

# --- (a) up to date ----------------------------------------------------------
echo "e2e (a): up-to-date install of $uptodate_mib MiB in $files files"
publish "$uptodate_mib" a
install="$dir/install-a"
mkdir "$install"
cp "$launcher" "$install/qz-launcher"
# Hard links: the installed files are the served ones, without a second copy
# on disk or in the page cache.
for top in "$release"/*/; do cp -al "$top" "$install/"; done
cp "$release/manifest.json" "$install/installed.json"
hash_args=()
for path in "${paths[@]}"; do hash_args+=("$install/$path"); done

# A warm-up of each, then interleaved rounds.
run_launcher "$install"
[ "$(cat "$install/launcher.log")" = "release $version ready" ] ||
  fail "the install was not up to date: $(head -n 3 "$install/launcher.log")"
timed openssl dgst -sha256 "${hash_args[@]}"
best_launcher= best_reference=
for round in $(seq "$rounds"); do
  run_launcher "$install"
  [ "$(wc -l <"$install/launcher.log")" -eq 1 ] || fail "the launcher downloaded on an up-to-date install"
  launcher_s=$seconds
  timed openssl dgst -sha256 "${hash_args[@]}"
  openssl_s=$seconds
  timed curl -fsS -o /dev/null "$url" -o /dev/null "$url.sig"
  reference_s=$(awk -v a="$openssl_s" -v b="$seconds" 'BEGIN { printf "%.6f", a + b }')
  printf '  round %d: launcher %.3f s   openssl + curl %.3f s (curl %.3f s)\n' "$round" \
    "$launcher_s" "$reference_s" "$seconds"
  best_launcher=$(min "$best_launcher" "$launcher_s")
  best_reference=$(min "$best_reference" "$reference_s")
done
printf '  best: launcher %.3f s   openssl dgst -sha256 + 2 curl requests %.3f s\n' \
  "$best_launcher" "$best_reference"
ratio_line "launcher / (openssl + curl):" "$best_launcher" "$best_reference" 1.1
rm -rf "$install" "$release"

# --- fresh installs ----------------------------------------------------------
# The launcher (or the launcher $2) and one curl process fetch the release
# into an empty directory, both through the location $1 ("" for no limit).
fresh_launcher() {
  local install="$dir/install-fresh"
  rm -rf "$install"
  mkdir "$install"
  cp "${2:-$launcher}" "$install/qz-launcher"
  sync
  url="$base$1/$name/manifest.json" run_launcher "$install"
  local downloads
  downloads=$(grep -c '^downloading ' "$install/launcher.log" || true)
  [ "$downloads" -eq "$files" ] || fail "the launcher downloaded $downloads files, not $files"
  rm -rf "$install"
}
fresh_curl() {
  local config="$dir/curl.config"
  for path in manifest.json manifest.json.sig "${paths[@]}"; do
    # release_bench writes names that need no percent-encoding.
    printf 'url = "%s%s/%s/%s"\noutput = "%s/%s"\n' "$base" "$1" "$name" "$path" "$dir/curl-out" "$path"
  done >"$config"
  rm -rf "$dir/curl-out"
  sync
  timed curl -fsS --create-dirs -K "$config"
  local got_kib
  got_kib=$(du -sk --apparent-size "$dir/curl-out" | cut -f1)
  [ "$got_kib" -ge "$release_kib" ] || fail "curl fetched $got_kib KiB of $release_kib KiB"
  rm -rf "$dir/curl-out"
}

# fresh_case TITLE LOCATION ROUNDS TARGET WARMUP: interleaved rounds of both
# on the release published last, the best of each, their ratio against the
# target, and the largest peak RSS of the launcher against its target.
fresh_case() {
  local title="$1" location="$2" case_rounds="$3" target="$4" warmup="$5"
  local best_launcher= best_reference= best_baseline= peak_rss_kib=0 launcher_s launcher_rss curl_s
  local ratios=() baseline_ratios=()
  echo "$title"
  if [ "$warmup" = yes ]; then
    fresh_launcher "$location"
    fresh_curl "$location"
  fi
  for round in $(seq "$case_rounds"); do
    # Alternating order, so that writeback left by one does not always fall on the other.
    if [ $((round % 2)) -eq 1 ]; then
      fresh_launcher "$location"; launcher_s=$seconds; launcher_rss=$rss_kib
      fresh_curl "$location"; curl_s=$seconds
    else
      fresh_curl "$location"; curl_s=$seconds
      fresh_launcher "$location"; launcher_s=$seconds; launcher_rss=$rss_kib
    fi
    printf '  round %d: launcher %.3f s (peak RSS %d MiB)   curl %.3f s\n' "$round" "$launcher_s" \
      $((launcher_rss / 1024)) "$curl_s"
    ratios+=("$(awk -v l="$launcher_s" -v c="$curl_s" 'BEGIN { print l / c }')")
    if [ -n "$baseline" ]; then
      fresh_launcher "$location" "$baseline"
      printf '           baseline launcher %.3f s (peak RSS %d MiB)\n' "$seconds" $((rss_kib / 1024))
      best_baseline=$(min "$best_baseline" "$seconds")
      baseline_ratios+=("$(awk -v b="$seconds" -v c="$curl_s" 'BEGIN { print b / c }')")
    fi
    best_launcher=$(min "$best_launcher" "$launcher_s")
    best_reference=$(min "$best_reference" "$curl_s")
    if [ "$launcher_rss" -gt "$peak_rss_kib" ]; then peak_rss_kib=$launcher_rss; fi
  done
  awk -v l="$best_launcher" -v c="$best_reference" -v k="$release_kib" 'BEGIN {
    printf "  best: launcher %.3f s   curl into a directory %.3f s (%.1f MB/s)\n", l, c, k * 1024 / c / 1e6
  }'
  ratio_line "launcher / curl:" "$best_launcher" "$best_reference" "$target"
  # The best of each can come from different rounds, and a round that is
  # fast for all (a quiet moment of the shared machine) favours whoever ran
  # in it; the ratio within a round compares like with like.
  printf '  median of the ratios within a round: launcher / curl %.2fx' "$(median "${ratios[@]}")"
  if [ -n "$baseline" ]; then
    printf ', baseline / curl %.2fx' "$(median "${baseline_ratios[@]}")"
  fi
  echo
  if [ -n "$baseline" ]; then
    awk -v l="$best_launcher" -v b="$best_baseline" -v c="$best_reference" 'BEGIN {
      printf "  baseline / curl: %.2fx; launcher / baseline: %.2fx (no worse than the baseline: %s)\n",
             b / c, l / b, (l <= b * 1.03 ? "met" : "NOT met")
    }'
  fi
  rss_line "$peak_rss_kib"
}

rss_line() {  # peak RSS in KiB
  awk -v r="$1" -v l="$largest" 'BEGIN {
    printf "  peak RSS of the launcher: %.1f MiB with a largest file of %.1f MiB (target < 64 MiB: %s)\n",
           r / 1024, l / 1048576, (r / 1024 < 64 ? "met" : "NOT met")
  }'
}

name=b
publish "$fresh_mib" "$name"
release_kib=$(du -sk --apparent-size "$release" | cut -f1)
fresh_case "e2e (b): fresh install of $fresh_mib MiB in $files files, loopback without a limit" \
  "" "$fresh_rounds" 1.25 yes
fresh_case "e2e (c): the same at a limit of 100 MiB/s (about 100 MB/s)" \
  "/${fast_link%%:*}" "$rated_rounds" 1.03 no
rm -rf "$release"

name=c
publish "$slow_mib" "$name"
release_kib=$(du -sk --apparent-size "$release" | cut -f1)
fresh_case "e2e (d): fresh install of $slow_mib MiB in $files files at a limit of 12.5 MiB/s (about 100 Mbit/s)" \
  "/${slow_link%%:*}" "$rated_rounds" 1.03 no
rm -rf "$release"

# --- (e) one file of 1 GiB ------------------------------------------------------
# release_bench gives an eighth of the total to its one large file: 8 GiB
# asked for in 2 files is the game script and one data file of 1 GiB.
files=2
name=e
publish 8192 "$name"
release_kib=$(du -sk --apparent-size "$release" | cut -f1)
fresh_case "e2e (e): fresh install of one file of $((largest / 1048576)) MiB, loopback without a limit" \
  "" "$rated_rounds" 1.25 no
rm -rf "$release"
files=300
