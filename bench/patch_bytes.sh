#!/usr/bin/env bash
# Bytes on the wire for a patch, against rsync between the same two
# releases in the same run. Release 1 holds a 512 MiB pack and a 256 MiB
# pack of noise; release 2 changes 1 MiB in the middle of the first and
# appends 8 MiB to the second. What a player of release 1 fetches is what
# `qz-release diff` predicts, which the tests hold equal to what the
# launcher asks the server for (block indexes included); rsync's figure is
# "Total bytes sent" of `rsync --no-whole-file` from release 2's folder onto
# a copy of release 1's. Target: at most 2x rsync's bytes (whole files would
# be about 85x). Then the bench build's launcher (which trusts the test key)
# updates an install of release 1 from nginx: its "patching" lines, and its
# peak RSS against the 64 MiB that a big file may cost.
set -euo pipefail
. "$(dirname "$0")/lib/common.sh"
. "$(dirname "$0")/lib/nginx.sh"
. "$(dirname "$0")/lib/resources.sh"

command -v rsync >/dev/null || fail "rsync is missing (Debian package rsync)"
require_free_space patch_bytes $((4 * 1024 * 1024))

start_nginx qz-patch-bytes
mkdir -p "$dir/game1/bin" "$dir/game1/data"
printf '#!/bin/sh\nexit 0\n' >"$dir/game1/bin/game"
chmod 755 "$dir/game1/bin/game"
head -c $((512 << 20)) /dev/urandom >"$dir/game1/data/a.pak"
head -c $((256 << 20)) /dev/urandom >"$dir/game1/data/b.pak"
cp -a "$dir/game1" "$dir/game2"
head -c $((1 << 20)) /dev/urandom |
  dd of="$dir/game2/data/a.pak" bs=1M seek=256 conv=notrunc status=none
head -c $((8 << 20)) /dev/urandom >>"$dir/game2/data/b.pak"

owner_only_key
for v in 1 2; do
  "$tool" build --from "$dir/game$v" --version "$v" --game bin/game --key "$key" \
    --out "$dir/rel$v" >/dev/null
done
diff_out=$("$tool" diff "$dir/rel1" "$dir/rel2")
summary=$(grep '^from 1 to 2:' <<<"$diff_out") || fail "no summary from diff: $diff_out"
ours=$(sed -E 's/.*files, ([0-9]+) of [0-9]+ bytes.*/\1/' <<<"$summary")

cp -a "$dir/game1" "$dir/target"
rsync_out=$(rsync -a --no-whole-file --stats "$dir/game2/" "$dir/target/")
theirs=$(awk -F': ' '/^Total bytes sent/ { gsub(",", "", $2); print $2 }' <<<"$rsync_out")
whole=$(($(stat -c %s "$dir/game2/data/a.pak") + $(stat -c %s "$dir/game2/data/b.pak")))

echo "$diff_out" | grep -E '^(patch|fetch) ' | sed 's/^/  /'
printf 'patched: %d bytes   rsync: %d bytes   whole files: %d bytes\n' "$ours" "$theirs" "$whole"
awk -v a="$ours" -v b="$theirs" 'BEGIN { r = a / b; printf "patch / rsync: %.2fx (target <= 2.00x: %s)\n", r, r <= 2 ? "met" : "NOT met" }'

# The launcher itself, from an install of release 1.
cp -a "$dir/rel1" "$dir/install"
mv "$dir/install/manifest.json" "$dir/install/installed.json"
rm -f "$dir/install/manifest.json.sig"
cp "$launcher" "$dir/install/qz-launcher"
ln -s "$dir/rel2" "$dir/www/rel2"
peak=$(QZ_RELEASES_URL="$nginx_base/rel2/manifest.json" /usr/bin/time -f %M \
  "$dir/install/qz-launcher" 2>&1 >/dev/null | tail -1)
grep -q '^release 2 ready$' "$dir/install/launcher.log" || fail "$(tail -1 "$dir/install/launcher.log")"
grep '^patching' "$dir/install/launcher.log" | sed 's/^/  launcher: /'
printf 'launcher peak RSS: %d KiB (target < %d KiB)\n' "$peak" $((64 * 1024))
