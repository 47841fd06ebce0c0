#!/usr/bin/env bash
# Many files at once, side by side with reference tools in the same run:
#  (a) a fresh install of 2,000 small files (release_bench: 64 MiB in 2,000
#      files, one of them an eighth of the total) over an emulated link of
#      100 Mbit/s at 20 and at 60 ms round trip (bench/lib/delay_proxy.py in
#      front of nginx on loopback), against `curl --parallel
#      --parallel-max 8` fetching the same files. Target: at most 1.2x.
#  (b) an up-to-date install of 2 GiB in 300 and in 30,000 files, with the
#      page cache warm and cold (the files' pages dropped with
#      POSIX_FADV_DONTNEED), against `openssl dgst -sha256` split over as many
#      processes as the launcher hashes with, and against one openssl. Targets:
#      at most 0.8x the split, and at most 0.55x one openssl on a quiet
#      2-core machine. The launcher hashes on one thread where the install's
#      disk reports itself rotational (virtio disks often do): the script says
#      which it found.
#  (c) a fresh install of 1 GiB in 300 files over the same link at 20 ms,
#      against curl on one connection and curl --parallel-max 8. Target: at
#      most 1.02x the better of the two (one round: a run takes 90 s).
#  (d) a fresh install of 8 GiB in 8 files over the open loopback, all eight
#      in flight at once: peak RSS of the launcher. Target: under 64 MiB.
# QZ_BENCH_MANY_PARTS="a b c d" (the default) chooses the parts to run.
# Best of a few interleaved rounds. Every launcher run must end "release
# {version} ready".
set -euo pipefail
. "$(dirname "$0")/lib/common.sh"
. "$(dirname "$0")/lib/nginx.sh"
. "$(dirname "$0")/lib/proxy.sh"
. "$(dirname "$0")/lib/resources.sh"
rounds=2
parallel=8
ratio_width=40

require_time
require_free_space many $(((2048 * 2 + 512) * 1024))

start_nginx_with_proxy qz-many

publish() {  # MiB FILES NAME
  release="$dir/www/$3"
  mkdir -p "$release"
  local summary
  summary=$("$generator" "$release" "$1" "$2" "$seed") || fail "release_bench failed"
  version=$(sed -E 's/.*version=([^ ]+).*/\1/' <<<"$summary")
  chmod -R a+rX "$release"
  mapfile -t paths < <(cd "$release" && find . -type f ! -name 'manifest.json*' | sed 's|^\./||' | sort)
  for _ in $(seq 100); do
    if curl -fsS -o /dev/null "$nginx_base/$3/manifest.json" 2>/dev/null; then return; fi
    sleep 0.05
  done
  fail "nginx does not serve $3"
}

run_launcher() {  # INSTALL URL
  rm -f "$1/launcher.log"
  QZ_RELEASES_URL="$2" measure "$1/qz-launcher"
  [ "$(tail -n 1 "$1/launcher.log" 2>/dev/null)" = "release $version ready" ] || {
    tail -n 5 "$1/launcher.log" >&2 || true
    fail "the launcher did not install release $version"
  }
}

parts=" ${QZ_BENCH_MANY_PARTS:-a b c d} "

start_delay_proxy() {  # RTT: a delaying proxy in front of nginx at 100 Mbit/s
  start_proxy delay_proxy.py "$nginx_port" "$1" 100
}

curl_config() {  # BASE: every file of the release, into curl-out
  for path in manifest.json manifest.json.sig "${paths[@]}"; do
    printf 'url = "%s/%s"\noutput = "%s/%s"\n' "$1" "$path" "$dir/curl-out" "$path"
  done >"$dir/curl.config"
  rm -rf "$dir/curl-out"
}

# --- (a) 2,000 small files over an emulated link -------------------------------
if [[ "$parts" == *" a "* ]]; then
publish 64 2000 small
for rtt in 20 60; do
  start_delay_proxy "$rtt"
  base="http://127.0.0.1:$port/small"
  echo "many (a): 2,000 files, 64 MiB, 100 Mbit/s, round trip $rtt ms"
  best_l= best_c=
  for round in $(seq "$rounds"); do
    install="$dir/install"
    rm -rf "$install" && mkdir "$install" && cp "$launcher" "$install/qz-launcher"
    run_launcher "$install" "$base/manifest.json"
    launcher_s=$seconds launcher_rss=$rss_kib
    curl_config "$base"
    measure curl -fsS --create-dirs --parallel --parallel-max "$parallel" -K "$dir/curl.config"
    [ "$status" -eq 0 ] || fail "curl exited with $status"
    printf '  round %d: launcher %.3f s (peak RSS %d MiB)   curl --parallel-max %d %.3f s\n' \
      "$round" "$launcher_s" $((launcher_rss / 1024)) "$parallel" "$seconds"
    best_l=$(min "$best_l" "$launcher_s")
    best_c=$(min "$best_c" "$seconds")
  done
  ratio_line "launcher / curl --parallel (RTT $rtt ms):" "$best_l" "$best_c" 1.2
  stop_proxy
done
rm -rf "$dir/www/small" "$dir/install" "$dir/curl-out"
fi

# --- (b) up to date ------------------------------------------------------------
if [[ "$parts" == *" b "* ]]; then
drop_cache() {  # the pages of the files given
  python3 - "$@" <<'PY'
import os, sys
for path in sys.argv[1:]:
    fd = os.open(path, os.O_RDONLY)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)
