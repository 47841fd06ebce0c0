#!/usr/bin/env bash
# Peak memory with a manifest near its 16 MiB cap: 100,001 entries with paths
# of 58 bytes (release_bench), served by nginx on loopback.
#  (a) a fresh install of the whole release;
#  (b) the next start, with 50 files removed from the install: both the
#      fetched manifest and installed.json are read, every file is hashed and
#      50 are fetched again.
# Target: peak RSS of the launcher under 64 MiB in both. Set beside it, in the
# same run, the peak RSS of Python's json module reading the same manifest
# (a reader that builds the document in memory).
set -euo pipefail
. "$(dirname "$0")/lib/common.sh"
. "$(dirname "$0")/lib/nginx.sh"
. "$(dirname "$0")/lib/resources.sh"
target_kib=$((64 * 1024))

require_time
require_free_space manifest_memory $((1024 * 1024))

start_nginx qz-manifest-memory
"$generator" "$dir/www" 1 100001 "$seed" 58 >/dev/null
manifest_bytes=$(stat -c %s "$dir/www/manifest.json")
[ "$manifest_bytes" -le $((16 * 1024 * 1024)) ] || fail "the manifest is over the cap"

install="$dir/install"
mkdir -p "$install"
cp "$launcher" "$install/qz-launcher"

# Peak RSS in KiB of a launcher start; it must end "ready".
peak_of_start() {
  local peak
  peak=$(QZ_RELEASES_URL="$nginx_base/manifest.json" /usr/bin/time -f %M "$install/qz-launcher" 2>&1 >/dev/null | tail -1)
  tail -1 "$install/launcher.log" | grep -q ' ready$' || fail "no release ready: $(tail -1 "$install/launcher.log")"
  echo "$peak"
}

fresh=$(peak_of_start)
mapfile -t installed_files < <(find "$install/data" -type f | sort)
rm -- "${installed_files[@]:0:50}"
again=$(peak_of_start)
reference=$(/usr/bin/time -f %M python3 -c 'import json, sys; json.load(open(sys.argv[1], "rb"))' \
  "$dir/www/manifest.json" 2>&1 >/dev/null | tail -1)

echo "manifest: $manifest_bytes bytes, 100001 entries"
printf 'fresh install:        peak %6d KiB  (%.2f x python json, target < %d KiB)\n' \
  "$fresh" "$(awk -v a="$fresh" -v b="$reference" 'BEGIN { print a / b }')" "$target_kib"
printf 'update of 50 files:   peak %6d KiB  (%.2f x python json, target < %d KiB)\n' \
  "$again" "$(awk -v a="$again" -v b="$reference" 'BEGIN { print a / b }')" "$target_kib"
printf 'python json.load:     peak %6d KiB\n' "$reference"
[ "$fresh" -lt "$target_kib" ] || echo "manifest_memory: fresh install over the target"
[ "$again" -lt "$target_kib" ] || echo "manifest_memory: update over the target"
