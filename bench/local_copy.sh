#!/usr/bin/env bash
# A release that only renames a 1 GiB file. Release 1 holds data/a.pak (noise);
# release 2 holds the same bytes at data/b.pak. The bench build's launcher
# (which trusts the test key) updates an install of release 1 from nginx on
# loopback: the bytes nginx sends for b.pak (none, target 0), and the time of
# the whole start against `cp` of the same file on the same disk, page cache
# warm in both. Target: at most 1.2x cp. Also against cp followed by
# `openssl dgst -sha256` of the copy: the launcher checks every copy's digest.
# Best of a few interleaved rounds.
set -euo pipefail
. "$(dirname "$0")/lib/common.sh"
. "$(dirname "$0")/lib/nginx.sh"
. "$(dirname "$0")/lib/resources.sh"
rounds=3

require_free_space local_copy $((5 * 1024 * 1024))

start_nginx qz-local-copy
mkdir -p "$dir/game1/bin" "$dir/game1/data" "$dir/game2/bin" "$dir/game2/data"
printf '#!/bin/sh\nexit 0\n' >"$dir/game1/bin/game"
chmod 755 "$dir/game1/bin/game"
cp -a "$dir/game1/bin/game" "$dir/game2/bin/game"
head -c $((1 << 30)) /dev/urandom >"$dir/game1/data/a.pak"
cp "$dir/game1/data/a.pak" "$dir/game2/data/b.pak"

owner_only_key
for v in 1 2; do
  "$tool" build --from "$dir/game$v" --version "$v" --game bin/game --key "$key" \
    --out "$dir/rel$v" >/dev/null
done
ln -s "$dir/rel2" "$dir/www/rel2"
# Bytes sent per request, from nginx's own log: switched on by a reload.
sed -i 's|access_log off;|access_log '"$dir"'/access.log;|' "$dir/nginx.conf"
kill -HUP "$nginx_pid"
for _ in $(seq 100); do
  curl -fsS -o /dev/null "$nginx_base/rel2/manifest.json" 2>/dev/null || true
  [ -s "$dir/access.log" ] && break
  sleep 0.05
done
[ -s "$dir/access.log" ] || fail "nginx keeps no log"

best_l= best_c= best_k=
for round in $(seq "$rounds"); do
  rm -rf "$dir/install"
  cp -a "$dir/rel1" "$dir/install"
  mv "$dir/install/manifest.json" "$dir/install/installed.json"
  rm -f "$dir/install/manifest.json.sig"
  cp "$launcher" "$dir/install/qz-launcher"
  cat "$dir/install/data/a.pak" >/dev/null  # warm, as cp's source is below
  # The first copy out of a file that cp -a has just made (by
  # copy_file_range, on ext4) took 1.36 s here, any copy after it 0.22 s,
  # for cp and the launcher alike: the install's file is copied once
  # unmeasured, so that both copy from files in the same state.
  cp "$dir/install/data/a.pak" "$dir/settle.pak"
  rm -f "$dir/settle.pak"
  # Neither run pays for the pages an earlier step left to be written.
  sync
  : >"$dir/access.log"
  start=$(date +%s%N)
  QZ_RELEASES_URL="$nginx_base/rel2/manifest.json" "$dir/install/qz-launcher"
  end=$(date +%s%N)
  grep -q '^release 2 ready$' "$dir/install/launcher.log" || fail "$(tail -1 "$dir/install/launcher.log")"
  launcher_s=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f", (e - s) / 1e9 }')
  sent=$(awk '$7 ~ /b\.pak/ { n += $10 } END { print n + 0 }' "$dir/access.log")

  rm -f "$dir/copy.pak"
  cat "$dir/rel1/data/a.pak" >/dev/null
  sync
  start=$(date +%s%N)
  cp "$dir/rel1/data/a.pak" "$dir/copy.pak"
  end=$(date +%s%N)
  cp_s=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f", (e - s) / 1e9 }')
  # The same copy checked, as the launcher checks it: cp, then the copy's
  # SHA-256 (the copy's pages still in the cache).
  start=$(date +%s%N)
  openssl dgst -sha256 "$dir/copy.pak" >/dev/null
  end=$(date +%s%N)
  checked_s=$(awk -v c="$cp_s" -v s="$start" -v e="$end" 'BEGIN { printf "%.6f", c + (e - s) / 1e9 }')
  printf '  round %d: launcher %.3f s (b.pak: %d bytes from the server)   cp %.3f s   cp and openssl dgst %.3f s\n' \
    "$round" "$launcher_s" "$sent" "$cp_s" "$checked_s"
  best_l=$(awk -v a="$best_l" -v b="$launcher_s" 'BEGIN { print (a == "" || b < a ? b : a) }')
  best_c=$(awk -v a="$best_c" -v b="$cp_s" 'BEGIN { print (a == "" || b < a ? b : a) }')
  best_k=$(awk -v a="$best_k" -v b="$checked_s" 'BEGIN { print (a == "" || b < a ? b : a) }')
  [ "$sent" -eq 0 ] || echo "local_copy: b.pak was fetched"
done
grep -h '^copying' "$dir/install/launcher.log" | sed 's/^/  launcher: /'
awk -v l="$best_l" -v c="$best_c" 'BEGIN {
  printf "launcher / cp: %.2fx (target <= 1.20x: %s)\n", l / c, (l / c <= 1.2 ? "met" : "NOT met") }'
# A checked copy reads every byte through SHA-256, which alone takes several
# times cp here: the reference that does the same work.
awk -v l="$best_l" -v k="$best_k" 'BEGIN {
  printf "launcher / (cp and openssl dgst): %.2fx\n", l / k }'