PY
}
for count in 300 30000; do
  publish 2048 "$count" "up$count"
  install="$dir/install-up"
  rm -rf "$install" && mkdir "$install" && cp "$launcher" "$install/qz-launcher"
  for top in "$release"/*/; do cp -a "$top" "$install/"; done
  cp "$release/manifest.json" "$install/installed.json"
  url="$nginx_base/up$count/manifest.json"
  files=()
  for path in "${paths[@]}"; do files+=("$install/$path"); done
  disk=$(python3 - "$install" <<'PY'
import os, sys
st = os.stat(sys.argv[1])
for rel in ("queue/rotational", "../queue/rotational"):
    try:
        print("rotational" if open(f"/sys/dev/block/{os.major(st.st_dev)}:{os.minor(st.st_dev)}/{rel}").read().strip() == "1" else "not rotational"); break
    except OSError:
        pass
else:
    print("unknown")
PY
)
  # As the launcher judges it: a memory file system does not seek.
  [ "$(stat -f -c %T "$install")" = tmpfs ] && disk="not rotational (memory)"
  threads=1
  [[ "$disk" = "not rotational"* ]] && threads=$(nproc)
  echo "many (b): up to date, 2 GiB in $count files; disk $disk: the launcher hashes on $threads thread(s)"
  split() {  # openssl over $threads processes, files dealt round robin
    local t pids=()
    for t in $(seq 0 $((threads - 1))); do
      printf '%s\0' "${files[@]}" | awk -v RS='\0' -v ORS='\0' -v n="$threads" -v k="$t" 'NR % n == k' |
        xargs -0 openssl dgst -sha256 >/dev/null &
      pids+=($!)
    done
    # Only these: a bare wait would wait for nginx too, which never ends.
    wait "${pids[@]}"
  }
  for cache in warm cold; do
    best_l= best_s= best_1=
    for round in $(seq "$rounds"); do
      [ "$cache" = cold ] && drop_cache "${files[@]}"
      run_launcher "$install" "$url"
      best_l=$(min "$best_l" "$seconds")
      [ "$cache" = cold ] && drop_cache "${files[@]}"
      start=$(date +%s%N); split; end=$(date +%s%N)
      best_s=$(min "$best_s" "$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f", (e - s) / 1e9 }')")
      [ "$cache" = cold ] && drop_cache "${files[@]}"
      measure xargs -0 -a <(printf '%s\0' "${files[@]}") openssl dgst -sha256
      best_1=$(min "$best_1" "$seconds")
    done
    printf '  %s: launcher %.3f s   openssl split over %d: %.3f s   one openssl %.3f s\n' \
      "$cache" "$best_l" "$threads" "$best_s" "$best_1"
    ratio_line "launcher / openssl split ($cache):" "$best_l" "$best_s" 0.8
    ratio_line "launcher / one openssl ($cache):" "$best_l" "$best_1" 0.55
  done
  rm -rf "$install" "$release"
done
fi

# --- (c) 1 GiB in 300 files over the emulated link -----------------------------
if [[ "$parts" == *" c "* ]]; then
  publish 1024 300 big
  start_delay_proxy 20
  base="http://127.0.0.1:$port/big"
  echo "many (c): 300 files, 1 GiB, 100 Mbit/s, round trip 20 ms"
  install="$dir/install"
  rm -rf "$install" && mkdir "$install" && cp "$launcher" "$install/qz-launcher"
  run_launcher "$install" "$base/manifest.json"
  launcher_s=$seconds launcher_rss=$rss_kib
  rm -rf "$install"
  curl_config "$base"
  measure curl -fsS --create-dirs -K "$dir/curl.config"
  [ "$status" -eq 0 ] || fail "curl exited with $status"
  one_s=$seconds
  curl_config "$base"
  measure curl -fsS --create-dirs --parallel --parallel-max "$parallel" -K "$dir/curl.config"
  [ "$status" -eq 0 ] || fail "curl exited with $status"
  parallel_s=$seconds
  printf '  launcher %.3f s (peak RSS %d MiB)   curl one connection %.3f s   curl --parallel-max %d %.3f s\n' \
    "$launcher_s" $((launcher_rss / 1024)) "$one_s" "$parallel" "$parallel_s"
  ratio_line "launcher / better curl:" "$launcher_s" "$(min "$one_s" "$parallel_s")" 1.02
  stop_proxy
  rm -rf "$dir/www/big" "$dir/curl-out"
fi

# --- (d) eight big files in flight ----------------------------------------------
if [[ "$parts" == *" d "* ]]; then
  require_free_space many-d $((17 * 1024 * 1024))
  publish 8192 8 huge
  echo "many (d): 8 files, 8 GiB, open loopback, all in flight"
  install="$dir/install"
  rm -rf "$install" && mkdir "$install" && cp "$launcher" "$install/qz-launcher"
  run_launcher "$install" "$nginx_base/huge/manifest.json"
  printf '  launcher %.3f s, peak RSS %d KiB (target < %d KiB: %s)\n' "$seconds" "$rss_kib" \
    $((64 * 1024)) "$([ "$rss_kib" -lt $((64 * 1024)) ] && echo met || echo "NOT met")"
  rm -rf "$install" "$dir/www/huge"
fi
